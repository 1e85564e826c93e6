#pragma once

#include "ui-agent/input-dialog/user_input_widget.h"

class QLabel;
class QLineEdit;

// Asks for the account and password of a Mac administrator who may grant
// FileVault permission. The core sends them in the secure-token request only;
// the prompt neither keeps nor logs them.
class SecureTokenAskWidget : public UserInputWidget {
    Q_OBJECT
public:
    // `hasPermission`: the logged-in user may grant it, so the account is
    // that user's and cannot be changed.
    SecureTokenAskWidget(bool hasPermission, QWidget *parent);

    QString getAccount() const;
    QString getPassword() const;

    bool internalValidate() override;
    void performValidateFail() override;
    void setLineEditError(QLineEdit *field);

public slots:
    void slotCheckInputEmpty();

private:
    QLabel *m_description = nullptr;
    QLineEdit *m_account = nullptr;
    QLineEdit *m_password = nullptr;
    bool m_hasPermission = false;
};
