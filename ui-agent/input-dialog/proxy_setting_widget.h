#pragma once

#include "ui-agent/common/connection_info.h"
#include "ui-agent/input-dialog/user_input_widget.h"

class QLabel;
class QLineEdit;
class VaneCheckBox;
class VaneRadioButton;

// The body of the proxy dialog: no proxy, the system's proxy (only ever
// selected by a stored setting; its button is hidden) or a manual proxy with
// optional authentication. A password the daemon holds is never shown: its
// field stays empty and, while untouched, stands for the held password.
class ProxySettingWidget : public UserInputWidget {
    Q_OBJECT
public:
    explicit ProxySettingWidget(QWidget *parent);
    ProxySettingWidget(const vaneui::ProxyInfo &info, QWidget *parent);

    // Read from the controls in every mode, disabled or not.
    vaneui::ProxyInfo getProxyInfo() const;

    bool internalValidate() override;
    void performValidateFail() override;

    void setProxyGroupStatus(bool enabled);
    void setSysProxyGroupStatus(bool enabled);
    void setProxyUserStatus(bool enabled);
    void clearLineEditError(QLineEdit *field);
    // Marked exactly when the field is empty.
    void setLineEditError(QLineEdit *field);

public slots:
    void setToggledNoUseProxy(bool on);
    void setToggledUseSysProxy(bool on);
    void setToggledManualProxy(bool on);
    void setToggledPasswd(bool on);
    void clearError();

private:
    void initialize();
    void bindSignal();
    void initLayout();
    void fill(const vaneui::ProxyInfo &info);
    bool authenticationError() const;
    bool passwordMissing() const;
    bool keepsHeldPassword() const;

    QLabel *m_serverCaption = nullptr;
    QLabel *m_portCaption = nullptr;
    QLabel *m_userCaption = nullptr;
    QLabel *m_passwordCaption = nullptr;
    VaneRadioButton *m_noProxy = nullptr;
    VaneRadioButton *m_sysProxy = nullptr;
    VaneRadioButton *m_manualProxy = nullptr;
    VaneCheckBox *m_auth = nullptr;
    QLineEdit *m_server = nullptr;
    QLineEdit *m_port = nullptr;
    QLineEdit *m_user = nullptr;
    QLineEdit *m_password = nullptr;
    // The daemon holds a password for the proxy being edited.
    bool m_hasHeldPassword = false;
};

// A proxy port: 1 to 65535 in decimal digits; 0 for any other text.
int parseProxyPort(const QString &text);

// The proxy part as an editor starts from it: a password the daemon holds
// and this record does not carry is kept unless the user enters another.
vaneui::ProxyInfo keepingHeldProxyPassword(vaneui::ProxyInfo proxy);

// The proxy dialog over `proxy`: OK with acceptable input replaces it with
// the entered settings; Cancel, Escape or closing leaves it as it was.
void runProxySettingDialog(vaneui::ProxyInfo &proxy);
