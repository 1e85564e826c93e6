#pragma once

#include "ui-agent/input-dialog/user_input_widget.h"

class QLineEdit;
class QVBoxLayout;

// The user name and password body: acceptable when neither is empty; an
// empty field is marked when the user leaves it and on a refused OK.
class InputAccountWidget : public UserInputWidget {
    Q_OBJECT
public:
    explicit InputAccountWidget(QWidget *parent);

    QString getAccount() const;
    QString getPassword() const;

    bool internalValidate() override;
    void performValidateFail() override;

    // Marked exactly when the field is empty.
    void setLineEditError(QLineEdit *field);

public slots:
    void slotCheckInputEmpty();

protected:
    // The rows, for bodies that add their own above or below.
    QVBoxLayout *m_rows = nullptr;
    QLineEdit *m_account = nullptr;
    QLineEdit *m_password = nullptr;
};
