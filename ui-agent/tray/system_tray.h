#pragma once

#include "lib/protocol/pobject.h"
#include "ui-agent/common/service_status.h"

#include <QSystemTrayIcon>

class QLabel;
class QMenu;

// The application's menu-bar icon. While the Mac is linked it carries a menu
// whose first line is the daemon's state in words; its entries only emit the
// hub's signals, the client manager does the work. One second after it is
// made it asks, through the hub, for the link information.
class SystemTray : public QSystemTrayIcon {
    Q_OBJECT
public:
    // 0: not linked, no menu; 1: linked, menu. Other values are kept and do nothing.
    enum State { NotLinked = 0, Linked = 1 };

    explicit SystemTray(QObject *parent = nullptr);
    ~SystemTray() override;

    void setState(State state);
    State state() const { return m_state; }
    // Kept for the menu's status line, shown at once when the menu exists.
    void setServiceStatus(ServiceStatus status, const PObject &content);
    QString getStatusString() const;
    // Edit connection and Log out only: they need the daemon to answer.
    void disableUserInput(bool disable);
    void updateTitleStyle();
    void darkModeChangeCallback();
    bool isDarkMode() const;

signals:
    void sigGetConnectionInfo();
    void sigShowMainWindow();

public slots:
    void slotIconActivated(QSystemTrayIcon::ActivationReason reason);
    void slotShowMessage(const QString &title, const QString &message);

private:
    void buildMenu();

    State m_state = NotLinked;
    ServiceStatus m_status = 0;
    PObject m_content;
    QMenu *m_menu = nullptr;
    QLabel *m_statusLabel = nullptr;
};
