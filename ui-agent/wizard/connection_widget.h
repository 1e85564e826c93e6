#pragma once

#include "ui-agent/common/connection_info.h"

#include <QWidget>

class QLineEdit;
class QVBoxLayout;
class VaneButton;

// The first page of the link wizard: server address, account and proxy of
// the next link request. The address goes to the daemon as typed, always
// with the server port; the page neither parses nor checks it.
class ConnectionWidget : public QWidget {
    Q_OBJECT
public:
    ConnectionWidget(const vaneui::ConnectionInfo &info, QWidget *parent);

    // The held record, rewritten from the fields and the proxy part on every
    // call; the one-time code and the certificate flags carry over.
    vaneui::ConnectionInfo *getConnectionInfo();
    // Refills the page for another attempt: the password must be typed again.
    void setConnectionInfo(const vaneui::ConnectionInfo &info);
    void clearConnectionInfo();
    // Connect may be pressed once there are an address and a user name.
    void checkInput();

signals:
    void sigChangeConnectButtonState(bool enabled);

public slots:
    void slotAddressChanged();
    void slotUsernameChanged();
    void slotShowProxySettingDialog();

private:
    QVBoxLayout *m_layout = nullptr;
    QLineEdit *m_address = nullptr;
    QLineEdit *m_username = nullptr;
    QLineEdit *m_password = nullptr;
    vaneui::ProxyInfo m_proxy;
    vaneui::ConnectionInfo m_info;
    VaneButton *m_proxyButton = nullptr;
};
