#pragma once

#include "lib/protocol/pobject.h"
#include "ui-agent/common/connection_info.h"
#include "ui-agent/common/service_status.h"

#include <QObject>
#include <QString>

Q_DECLARE_METATYPE(PObject)

// The one hub through which the parts of the application talk: windows, the
// client manager and the two worker threads never hold pointers to each
// other, they forward their signals here and connect their slots here. No
// state, no slots. Requests travel with their requester; every reply goes to
// every listener, which keeps only its own (requester pointer, then "action").
class GlobalConnecter : public QObject {
    Q_OBJECT
public:
    static GlobalConnecter *getInstance();

signals:
    void sigShowAboutWindow();
    void sigShowHelpWindow();
    void sigShowExportLogWindow();
    void sigShowMainWindow();
    void sigShowEditConnectionWindow();
    void sigLoginPortal();
    void sigGetConnectionInfo();
    void sigGetConnectionInfoSkipTest();
    void sigCreateSecureToken(bool);
    void sigCheckFullDiskAccess();
    void sigConnectServer(vaneui::ConnectionInfo);
    void sigQueryService(const QObject *, PObject);
    void sigQueryServiceDone(const QObject *, PObject);
    void sigQueryServiceFailed();
    void sigEditConnectionFromMainWindow();
    void sigLogoutService();
    void sigExitApplication();
    void sigCancelAuth();
    void sigConfirmAuth(int);
    void sigNotifyStatusChange(ServiceStatus, ServiceStatus, PObject);
    void sigShowMessage(QString, QString);
    void sigMessageReceived(QString);

private:
    explicit GlobalConnecter(QObject *parent = nullptr);
};
