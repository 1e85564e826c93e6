#pragma once

#include "lib/protocol/pobject.h"
#include "ui-agent/common/connection_info.h"
#include "ui-agent/common/service_status.h"

#include <QObject>
#include <QPointer>

#include <functional>

class AboutWindow;
class ExportLogWindow;
class GetStatusWorker;
class HelpWindow;
class MainWindow;
class PrivilegeWizard;
class QThread;
class ServiceCommunicator;
class SystemTray;
class UpdateStatusDialog;
class UserInputDialog;
class Wizard;

// The driver of the desktop application: owns every top-level window, the
// menu-bar icon and the two worker threads (daemon link, status poll), asks
// the daemon what to show, follows the status it reports and turns the
// user's commands into requests. Everything it does runs on the interface
// thread; requests and replies cross through the hub.
class ClientManager : public QObject {
    Q_OBJECT
public:
    ClientManager();
    ~ClientManager() override;

    void startApplication();
    void showMainWindow();

    bool eventFilter(QObject *watched, QEvent *event) override;

    // Seen by the tests.
    SystemTray *tray() const;
    MainWindow *mainWindow() const { return m_mainWindow; }
    Wizard *wizard() const { return m_wizard; }
    PrivilegeWizard *privilegeWizard() const;
    UpdateStatusDialog *updateDialog() const { return m_updateDialog; }
    UserInputDialog *editDialog() const;
    UserInputDialog *adminDialog() const;
    UserInputDialog *secureTokenDialog() const;
    UserInputDialog *fullDiskAccessDialog() const;
    bool isPolling() const;
    int failureCount() const { return m_failureCount; }
    // What ends the application (QCoreApplication::quit by default).
    void setQuitHandler(std::function<void()> quit) { m_quit = std::move(quit); }

signals:
    void sigQueryService(const QObject *requester, PObject request);
    void sigShowMessage(QString title, QString text);

public slots:
    void slotQueryServiceDone(const QObject *requester, PObject reply);
    void slotQueryServiceFailed();
    void slotHandleStatusChange(ServiceStatus previous, ServiceStatus current, PObject content);
    void slotLoginPortal();
    void slotShowAboutWindow();
    void slotShowHelpWindow();
    void slotShowExportLogWindow();
    void slotShowMainWindow();
    void slotShowEditConnectionWindow();
    void slotGetConnectionInfo();
    void slotGetConnectionInfoSkipTest();
    void slotCreateSecureToken(bool prefill);
    void slotCheckFullDiskAccess();
    void slotConnectServer(vaneui::ConnectionInfo info);
    void slotLogoutService();
    void slotExitApplication();
    void slotConfirmAuth(int backupType);
    void slotCancelAuth();
    void slotMessageReceived(QString message);
    void slotSendEditConnectionFromMainWindow();

private:
    void query(const PObject &request);
    void sendGetConnectionInfo(bool testPermission);
    void sendEditConnection(const vaneui::ConnectionInfo &info);
    void sendAuthAdmin(const QString &account, const QString &password, const QString &otp);
    void startPoll();
    void stopPoll();
    void endApplication();
    void becomeLinked();

    void handleConnectionInfo(const PObject &reply);
    // The daemon refused the request for who asked, or did not answer it:
    // say so where it was asked; nothing the request would have done happens.
    void handleFailure(const std::string &action, const std::string &subaction,
                       const QString &message);
    void handleAuthResult(const PObject &reply);
    void handleConfirmResult(const PObject &reply);
    void handleCancelResult();
    void handleEditResult(const PObject &reply);
    bool handleEditErrorInDialog(const PObject &content);
    bool handleEditErrorFromMainWindow(const PObject &content);
    void handleAuthAdminResult(const PObject &reply);
    void handleLogoutResult();
    void handlePortalResult(const PObject &reply);
    void handleSecureTokenResult(const PObject &reply);
    void handleFullDiskAccessResult(const PObject &reply);

    QPointer<SystemTray> m_tray;
    MainWindow *m_mainWindow = nullptr;
    Wizard *m_wizard = nullptr;
    AboutWindow *m_aboutWindow = nullptr;
    HelpWindow *m_helpWindow = nullptr;
    ExportLogWindow *m_exportLogWindow = nullptr;
    QThread *m_linkThread = nullptr;
    ServiceCommunicator *m_link = nullptr;
    QPointer<UserInputDialog> m_editDialog;
    QPointer<UserInputDialog> m_adminDialog;
    vaneui::ConnectionInfo m_pendingEdit;
    QThread *m_pollThread = nullptr;
    GetStatusWorker *m_poll = nullptr;
    int m_failureCount = 0;
    bool m_editFromMainWindow = false;
    // A one-time code was asked for during this edit: a second request for
    // one ends it with the error instead of asking again.
    bool m_editOtpAsked = false;
    // The log-out request is on its way: another log-out has nothing to do.
    bool m_logoutPending = false;
    UpdateStatusDialog *m_updateDialog = nullptr;
    QPointer<PrivilegeWizard> m_privilegeWizard;
    QPointer<UserInputDialog> m_secureTokenDialog;
    QPointer<UserInputDialog> m_fullDiskAccessDialog;
    std::function<void()> m_quit;
    // Login-needed statuses handled so far: marks link information requests.
    int m_loginNeededCount = 0;
};
