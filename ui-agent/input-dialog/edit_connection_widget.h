#pragma once

#include "ui-agent/common/connection_info.h"
#include "ui-agent/input-dialog/input_account_widget.h"

class VaneButton;

// The body of the connection editor: the server address and the proxy of the
// stored link may change; the account is shown locked. The stored password
// is neither shown nor sent: the field shows a fixed mask and the record
// says to keep the password the daemon holds.
class EditConnectionWidget : public InputAccountWidget {
    Q_OBJECT
public:
    EditConnectionWidget(const vaneui::ConnectionInfo &info, QWidget *parent);

    // The held record, rewritten from the fields on every call; the owner may
    // set its certificate flags through the pointer.
    vaneui::ConnectionInfo *getConnectionInfo();

    // Only the address: the locked account cannot be corrected here, so a
    // stored link without a user name must still be editable.
    bool internalValidate() override;
    void performValidateFail() override;

    void reorderTabFocus();

public slots:
    void slotShowProxySettingDialog();

private:
    QLineEdit *m_address = nullptr;
    VaneButton *m_proxyButton = nullptr;
    vaneui::ProxyInfo m_proxy;
    vaneui::ConnectionInfo m_info;
};
