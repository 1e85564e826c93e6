/*
 * Connects the tray, the windows and the dialogs to the daemon. A user command arrives as a
 * GlobalConnecter signal and becomes a PObject request, sent out by query() through the hub. Every
 * answer comes back on sigQueryServiceDone; answers to other requesters are dropped, and the rest
 * are routed by action and subaction to one handle method each. Status changes and failed requests
 * also arrive through the hub; they drive the status poll, the tray state and the log list.
 * Several members carry state from one request to its answer: m_loginNeededCount tags link
 * queries, and m_editFromMainWindow, m_editOtpAsked and m_pendingEdit follow one connection edit.
 * m_logoutPending and m_failureCount do the same for a logout and for failed requests in a row.
 */
#include "ui-agent/client-manager/client_manager.h"

#include "macsim/clock.h"
#include "shared-struct/log-db-data.h"
#include "ui-agent/about/about_window.h"
#include "ui-agent/common/app_logger.h"
#include "ui-agent/common/error_helper.h"
#include "ui-agent/common/get_status_worker.h"
#include "ui-agent/common/global_connecter.h"
#include "ui-agent/common/link_settings_file.h"
#include "ui-agent/common/service_communicator.h"
#include "ui-agent/common/service_status_manager.h"
#include "ui-agent/common/str_table.h"
#include "ui-agent/common/ui_dialogs.h"
#include "ui-agent/export-log/export_log_window.h"
#include "ui-agent/input-dialog/edit_connection_widget.h"
#include "ui-agent/input-dialog/full_disk_access_warn_widget.h"
#include "ui-agent/input-dialog/input_account_widget.h"
#include "ui-agent/input-dialog/secure_token_ask_widget.h"
#include "ui-agent/input-dialog/user_input_dialog.h"
#include "ui-agent/main-window/main_window.h"
#include "ui-agent/privilege-wizard/privilege_wizard.h"
#include "ui-agent/tray/system_tray.h"
#include "ui-agent/update-status/update_status_dialog.h"
#include "ui-agent/wizard/wizard.h"
#include "widgets/dpi_info.h"
#include "widgets/help_window.h"
#include "widgets/image_manager.h"
#include "widgets/ui_path_manager.h"
#include "widgets/vane_locale.h"
#include "widgets/vane_message_sheet.h"

#include <QApplication>
#include <QApplicationStateChangeEvent>
#include <QDesktopServices>
#include <QEvent>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVector>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "client-manager"

namespace {

constexpr const char *kComponent = AppLogger::kClientManagerComponent;

// Catalogue rows.
constexpr int kRowAppName = 9;
constexpr int kRowConfirmLogout = 55;
constexpr int kRowExitApp = 72;
constexpr int kRowDescInputUser = 74;
constexpr int kRowUpdateFailed = 113;
constexpr int kRowUpdating = 114;
constexpr int kRowConnectionNotFound = 127;
constexpr int kRowPasswordInvalid = 153;
constexpr int kRowQueryServiceFailed = 156;
constexpr int kRowUserNoToken = 175;
constexpr int kRowUserNotAdmin = 176;
constexpr int kRowUserNotExist = 177;
constexpr int kRowAppRunning = 207;
constexpr int kRowEditConnectionTitle = 240;
constexpr int kRowSecureTokenTitle = 268;

// Reply statuses and error codes the manager tests by value.
constexpr int kStatusWaitConfirm = 4099;
// The status of a login reply whose content carries the error for the wizard; kStatusWaitConfirm
// sends the wizard to its summary page instead.
constexpr int kStatusAuthFailed = 4100;
// Asks for a one-time code. Edit and administrator-login replies carry it; the code is then asked
// for and the request sent again.
constexpr int kErrorOtpRequired = 4101;
// Either destination code cancels the pending login after a failed confirmation.
constexpr int kErrorDestinationHasData = 4114;
constexpr int kErrorDestinationHasOtherData = 4115;
// Passed to ErrorHelper when a reply lacks the part a handler needs, or when a portal address is
// refused.
constexpr int kErrorUnknown = 20480;

// Failed requests in a row that a running poll rides out.
constexpr int kFailureLimit = 30;
// Compared with what showConfirmMsg returns; the logout goes on only on this value.
constexpr int kStandardButtonOk = 1024;
// The base wait before the link state is asked for again while the daemon updates; it passes
// through macsim::scaled before use.
constexpr auto kUpdateRetry = std::chrono::milliseconds(1000);

// Sizes of the fixed windows, before the DPI factor.
constexpr int kWizardWidth = 620;
constexpr int kWizardHeight = 410;
constexpr int kPrivilegeWidth = 800;
constexpr int kPrivilegeHeight = 540;
constexpr int kHelpWidth = 700;
constexpr int kHelpHeight = 500;
constexpr int kEditWidth = 500;
constexpr int kEditHeight = 250;
constexpr Qt::WindowFlags::Int kHelpWindowFlags = 0x08003003;

int scaled(int size) {
    return static_cast<int>(size * DPIinfo::getInstance().getDPI());
}

QString text(int row) {
    return StrTable::LoadStr(row);
}

// Reads a reply field's text as UTF-8, since QString::fromStdString takes its bytes as UTF-8.
QString textOf(const PObject &value) {
    return QString::fromStdString(value.asString());
}

std::string utf8(const QString &value) {
    return value.toUtf8().toStdString();
}

// The link part of a link request. A secret the record marks as unchanged is
// left out, so the daemon keeps the one it holds: the application never has
// it, and sending an empty or masked text would replace it.
PObject fillConnectionInfo(const vaneui::ConnectionInfo &info) {
    PObject content;
    content["port"] = info.port;
    content["address"] = utf8(info.address);
    content["username"] = utf8(info.username);
    if (!info.password_unchanged) {
        content["password"] = utf8(info.password);
    }
    // The one-time code is always sent, as an empty text when none was asked for.
    content["otp"] = utf8(info.otp);
    content["ssl_allow_untrust"] = info.ssl_allow_untrust;
    content["renew_ssl_signature"] = info.renew_ssl_signature;
    content["use_sys_proxy"] = info.proxy.use_sys_proxy;
    content["use_proxy"] = info.proxy.use_proxy;
    content["active_auth"] = info.proxy.active_auth;
    content["proxy_ip"] = utf8(info.proxy.proxy_ip);
    content["proxy_port"] = info.proxy.proxy_port;
    content["proxy_username"] = utf8(info.proxy.proxy_username);
    if (!info.proxy.proxy_password_unchanged) {
        content["proxy_password"] = utf8(info.proxy.proxy_password);
    }
    content["proxy_host"] = utf8(info.proxy.proxy_host);
    content["proxy_domain"] = utf8(info.proxy.proxy_domain);
    return content;
}

// Every auth request is wrapped this way: the body goes under "content", with action "redirect"
// and synchronization set.
PObject redirect(const PObject &content) {
    PObject request;
    request["action"] = "redirect";
    request["content"] = content;
    request["synchronization"] = true;
    return request;
}

// Takes the content by value, so the caller's object stays as it was; type and subaction overwrite
// any the caller set.
PObject authRequest(const char *subaction, PObject content = PObject()) {
    content["type"] = "auth";
    content["subaction"] = subaction;
    return redirect(content);
}

// Builds the stored link from the reply's connection and proxy parts. The link password stays
// empty, while the proxy password and has_proxy_password are copied as the reply gives them. Proxy
// host and domain are read from "host" and "domain", not from the "proxy_" names that requests
// use.
vaneui::ConnectionInfo connectionFromReply(const PObject &reply) {
    const PObject &connection = reply["connection"];
    const PObject &proxy = reply["proxy"];
    vaneui::ConnectionInfo info;
    info.address = textOf(connection["address"]);
    info.username = textOf(connection["username"]);
    info.port = connection["port"].asInt32();
    info.ssl_allow_untrust = connection["ssl_allow_untrust"].asBool();
    info.proxy.use_proxy = proxy["use_proxy"].asBool();
    info.proxy.use_sys_proxy = proxy["use_sys_proxy"].asBool();
    info.proxy.active_auth = proxy["active_auth"].asBool();
    info.proxy.proxy_domain = textOf(proxy["domain"]);
    info.proxy.proxy_host = textOf(proxy["host"]);
    info.proxy.proxy_ip = textOf(proxy["proxy_ip"]);
    info.proxy.proxy_port = proxy["proxy_port"].asInt32();
    info.proxy.proxy_username = textOf(proxy["proxy_username"]);
    info.proxy.proxy_password = textOf(proxy["proxy_password"]);
    info.proxy.has_proxy_password = proxy["has_proxy_password"].asBool();
    return info;
}

// Reads content.error.code; callers pass the reply's content part, except for the auth_admin and
// portal replies, which read "error" on the reply itself.
int errorCode(const PObject &content) {
    return content["error"]["code"].asInt32();
}

// The stored link as an edit sends it back: the daemon never reports its
// secrets, so both are the ones it holds.
vaneui::ConnectionInfo keepingSecrets(vaneui::ConnectionInfo info) {
    info.password.clear();
    info.password_unchanged = true;
    info.proxy.proxy_password.clear();
    info.proxy.proxy_password_unchanged = true;
    return info;
}

// The scheme is compared without regard to case. A URL without a host, such as "https:foo", is
// refused, and so is any scheme other than http and https.
bool isWebAddress(const QUrl &url) {
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty() &&
           (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

} // namespace

// Connects every hub signal to its slot before the worker threads start. The windows are then made
// hidden and without a parent, so Qt's parent ownership never frees them; the destructor does.
ClientManager::ClientManager() : QObject(nullptr) {
    GlobalConnecter *hub = GlobalConnecter::getInstance();
    connect(hub, &GlobalConnecter::sigShowAboutWindow, this, &ClientManager::slotShowAboutWindow);
    connect(hub, &GlobalConnecter::sigShowHelpWindow, this, &ClientManager::slotShowHelpWindow);
    connect(hub, &GlobalConnecter::sigShowExportLogWindow, this,
            &ClientManager::slotShowExportLogWindow);
    connect(hub, &GlobalConnecter::sigShowMainWindow, this, &ClientManager::slotShowMainWindow);
    connect(hub, &GlobalConnecter::sigShowEditConnectionWindow, this,
            &ClientManager::slotShowEditConnectionWindow);
    connect(hub, &GlobalConnecter::sigGetConnectionInfo, this,
            &ClientManager::slotGetConnectionInfo);
    connect(hub, &GlobalConnecter::sigConnectServer, this, &ClientManager::slotConnectServer);
    connect(hub, &GlobalConnecter::sigGetConnectionInfoSkipTest, this,
            &ClientManager::slotGetConnectionInfoSkipTest);
    connect(hub, &GlobalConnecter::sigCreateSecureToken, this,
            &ClientManager::slotCreateSecureToken);
    connect(hub, &GlobalConnecter::sigCheckFullDiskAccess, this,
            &ClientManager::slotCheckFullDiskAccess);
    connect(hub, &GlobalConnecter::sigEditConnectionFromMainWindow, this,
            &ClientManager::slotSendEditConnectionFromMainWindow);
    connect(hub, &GlobalConnecter::sigLogoutService, this, &ClientManager::slotLogoutService);
    connect(hub, &GlobalConnecter::sigExitApplication, this, &ClientManager::slotExitApplication);
    // Requests leave through the hub. Answers come back on sigQueryServiceDone to every listener,
    // tagged with the requester.
    connect(this, &ClientManager::sigQueryService, hub, &GlobalConnecter::sigQueryService);
    connect(hub, &GlobalConnecter::sigQueryServiceDone, this, &ClientManager::slotQueryServiceDone);
    connect(hub, &GlobalConnecter::sigConfirmAuth, this, &ClientManager::slotConfirmAuth);
    connect(hub, &GlobalConnecter::sigCancelAuth, this, &ClientManager::slotCancelAuth);
    connect(hub, &GlobalConnecter::sigQueryServiceFailed, this,
            &ClientManager::slotQueryServiceFailed);
    connect(hub, &GlobalConnecter::sigLoginPortal, this, &ClientManager::slotLoginPortal);
    connect(hub, &GlobalConnecter::sigNotifyStatusChange, this,
            &ClientManager::slotHandleStatusChange);
    // A later start of the program sends "open" over the single-instance socket, and main relays
    // it to this hub signal.
    connect(hub, &GlobalConnecter::sigMessageReceived, this, &ClientManager::slotMessageReceived);
    connect(this, &ClientManager::sigShowMessage, hub, &GlobalConnecter::sigShowMessage);

    // Each worker is deleted on its own thread as the thread finishes.
    m_linkThread = new QThread(this);
    m_link = new ServiceCommunicator;
    m_link->moveToThread(m_linkThread);
    connect(m_linkThread, &QThread::finished, m_link, &QObject::deleteLater);
    // The worker is moved before its thread starts, so its slots run on that thread from the first
    // event.
    m_linkThread->start(QThread::InheritPriority);

    m_pollThread = new QThread(this);
    m_poll = new GetStatusWorker;
    m_poll->moveToThread(m_pollThread);
    connect(m_pollThread, &QThread::finished, m_poll, &QObject::deleteLater);
    m_pollThread->start(QThread::InheritPriority);

    // The wizard is built once and kept. The privilege wizard and the input dialogs are made only
    // when needed, and each replaces the one before it.
    m_wizard = new Wizard(nullptr);
    m_wizard->setFixedSize(scaled(kWizardWidth), scaled(kWizardHeight));
    m_wizard->hide();
    m_mainWindow = new MainWindow(nullptr);
    m_mainWindow->hide();
    m_aboutWindow = new AboutWindow(true, nullptr);
    m_aboutWindow->hide();

    // The help window reads its pages from the bundle's help folder, in the default language.
    HelpContext help;
    help.lang = VaneLocale::getInstance().getDefaultLanguage();
    help.offlineRoot =
        UIPathManager::getInstance().getPath(QStringLiteral("resource_path")) + "/help";
    help.link = QStringLiteral("halcyraagent.html");
    help.section = QStringLiteral("HalcyraAgent");
    help.version = QStringLiteral("%1.%2").arg(QStringLiteral("2"), QStringLiteral("6"));
    m_helpWindow = new HelpWindow(help, nullptr);
    m_helpWindow->setWindowTitle(text(kRowAppName));
    m_helpWindow->setWindowIcon(QIcon(getGlobalImage(QStringLiteral("app_img"))));
    m_helpWindow->setWindowFlags(Qt::WindowFlags(kHelpWindowFlags));
    m_helpWindow->setFixedSize(scaled(kHelpWidth), scaled(kHelpHeight));

    m_exportLogWindow = new ExportLogWindow(nullptr);
}

// Each window has no parent, so each one that exists is released here with deleteLater.
ClientManager::~ClientManager() {
    for (QObject *window : std::initializer_list<QObject *>{
             m_wizard, m_privilegeWizard, m_secureTokenDialog, m_fullDiskAccessDialog, m_mainWindow,
             m_aboutWindow, m_helpWindow, m_exportLogWindow, m_editDialog, m_adminDialog}) {
        if (window != nullptr) {
            window->deleteLater();
        }
    }
    // The poll's timer lives on this thread: stopped here, not from the
    // poll's thread as that deletes the poll.
    stopPoll();
    // quit, then wait: as each thread finishes, its finished signal deletes the worker on that
    // thread, before the thread object goes with this manager as its parent.
    for (QThread *thread : {m_linkThread, m_pollThread}) {
        thread->quit();
        thread->wait();
    }
    if (m_updateDialog != nullptr) {
        m_updateDialog->deleteLater();
    }
}

// Accessors for the windows made on demand; each returns null until its window is first made, and
// the tray stays null until startApplication.
SystemTray *ClientManager::tray() const {
    return m_tray;
}
PrivilegeWizard *ClientManager::privilegeWizard() const {
    return m_privilegeWizard;
}
UserInputDialog *ClientManager::editDialog() const {
    return m_editDialog;
}
UserInputDialog *ClientManager::adminDialog() const {
    return m_adminDialog;
}
UserInputDialog *ClientManager::secureTokenDialog() const {
    return m_secureTokenDialog;
}
UserInputDialog *ClientManager::fullDiskAccessDialog() const {
    return m_fullDiskAccessDialog;
}

bool ClientManager::isPolling() const {
    return m_poll->isRunning();
}

// Every request names this manager as its requester, so slotQueryServiceDone can drop answers
// meant for others.
void ClientManager::query(const PObject &request) {
    emit sigQueryService(this, request);
}

void ClientManager::startPoll() {
    m_poll->start();
}

void ClientManager::stopPoll() {
    m_poll->stop();
}

// m_quit, when set, replaces QCoreApplication::quit as the way out.
void ClientManager::endApplication() {
    if (m_quit) {
        m_quit();
    } else {
        QCoreApplication::quit();
    }
}

// The tray is made only once; a second call shows the same tray again.
void ClientManager::startApplication() {
    VANE_LOG(INFO, kComponent, "Application start");
    if (m_tray == nullptr) {
        m_tray = new SystemTray(this);
    }
    m_tray->show();
}

void ClientManager::slotGetConnectionInfo() {
    sendGetConnectionInfo(true);
}

void ClientManager::slotGetConnectionInfoSkipTest() {
    sendGetConnectionInfo(false);
}

// With testPermission, the daemon also gets the login user's name from USER, or an empty text when
// USER is unset. The reply's device part is read only when test_permission comes back true.
void ClientManager::sendGetConnectionInfo(bool testPermission) {
    PObject request;
    request["action"] = "get_connection_info";
    request["test_permission"] = testPermission;
    if (testPermission) {
        // getenv may return null, which is why the empty-text fallback exists.
        const char *user = std::getenv("USER");
        request["login_user"] = user != nullptr ? user : "";
    }
    // Marks the answer with the login-needed statuses seen so far.
    request[ServiceCommunicator::kLocalTagKey] = m_loginNeededCount;
    query(request);
}

// Checks in order: the requester, then no answer, then a refusal, and only then routes by action.
// An action or subaction not listed below is dropped without a message.
void ClientManager::slotQueryServiceDone(const QObject *requester, PObject reply) {
    if (requester != this) {
        return;
    }
    const std::string action = reply["action"].asString();
    const std::string subaction = reply["subaction"].asString();
    if (!ServiceCommunicator::isAnswered(reply)) {
        VANE_LOG(ERROR, kComponent, "The daemon did not answer '%s' ('%s')", action.c_str(),
                 subaction.c_str());
        handleFailure(action, subaction, text(kRowQueryServiceFailed));
        return;
    }
    if (ErrorHelper::isRefused(reply)) {
        VANE_LOG(ERROR, kComponent, "The daemon refused '%s' ('%s') to this user", action.c_str(),
                 subaction.c_str());
        handleFailure(action, subaction, ErrorHelper::refusedText());
        return;
    }
    if (action == "auth") {
        if (subaction == "edit_connection") {
            handleEditResult(reply);
        } else if (subaction == "auth_by_password") {
            handleAuthResult(reply);
        } else if (subaction == "confirm_auth") {
            handleConfirmResult(reply);
        } else if (subaction == "cancel_auth") {
            handleCancelResult();
        }
    } else if (action == "get_connection_info") {
        handleConnectionInfo(reply);
    } else if (action == "logout") {
        handleLogoutResult();
    } else if (action == "get_portal_link") {
        handlePortalResult(reply);
    } else if (action == "auth_admin") {
        handleAuthAdminResult(reply);
    } else if (action == "create_secure_token") {
        handleSecureTokenResult(reply);
    } else if (action == "check_full_disk_access") {
        handleFullDiskAccessResult(reply);
    }
}

void ClientManager::handleConnectionInfo(const PObject &reply) {
    // Asked before the daemon last said that a login is needed: what came
    // last wins, so a late "linked" does not link again.
    if (reply.hasMember(ServiceCommunicator::kLocalTagKey) &&
        reply[ServiceCommunicator::kLocalTagKey].asInt32() != m_loginNeededCount) {
        // For example, a query sent with tag 2 is dropped if its answer arrives after a status
        // change has raised the count to 3.
        VANE_LOG(INFO, kComponent, "Ignored link information asked before a login was needed");
        return;
    }
    // The update dialog is made on the first answer and kept; closing it in any way ends the
    // application.
    if (m_updateDialog == nullptr) {
        m_updateDialog = new UpdateStatusDialog(nullptr);
        connect(m_updateDialog, &QDialog::finished, this, [this](int) { endApplication(); });
    }
    // While update_status is present, nothing else in the reply is read.
    if (reply.hasMember("update_status")) {
        const std::string update = reply["update_status"].asString();
        // update_error schedules no retry, so the dialog stays up until the user closes it, and
        // that ends the application.
        if (update == "update_error") {
            m_updateDialog->setText(text(kRowUpdateFailed));
            m_updateDialog->hideOkButton(true);
            m_updateDialog->setWindowFlags(m_updateDialog->windowFlags() &
                                           ~Qt::WindowMinimizeButtonHint);
            m_updateDialog->show();
        } else if (update == "updating") {
            m_updateDialog->setText(text(kRowUpdating));
            m_updateDialog->hideOkButton(false);
            m_updateDialog->setWindowFlags(m_updateDialog->windowFlags() |
                                           Qt::WindowMinimizeButtonHint);
            // "updating" asks for the link again after the scaled delay. The dialog stays up until
            // an answer without update_status hides it just below.
            const auto delay =
                std::chrono::duration_cast<std::chrono::milliseconds>(macsim::scaled(kUpdateRetry));
            QTimer::singleShot(static_cast<int>(delay.count()), this,
                               &ClientManager::slotGetConnectionInfo);
            m_updateDialog->show();
        }
        return;
    }
    m_updateDialog->hide();

    // A connection part means the daemon is already linked. The link is stored, closing the last
    // window no longer quits, and the poll starts.
    if (reply.hasMember("connection")) {
        ServiceStatusManager::getInstance()->setConnectionInfo(connectionFromReply(reply));
        if (m_tray != nullptr) {
            m_tray->setState(SystemTray::Linked);
        }
        QApplication::setQuitOnLastWindowClosed(false);
        startPoll();
        // The running notice takes the application's name as its %1 argument.
        emit sigShowMessage(QString(), text(kRowAppRunning).arg(text(kRowAppName)));
        return;
    }

    // The link saved by the last connect attempt prefills the wizard's connection page.
    vaneui::ConnectionInfo stored;
    readConnectionInfo(stored);

    // Each check starts as passed. A reply without device data, or one not asked to test
    // permissions, therefore goes straight to the connection page.
    bool token = true;
    bool fda = true;
    bool secureLevel = true;
    bool kext = true;
    bool fileVault = true;
    bool admin = true;
    int os = 0;
    const PObject &device = reply["device"];
    if (reply.hasMember("device") && reply["test_permission"].asBool()) {
        VANE_LOG(DEBUG, kComponent, "got device info from connection");
        VANE_LOG(DEBUG, kComponent, "arch: %s", device["arch"].asString().c_str());
        VANE_LOG(DEBUG, kComponent, "os: %s\n", device["os"].asString().c_str());
        VANE_LOG(DEBUG, kComponent, "m1_file_vault: %d", device["m1_file_vault"].asBool());
        VANE_LOG(DEBUG, kComponent, "m1_admin_user: %d\n", device["m1_admin_user"].asBool());
        VANE_LOG(DEBUG, kComponent, "m1_secure_token: %d", device["m1_secure_token"].asBool());
        VANE_LOG(DEBUG, kComponent, "fda_status: %d", device["fda_status"].asBool());
        VANE_LOG(DEBUG, kComponent, "m1_boot_security: %d", device["m1_boot_security"].asBool());
        VANE_LOG(DEBUG, kComponent, "kext_status: %d", device["kext_status"].asBool());
        // The os value is passed only to the privilege wizard; it stays 0 when no device data was
        // read.
        os = device["os"].asInt32();
        // The file-vault, admin, secure-token and boot-security checks count only on arm; on other
        // machines they stay passed.
        if (device["arch"].asString() == "arm") {
            fileVault = device["m1_file_vault"].asBool();
            admin = device["m1_admin_user"].asBool();
            token = device["m1_secure_token"].asBool();
            secureLevel = device["m1_boot_security"].asBool();
        }
        fda = device["fda_status"].asBool();
        kext = device["kext_status"].asBool();
    }

    // fileVault and admin do not decide this branch; they only set the privilege wizard's
    // login-user flag.
    if (kext && fda && token && secureLevel) {
        m_wizard->showConnectionPage(stored, PObject());
        return;
    }
    // Any earlier privilege wizard is released, so a repeated answer leaves only the new one.
    if (m_privilegeWizard != nullptr) {
        m_privilegeWizard->deleteLater();
    }
    m_privilegeWizard = new PrivilegeWizard(os, nullptr);
    m_privilegeWizard->setFixedSize(scaled(kPrivilegeWidth), scaled(kPrivilegeHeight));
    m_privilegeWizard->hide();
    m_privilegeWizard->setPages(token, fda, secureLevel, kext);
    m_privilegeWizard->setLoginUserFileFault(fileVault && admin);
    m_privilegeWizard->showFirstPage();
}

// Any status change resets the failure count, since the daemon has answered.
void ClientManager::slotHandleStatusChange(ServiceStatus, ServiceStatus current, PObject content) {
    m_failureCount = 0;
    ServiceStatusManager *store = ServiceStatusManager::getInstance();
    // A login-needed status undoes the link. The tag counter rises, so link answers asked for
    // before now are dropped, and the poll stops. The stored link, log mark, wizard fields and
    // logs are cleared, and the wizard opens empty.
    if (serviceStatusCategory(current) == kCategoryLoginNeeded) {
        ++m_loginNeededCount;
        QApplication::setQuitOnLastWindowClosed(true);
        stopPoll();
        store->clearConnectionInfo();
        store->setCurrentLogId(0);
        m_wizard->clearConnectionInfo();
        m_mainWindow->hide();
        m_mainWindow->clearLogs();
        if (m_tray != nullptr) {
            m_tray->setState(SystemTray::NotLinked);
        }
        m_wizard->showConnectionPage(vaneui::ConnectionInfo(), PObject());
        return;
    }

    // Any other status unblocks the main window and re-enables the tray input that failed requests
    // disabled.
    m_mainWindow->setBlock(false);
    m_mainWindow->updateStatus(current, content);
    if (m_tray != nullptr) {
        m_tray->setServiceStatus(current, content);
        m_tray->disableUserInput(false);
    }
    // Only logs newer than the last id already shown are added; a missing or empty list changes
    // nothing.
    const PObject &logs = content["logs"];
    if (!logs.isArray() || logs.asArray().empty()) {
        return;
    }
    // The store's id is a signed int; ids are compared as the daemon sends
    // them, unsigned and 64 bits wide.
    const uint64_t lastId = static_cast<uint64_t>(static_cast<int64_t>(store->getCurrentLogId()));
    QVector<LogData> fresh;
    for (const PObject &entry : logs.asArray()) {
        // With a stored id of 41, entries 40, 42 and 43 give 42 and 43.
        if (entry["id"].asUInt64() > lastId) {
            fresh.append(LogData::fromPObject(entry));
        }
    }
    // Sorted by id taken as a 32-bit signed value, keeping the daemon's order among equal ids; the
    // last id becomes the new mark.
    std::stable_sort(fresh.begin(), fresh.end(), [](const LogData &a, const LogData &b) {
        return static_cast<int32_t>(a.id) < static_cast<int32_t>(b.id);
    });
    if (!fresh.isEmpty()) {
        store->setCurrentLogId(static_cast<int>(fresh.last().id));
    }
    m_mainWindow->insertLog(fresh);
}

// takeFailure reports whether the failed request is known. Tray input is disabled until the next
// status change enables it again.
void ClientManager::slotQueryServiceFailed() {
    ServiceCommunicator::Failure failed;
    const bool named = m_link->takeFailure(failed);
    if (m_tray != nullptr) {
        m_tray->disableUserInput(true);
    }
    // While polling, up to kFailureLimit failures in a row are counted and ridden out. With a
    // limit of 30, the 31st failure ends the application; without a running poll, the first
    // failure does.
    if (m_failureCount != kFailureLimit && isPolling()) {
        ++m_failureCount;
        // Ridden out for the poll; a request of the user's that got no answer
        // still ends where it was made, or its dialog would wait for ever.
        if (named && failed.requester == this) {
            VANE_LOG(ERROR, kComponent, "The daemon did not answer '%s' ('%s')",
                     failed.action.c_str(), failed.subaction.c_str());
            handleFailure(failed.action, failed.subaction, text(kRowQueryServiceFailed));
        }
        return;
    }
    // Disconnected so that this path runs at most once.
    disconnect(GlobalConnecter::getInstance(), &GlobalConnecter::sigQueryServiceFailed, this,
               &ClientManager::slotQueryServiceFailed);
    showWarningMsg(text(kRowAppName), text(kRowQueryServiceFailed), nullptr);
    endApplication();
}

// Does nothing until a link is stored; a result below zero from getConnectionInfo means there is
// none.
void ClientManager::showMainWindow() {
    vaneui::ConnectionInfo info;
    if (ServiceStatusManager::getInstance()->getConnectionInfo(info) < 0) {
        return;
    }
    m_mainWindow->showNormal();
    m_mainWindow->raise();
    m_mainWindow->activateWindow();
}

void ClientManager::slotShowMainWindow() {
    showMainWindow();
}

// Any text other than "open" from another start is ignored.
void ClientManager::slotMessageReceived(QString message) {
    if (message == QLatin1String("open")) {
        showMainWindow();
    }
}

// When the application becomes active with no visible top-level window except the one named
// status_widget_name, the main window is shown. The event is never consumed.
bool ClientManager::eventFilter(QObject *, QEvent *event) {
    if (event->type() == QEvent::ApplicationStateChange &&
        static_cast<QApplicationStateChangeEvent *>(event)->applicationState() ==
            Qt::ApplicationActive) {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (widget->isVisible() &&
                widget->objectName() != QLatin1String("status_widget_name")) {
                return false;
            }
        }
        showMainWindow();
    }
    return false;
}

void ClientManager::slotShowAboutWindow() {
    m_aboutWindow->show();
    m_aboutWindow->raise();
}

void ClientManager::slotShowHelpWindow() {
    // Asked for while it is open, the window is not shown again: the retry
    // that showing it brings after a failed fetch is asked for here.
    m_helpWindow->retryAfterFailure();
    m_helpWindow->show();
    m_helpWindow->raise();
}

void ClientManager::slotShowExportLogWindow() {
    m_exportLogWindow->show();
    m_exportLogWindow->raise();
}

// The tray shows not linked and the exit notice is shown before the application ends.
void ClientManager::slotExitApplication() {
    if (m_tray != nullptr) {
        m_tray->setState(SystemTray::NotLinked);
    }
    m_mainWindow->close();
    showInfoMsg(text(kRowAppName), text(kRowExitApp), nullptr);
    endApplication();
}

// ---- The user's commands --------------------------------------------------

void ClientManager::becomeLinked() {
    // Closes any message sheet on the wizard before hiding it. It then asks for the link
    // information again, so the stored link and the poll come from the daemon's answer.
    m_wizard->quitMsgSheet();
    m_wizard->hide();
    if (m_tray != nullptr) {
        m_tray->setState(SystemTray::Linked);
    }
    slotGetConnectionInfo();
    QApplication::setQuitOnLastWindowClosed(false);
}

// The entered link is saved before the answer comes, so the wizard is prefilled with it next time
// even if the login fails.
void ClientManager::slotConnectServer(vaneui::ConnectionInfo info) {
    PObject content = fillConnectionInfo(info);
    PObject request = authRequest("auth_by_password", content);
    writeConnectionInfo(info);
    query(request);
}

// Ends a failed user request where it was made: the dialog of that action leaves its busy mask and
// shows the warning over itself.
void ClientManager::handleFailure(const std::string &action, const std::string &subaction,
                                  const QString &message) {
    if (action == "auth" && subaction == "edit_connection") {
        // An edit from the main window warns over the main window, and one from the dialog warns
        // over the dialog. Either way the poll, stopped for the edit, starts again.
        QWidget *over = m_mainWindow;
        if (!m_editFromMainWindow && m_editDialog != nullptr) {
            m_editDialog->quitMask();
            over = m_editDialog;
        }
        showWarningMsg(text(kRowAppName), message, over);
        startPoll();
    } else if (action == "auth") {
        // Log in, confirm or cancel: the wizard stays on its page.
        m_wizard->showWarning(message);
    } else if (action == "auth_admin" && m_adminDialog != nullptr) {
        m_adminDialog->quitMask();
        showWarningMsg(text(kRowAppName), message, m_adminDialog);
    } else if (action == "create_secure_token" && m_secureTokenDialog != nullptr) {
        m_secureTokenDialog->quitMask();
        showWarningMsg(text(kRowAppName), message, m_secureTokenDialog);
    } else if (action == "logout") {
        // A failed logout clears the pending flag so the user may try again, unblocks the main
        // window and sets the tray back to linked.
        m_logoutPending = false;
        m_mainWindow->setBlock(false);
        if (m_tray != nullptr) {
            m_tray->setState(SystemTray::Linked);
        }
        showWarningMsg(text(kRowAppName), message, nullptr);
    } else {
        showWarningMsg(text(kRowAppName), message, nullptr);
    }
}

// The status is stored whatever its value. A failed login shows the error in the wizard, waiting
// for confirmation opens the summary page, and any other value counts as linked.
void ClientManager::handleAuthResult(const PObject &reply) {
    if (!reply.hasMember("status")) {
        // No answer is no link.
        VANE_LOG(ERROR, kComponent, "The daemon gave no login state");
        m_wizard->showWarning(ErrorHelper::fromProtocolError(kErrorUnknown));
        return;
    }
    const int status = reply["status"].asInt32();
    const PObject content = reply["content"];
    ServiceStatusManager::getInstance()->setServiceStatus(status, content);
    if (status == kStatusAuthFailed) {
        VANE_LOG(ERROR, kComponent, "Failed to auth: '%s'", content.toString().c_str());
        m_wizard->setError(errorCode(content), content);
    } else if (status == kStatusWaitConfirm) {
        m_wizard->showSummaryPage();
    } else {
        becomeLinked();
    }
}

void ClientManager::slotConfirmAuth(int backupType) {
    PObject content;
    content["backup_type"] = backupType;
    query(authRequest("confirm_auth", content));
}

void ClientManager::handleConfirmResult(const PObject &reply) {
    if (!reply.hasMember("content")) {
        VANE_LOG(ERROR, kComponent, "The daemon gave no confirmation result");
        m_wizard->showWarning(ErrorHelper::fromProtocolError(kErrorUnknown));
        return;
    }
    const PObject &content = reply["content"];
    // No error means linked. The poll starts here, and again when the link information asked for
    // by becomeLinked comes back.
    if (!content.hasMember("error")) {
        becomeLinked();
        startPoll();
        return;
    }
    const int code = errorCode(content);
    m_wizard->setError(code, PObject());
    // When the destination already holds data, the pending login is cancelled and the wizard is
    // set back to authing; the cancel answer then reopens the connection page.
    if (code == kErrorDestinationHasData || code == kErrorDestinationHasOtherData) {
        slotCancelAuth();
        m_wizard->setAuthAuthing(true);
    }
}

void ClientManager::slotCancelAuth() {
    query(authRequest("cancel_auth"));
}

void ClientManager::handleCancelResult() {
    vaneui::ConnectionInfo stored;
    readConnectionInfo(stored);
    m_wizard->showConnectionPage(stored, PObject());
}

void ClientManager::sendEditConnection(const vaneui::ConnectionInfo &info) {
    query(authRequest("edit_connection", fillConnectionInfo(info)));
}

// The dialog edits a copy of the stored link and sends it when OK is clicked. The poll stops while
// the dialog is up and restarts on reject, or after the edit's answer.
void ClientManager::slotShowEditConnectionWindow() {
    m_editFromMainWindow = false;
    vaneui::ConnectionInfo stored;
    if (ServiceStatusManager::getInstance()->getConnectionInfo(stored) < 0) {
        showWarningMsg(text(kRowAppName), text(kRowConnectionNotFound), nullptr);
        VANE_LOG(ERROR, kComponent, "Failed to get connection info");
        return;
    }
    // A visible dialog is left as it is, so a second request does not stack another.
    if (m_editDialog != nullptr && m_editDialog->isVisible()) {
        return;
    }
    auto *widget = new EditConnectionWidget(stored, nullptr);
    if (m_editDialog != nullptr) {
        m_editDialog->deleteLater();
    }
    m_editDialog = new UserInputDialog(widget, nullptr);
    m_editDialog->setWindowTitle(text(kRowEditConnectionTitle));
    m_editDialog->setDescription(text(kRowDescInputUser));
    connect(m_editDialog, &UserInputDialog::sigOkClicked, this, [this, widget] {
        // Each OK starts a new edit, so a one-time code may be asked for again.
        m_editOtpAsked = false;
        sendEditConnection(*widget->getConnectionInfo());
    });
    connect(m_editDialog, &QDialog::rejected, this, &ClientManager::startPoll);
    m_editDialog->setFixedSize(scaled(kEditWidth), scaled(kEditHeight));
    stopPoll();
    m_editDialog->show();
    m_editDialog->raise();
    // exec runs a nested loop. The edit's answer arrives while the dialog is open, and success
    // closes it through quit.
    m_editDialog->exec();
}

// An edit from the main window has no dialog. The stored link is sent back with both secrets
// marked unchanged, and any prompt opens over the main window.
void ClientManager::slotSendEditConnectionFromMainWindow() {
    m_editFromMainWindow = true;
    vaneui::ConnectionInfo stored;
    if (ServiceStatusManager::getInstance()->getConnectionInfo(stored) < 0) {
        showWarningMsg(text(kRowAppName), text(kRowConnectionNotFound), nullptr);
        VANE_LOG(ERROR, kComponent, "Failed to get connection info");
        return;
    }
    m_editOtpAsked = false;
    stopPoll();
    sendEditConnection(keepingSecrets(stored));
}

// On an error, the handler returns whether it sent the edit again; if it did not, the poll
// restarts here. On success the link is asked for again and all edit state is cleared.
void ClientManager::handleEditResult(const PObject &reply) {
    const PObject &content = reply["content"];
    if (content.hasMember("error")) {
        const bool handled = m_editFromMainWindow ? handleEditErrorFromMainWindow(content)
                                                  : handleEditErrorInDialog(content);
        if (!handled) {
            startPoll();
        }
        return;
    }
    sendGetConnectionInfo(true);
    if (!m_editFromMainWindow && m_editDialog != nullptr) {
        m_editDialog->quit();
    }
    m_pendingEdit.clear();
    m_editFromMainWindow = false;
    m_editOtpAsked = false;
    startPoll();
}

// Returns true only when it has sent the edit again and masked the dialog once more; every other
// path leaves the poll to be restarted.
bool ClientManager::handleEditErrorInDialog(const PObject &content) {
    if (m_editDialog == nullptr) {
        return false;
    }
    m_editDialog->quitMask();
    const int code = errorCode(content);
    auto *widget = qobject_cast<EditConnectionWidget *>(m_editDialog->getInputWidget());
    // An SSL warning is resent only with the user's consent. A changed certificate asks to renew
    // the signature, and any other warning allows an untrusted one. The flag is set in the
    // widget's own record, so later sends from the dialog keep it.
    if (isCodeSslWarn(code)) {
        if (widget == nullptr) {
            return false;
        }
        vaneui::ConnectionInfo *record = widget->getConnectionInfo();
        if (!showSslWarnAndGetConfirmInput(code, m_editDialog, content)) {
            return false;
        }
        if (code == kSslChanged) {
            record->renew_ssl_signature = true;
        } else {
            record->ssl_allow_untrust = true;
        }
        sendEditConnection(*record);
        m_editDialog->createMask();
        return true;
    }
    // A server that wants a one-time code is asked for it once per edit; a
    // second request for one is an error like any other.
    if (code == kErrorOtpRequired && widget != nullptr && !m_editOtpAsked) {
        m_editOtpAsked = true;
        QString otp;
        if (getOtp(m_editDialog, otp) != 0) {
            return false;
        }
        // The code goes into a copy, so the widget's record keeps its empty code.
        vaneui::ConnectionInfo record = *widget->getConnectionInfo();
        record.otp = otp;
        sendEditConnection(record);
        if (m_editDialog != nullptr) {
            m_editDialog->createMask();
        }
        return true;
    }
    showWarningMsg(text(kRowAppName), ErrorHelper::fromProtocolError(code), m_editDialog);
    return false;
}

// m_pendingEdit lasts across retries: it is filled from the stored link once, and SSL consent is
// kept in it, so a later code request sends both.
bool ClientManager::handleEditErrorFromMainWindow(const PObject &content) {
    const int code = errorCode(content);
    const bool sslWarn = isCodeSslWarn(code);
    const bool askOtp = code == kErrorOtpRequired && !m_editOtpAsked;
    if (!sslWarn && !askOtp) {
        showWarningMsg(text(kRowAppName), ErrorHelper::fromProtocolError(code), m_mainWindow);
        return false;
    }
    // An empty address is taken to mean that no pending edit is set yet.
    if (m_pendingEdit.address.isEmpty()) {
        vaneui::ConnectionInfo stored;
        ServiceStatusManager::getInstance()->getConnectionInfo(stored);
        m_pendingEdit = keepingSecrets(stored);
    }
    if (sslWarn) {
        if (!showSslWarnAndGetConfirmInput(code, m_mainWindow, content)) {
            return false;
        }
        if (code == kSslChanged) {
            m_pendingEdit.renew_ssl_signature = true;
        } else {
            m_pendingEdit.ssl_allow_untrust = true;
        }
        sendEditConnection(m_pendingEdit);
        return true;
    }
    m_editOtpAsked = true;
    QString otp;
    if (getOtp(m_mainWindow, otp) != 0) {
        return false;
    }
    vaneui::ConnectionInfo record = m_pendingEdit;
    record.otp = otp;
    sendEditConnection(record);
    return true;
}

// Logging out needs an administrator's account. The user confirms, and the account dialog's OK
// sends auth_admin; the logout itself goes out only after that succeeds.
void ClientManager::slotLogoutService() {
    // Ignored while the account dialog is up or while a logout waits for its answer.
    if ((m_adminDialog != nullptr && m_adminDialog->isVisible()) || m_logoutPending) {
        return;
    }
    if (showConfirmMsg(text(kRowAppName), text(kRowConfirmLogout), nullptr) != kStandardButtonOk) {
        return;
    }
    auto *widget = new InputAccountWidget(nullptr);
    if (m_adminDialog != nullptr) {
        m_adminDialog->deleteLater();
    }
    m_adminDialog = new UserInputDialog(widget, nullptr);
    m_adminDialog->setWindowTitle(text(kRowAppName));
    connect(m_adminDialog, &UserInputDialog::sigOkClicked, this, [this, widget] {
        sendAuthAdmin(widget->getAccount(), widget->getPassword(), QString());
    });
    m_adminDialog->exec();
}

// A null otp leaves the field out. The first send passes a null QString, and a retry after a code
// request passes the code.
void ClientManager::sendAuthAdmin(const QString &account, const QString &password,
                                  const QString &otp) {
    PObject request;
    request["action"] = "auth_admin";
    request["username"] = utf8(account);
    request["password"] = utf8(password);
    if (!otp.isNull()) {
        request["otp"] = utf8(otp);
    }
    query(request);
}

void ClientManager::handleAuthAdminResult(const PObject &reply) {
    if (m_adminDialog == nullptr) {
        return;
    }
    m_adminDialog->quitMask();
    if (reply.hasMember("error")) {
        const int code = reply["error"]["code"].asInt32();
        // Only a code request is retried, with the account and password read again from the
        // dialog's widget.
        if (code != kErrorOtpRequired) {
            showWarningMsg(text(kRowAppName), ErrorHelper::fromProtocolError(code), m_adminDialog);
            return;
        }
        QString otp;
        if (getOtp(m_adminDialog, otp) != 0) {
            return;
        }
        auto *widget = qobject_cast<InputAccountWidget *>(m_adminDialog->getInputWidget());
        if (widget == nullptr) {
            showWarningMsg(text(kRowAppName), ErrorHelper::fromProtocolError(kErrorUnknown),
                           m_adminDialog);
            return;
        }
        sendAuthAdmin(widget->getAccount(), widget->getPassword(), otp);
        m_adminDialog->createMask();
        return;
    }
    // Success closes the dialog and sends logout. The tray shows not linked at once, and a visible
    // main window stays blocked until the answer or a failure unblocks it.
    m_adminDialog->quit();
    PObject request;
    request["action"] = "logout";
    m_logoutPending = true;
    query(request);
    if (m_tray != nullptr) {
        m_tray->setState(SystemTray::NotLinked);
    }
    if (m_mainWindow->isVisible()) {
        m_mainWindow->setBlock(true);
    }
}

void ClientManager::handleLogoutResult() {
    m_logoutPending = false;
    m_mainWindow->setBlock(false);
}

void ClientManager::slotLoginPortal() {
    PObject request;
    request["action"] = "get_portal_link";
    query(request);
}

void ClientManager::handlePortalResult(const PObject &reply) {
    // A reply with neither url nor error is dropped without a message.
    if (reply.hasMember("url")) {
        // The address comes from the server: only a web page may be opened,
        // never a local file or another program's scheme.
        const QUrl url(textOf(reply["url"]), QUrl::TolerantMode);
        if (isWebAddress(url)) {
            QDesktopServices::openUrl(url);
        } else {
            VANE_LOG(ERROR, kComponent, "Refused to open a portal address that is not a web page");
            showWarningMsg(text(kRowAppName), ErrorHelper::fromProtocolError(kErrorUnknown),
                           nullptr);
        }
    } else if (reply.hasMember("error")) {
        showWarningMsg(text(kRowAppName),
                       ErrorHelper::fromProtocolError(reply["error"]["code"].asInt32()), nullptr);
    }
}

// prefill is passed to the widget as given; a visible dialog is left alone rather than replaced.
void ClientManager::slotCreateSecureToken(bool prefill) {
    if (m_secureTokenDialog != nullptr && m_secureTokenDialog->isVisible()) {
        return;
    }
    auto *widget = new SecureTokenAskWidget(prefill, nullptr);
    if (m_secureTokenDialog != nullptr) {
        m_secureTokenDialog->deleteLater();
    }
    m_secureTokenDialog = new UserInputDialog(widget, nullptr);
    m_secureTokenDialog->setWindowTitle(text(kRowSecureTokenTitle));
    m_secureTokenDialog->setDescription(QString());
    connect(m_secureTokenDialog, &UserInputDialog::sigOkClicked, this, [this, widget] {
        PObject request;
        request["action"] = "create_secure_token";
        request["username"] = utf8(widget->getAccount());
        request["password"] = utf8(widget->getPassword());
        query(request);
    });
    m_secureTokenDialog->exec();
}

void ClientManager::handleSecureTokenResult(const PObject &reply) {
    if (m_secureTokenDialog == nullptr) {
        return;
    }
    m_secureTokenDialog->quitMask();
    // Success closes the dialog and moves the privilege wizard, if there is one, to its next page.
    if (!reply.hasMember("error")) {
        m_secureTokenDialog->quit();
        if (m_privilegeWizard != nullptr) {
            m_privilegeWizard->goNextPage();
        }
        return;
    }
    QString message;
    // Read from error.error_code, not error.code as elsewhere. Codes -1 to -4 have catalogue
    // texts, and any other code leaves the message empty.
    switch (reply["error"]["error_code"].asInt32()) {
    case -1:
        message = text(kRowUserNotExist);
        break;
    case -2:
        message = text(kRowUserNotAdmin);
        break;
    case -3:
        message = text(kRowUserNoToken);
        break;
    case -4:
        message = text(kRowPasswordInvalid);
        break;
    default:
        break;
    }
    showWarningMsg(text(kRowAppName), message, m_secureTokenDialog);
}

void ClientManager::slotCheckFullDiskAccess() {
    PObject request;
    request["action"] = "check_full_disk_access";
    query(request);
}

// Granted access moves the privilege wizard on. Otherwise a warning dialog is shown unless one is
// already visible, and its OK only closes it.
void ClientManager::handleFullDiskAccessResult(const PObject &reply) {
    const PObject &device = reply["device"];
    if (device.hasMember("fda_status") && device["fda_status"].asBool()) {
        if (m_privilegeWizard != nullptr) {
            m_privilegeWizard->goNextPage();
        }
        return;
    }
    if (m_fullDiskAccessDialog != nullptr && m_fullDiskAccessDialog->isVisible()) {
        return;
    }
    auto *widget = new FullDiskAccessWarnWidget(nullptr);
    if (m_fullDiskAccessDialog != nullptr) {
        m_fullDiskAccessDialog->deleteLater();
    }
    m_fullDiskAccessDialog = new UserInputDialog(widget, nullptr);
    m_fullDiskAccessDialog->setWindowTitle(text(kRowSecureTokenTitle));
    m_fullDiskAccessDialog->setDescription(QString());
    UserInputDialog *dialog = m_fullDiskAccessDialog;
    connect(dialog, &UserInputDialog::sigOkClicked, dialog, &UserInputDialog::quit);
    dialog->exec();
}
