// The desktop application's core in this process against the real daemon in a
// simulated Mac, with the backup-server double as a program of its own and an
// authenticating proxy between them: the user links, edits the link and logs
// out with clicks and key presses on the real windows. Pictures of the windows
// go to <build>/screenshots/desktop-e2e; under xvfb-run they are taken from
// the X screen.

#include "testing/proxy/proxy_double.h"
#include "testing/sandbox/mac_sandbox.h"
#include "testing/support/build_paths.h"
#include "testing/support/daemon_process.h"
#include "testing/support/gui/gui_test.h"
#include "testing/support/temp_dir.h"
#include "ui-agent/client-manager/client_manager.h"
#include "ui-agent/common/app_logger.h"
#include "ui-agent/common/error_helper.h"
#include "ui-agent/common/global_connecter.h"
#include "ui-agent/common/quen_message_sheet.h"
#include "ui-agent/common/service_status_manager.h"
#include "ui-agent/common/str_table.h"
#include "ui-agent/export-log/export_log_window.h"
#include "ui-agent/input-dialog/edit_connection_widget.h"
#include "ui-agent/input-dialog/input_account_widget.h"
#include "ui-agent/input-dialog/proxy_setting_widget.h"
#include "ui-agent/input-dialog/secure_token_ask_widget.h"
#include "ui-agent/input-dialog/user_input_dialog.h"
#include "ui-agent/main-window/main_window.h"
#include "ui-agent/privilege-wizard/privilege_wizard.h"
#include "ui-agent/tray/system_tray.h"
#include "ui-agent/wizard/connection_widget.h"
#include "ui-agent/wizard/display_label.h"
#include "ui-agent/wizard/summary_widget.h"
#include "ui-agent/wizard/wizard.h"
#include "widgets/browser_settings.h"
#include "widgets/component_strings.h"
#include "widgets/image_manager.h"
#include "widgets/style_manager.h"
#include "widgets/ui_path_manager.h"
#include "widgets/vane_button.h"
#include "widgets/vane_check_box.h"
#include "widgets/vane_input_sheet.h"
#include "widgets/vane_message_sheet.h"
#include "widgets/vane_radio_button.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QProcess>
#include <QRadioButton>
#include <QScreen>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const char kPassword[] = "Desk-pw-4417";
const char kOtp[] = "482913";
const char kProxyUser[] = "relay";
const char kProxyPassword[] = "Proxy-pw-7730";
// Answers of a real daemon over real links: generous on a loaded machine.
constexpr int kPatienceMs = 30000;
// The longest a test may run before it is given up.
constexpr int kRunLimitMs = 150000;

// Catalogue rows the test finds controls by.
constexpr int kRowAppName = 9;
constexpr int kRowViewStatus = 6;
constexpr int kRowEditConnection = 3;
constexpr int kRowLogout = 4;
constexpr int kRowOk = 17;
constexpr int kRowProxyButton = 222;
constexpr int kRowManualProxy = 225;
constexpr int kRowProxyAuth = 219;
constexpr int kRowProxyTitle = 228;
constexpr int kRowEditTitle = 240;

QString text(int row) {
    return StrTable::LoadStr(row);
}

template <class T> T *childByText(QWidget *parent, int row) {
    for (T *child : parent->findChildren<T *>()) {
        if (child->text() == text(row)) {
            return child;
        }
    }
    ADD_FAILURE() << "nothing captioned " << text(row).toStdString();
    return nullptr;
}

QLineEdit *field(QWidget *parent, const char *name) {
    auto *found = parent->findChild<QLineEdit *>(QLatin1String(name));
    if (found == nullptr) {
        ADD_FAILURE() << "no field " << name;
    }
    return found;
}

void click(QAbstractButton *button) {
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isEnabled()) << button->text().toStdString();
    // A check box or radio button takes clicks on its mark and caption only,
    // which sit at its left.
    const bool mark = qobject_cast<QCheckBox *>(button) != nullptr ||
                      qobject_cast<QRadioButton *>(button) != nullptr;
    const QPoint at = mark ? QPoint(8, button->height() / 2) : button->rect().center();
    QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, at);
}

void type(QLineEdit *into, const QString &what) {
    ASSERT_NE(into, nullptr);
    ASSERT_TRUE(into->isEnabled()) << into->objectName().toStdString();
    QTest::keyClicks(into, what);
    ASSERT_TRUE(into->text().endsWith(what)) << into->objectName().toStdString();
}

// No warning is expected in these runs unless a test says so: one that
// shows fails the test with its text (or, when expected, is kept) and is
// answered, so that the run goes on to its next check instead of waiting in
// the warning's loop.
class WarningGuard : public QObject {
public:
    WarningGuard() { qApp->installEventFilter(this); }
    ~WarningGuard() override { qApp->removeEventFilter(this); }

    void expectWarnings() { m_expected = true; }
    QStringList shown() const { return m_shown; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() != QEvent::Show || !watched->isWidgetType()) {
            return false;
        }
        QAbstractButton *ok = nullptr;
        if (auto *quen = dynamic_cast<QuenMessageSheet *>(watched)) {
            ok = quen->button(QMessageBox::Ok);
        } else if (auto *sheet = dynamic_cast<VaneMessageSheet *>(watched)) {
            ok = sheet->button(QMessageBox::Ok);
        }
        if (ok == nullptr) {
            return false;
        }
        QStringList texts;
        for (QLabel *label : static_cast<QWidget *>(watched)->findChildren<QLabel *>()) {
            texts << label->text();
        }
        if (m_expected) {
            m_shown << texts.join(' ');
        } else {
            ADD_FAILURE() << "a warning showed: " << texts.join(' ').toStdString();
        }
        QPointer<QAbstractButton> button(ok);
        QTimer::singleShot(0, qApp, [button] {
            if (button) {
                button->click();
            }
        });
        return false;
    }

private:
    bool m_expected = false;
    QStringList m_shown;
};

bool isDialogTitled(QWidget *w, int row) {
    auto *dialog = dynamic_cast<UserInputDialog *>(w);
    return dialog != nullptr && dialog->windowTitle() == text(row);
}

bool isAccountDialog(QWidget *w) {
    auto *dialog = dynamic_cast<UserInputDialog *>(w);
    return dialog != nullptr && dialog->windowTitle() == text(kRowAppName) &&
           dynamic_cast<InputAccountWidget *>(dialog->getInputWidget()) != nullptr &&
           dynamic_cast<EditConnectionWidget *>(dialog->getInputWidget()) == nullptr;
}

bool isOtpSheet(QWidget *w) {
    return dynamic_cast<VaneInputSheet *>(w) != nullptr;
}

bool isMessageBox(QWidget *w) {
    return dynamic_cast<QMessageBox *>(w) != nullptr;
}

// Types the code the server wants and presses Return.
void answerOtp(QWidget *w) {
    QLineEdit *code = dynamic_cast<VaneInputSheet *>(w)->getLineEdit();
    type(code, QString::fromLatin1(kOtp));
    QTest::keyClick(code, Qt::Key_Return);
}

std::string fileText(const std::string &path) {
    return vanetest::readFile(path);
}

class DesktopEndToEndTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { StrTable::InitStrTable(); }

    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to run the daemon in the simulated Mac";
        }
        fs::permissions(m_root.path(), fs::perms(0755));
        fs::create_directories(host("/tmp"));
        fs::permissions(host("/tmp"), fs::perms(01777));
        fs::create_directories(product() + "/log");
        setUpWindows();
        // A window the run did not expect may hold it in a loop of its own
        // for good: past the limit the run ends, taking its processes along.
        m_watchdog.setSingleShot(true);
        QObject::connect(&m_watchdog, &QTimer::timeout, [this] {
            std::fprintf(stderr, "the run took more than %d s: given up\n", kRunLimitMs / 1000);
            printDiagnostics();
            stopProcesses();
            std::_Exit(1);
        });
        m_watchdog.start(kRunLimitMs);
    }

    void printDiagnostics() {
        // What the daemon and the application made of it, for the report.
        std::fprintf(stderr, "---- daemon log (errors and warnings)\n");
        std::istringstream lines(m_daemon.log());
        std::string line;
        while (std::getline(lines, line)) {
            if (line.find("[ERROR]") != std::string::npos ||
                line.find("[WARNING]") != std::string::npos) {
                std::fprintf(stderr, "%s\n", line.c_str());
            }
        }
        std::fprintf(stderr, "---- ui.log\n%s----\n", fileText(uiLog()).c_str());
    }

    void stopProcesses() {
        EXPECT_EQ(m_daemon.stop(), 0);
        if (m_server.state() != QProcess::NotRunning) {
            m_server.closeWriteChannel();
            if (!m_server.waitForFinished(10000)) {
                m_server.kill();
                m_server.waitForFinished();
            }
        }
        std::string error;
        m_sandbox.stop(error);
    }

    void TearDown() override {
        m_watchdog.stop();
        if (HasFailure()) {
            printDiagnostics();
        }
        m_manager.reset();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QApplication::setQuitOnLastWindowClosed(true);
        BrowserSettings::reset();
        Logger::Destroy("DEFAULT");
        stopProcesses();
        vanetest::expectNoBuildPathsInLogs(m_root.path());
    }

    std::string host(const std::string &path) const { return m_root.path() + path; }
    std::string product() const { return host("/Library/Norvane/Halcyra"); }
    std::string uiLog() const { return product() + "/log/ui.log"; }
    std::string settingsFile() const { return product() + "/INFO"; }

    // The application's own start-up, as far as the windows need it: paths,
    // artwork, styles, button texts and its log.
    void setUpWindows() {
        UIPathManager &paths = UIPathManager::getInstance();
        paths.setPath(QStringLiteral("resource_path"), QStringLiteral(VANE_RESOURCE_DIR));
        paths.setPath(QStringLiteral("user_data_path"), QString::fromStdString(m_userData.path()));
        paths.setPath(QStringLiteral("appdata_path"), QString::fromStdString(product()));
        paths.setPath(QStringLiteral("log_path"), QString::fromStdString(product() + "/log"));
        ImageManager::getInstance().initialize(ImageManager::LoadAll);
        StyleManager::getInstance().initialize(
            {QStringLiteral(VANE_RESOURCE_DIR "/agent.stylesheet"),
             QStringLiteral(VANE_RESOURCE_DIR "/component.business.stylesheet")});
        ComponentStrings::getInstance().installStrings(
            {{QStringLiteral("ok"), text(kRowOk)}, {QStringLiteral("cancel"), text(12)}});
        // The help window asks its service at once: a port nobody serves.
        BrowserSettings::setHelpServiceAddress(QUrl(QStringLiteral("http://127.0.0.1:9")));
        AppLogger::Initialize(Logger::TYPE_FILE, uiLog(), "", AppLogger::kRotateCount,
                              AppLogger::kSafetyScope);
        ServiceStatusManager *store = ServiceStatusManager::getInstance();
        store->clearConnectionInfo();
        store->setServiceStatus(0, PObject());
        store->setCurrentLogId(0);
    }

    // The Intel fixture Mac, with full disk access granted to the daemon; its
    // console user an administrator unless said otherwise.
    void startMac(bool consoleAdmin = true) {
        std::string description = fileText(vanetest::MacSandbox::fixturePath("intel"));
        if (!consoleAdmin) {
            const std::string admin = "\"admin\": true";
            const size_t flag = description.find(admin);
            ASSERT_NE(flag, std::string::npos);
            description.replace(flag, admin.size(), "\"admin\": false");
        }
        const std::string hostKey = "\"host\": {";
        const size_t at = description.find(hostKey);
        ASSERT_NE(at, std::string::npos);
        description.insert(at + hostKey.size(), "\n    \"fullDiskAccess\": true,");
        const std::string fixture = m_work.file("mac.json");
        vanetest::writeFile(fixture, description);
        std::string error;
        ASSERT_TRUE(m_sandbox.start(fixture, error)) << error;
    }

    // The kernel extension's bundle where the daemon loads it from at start.
    void installKext() { fs::create_directories(product() + "/HalcyraKextV2.kext"); }

    void startServer() {
        const QString program =
            QString::fromStdString(vanetest::buildDir() + "/testing/server/vane-server-double");
        m_journal = m_work.file("server-journal.txt");
        fs::create_directories(m_work.file("server"));
        m_server.setProgram(program);
        m_server.setArguments({QString::fromStdString(m_work.file("server")),
                               QStringLiteral("account=alice:%1:%2").arg(kPassword, kOtp),
                               QStringLiteral("confirm=alice"),
                               QString::fromStdString("journal=" + m_journal),
                               QStringLiteral("long_poll_ms=300")});
        m_server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_server.start();
        ASSERT_TRUE(m_server.waitForStarted(10000)) << program.toStdString();
        QString ca;
        while (m_serverPort.isEmpty() || ca.isEmpty()) {
            ASSERT_TRUE(m_server.canReadLine() || m_server.waitForReadyRead(10000))
                << "the server double printed no port";
            const QString line = QString::fromUtf8(m_server.readLine()).trimmed();
            if (line.startsWith(QLatin1String("port "))) {
                m_serverPort = line.mid(5);
            } else if (line.startsWith(QLatin1String("ca "))) {
                ca = line.mid(3);
            }
        }
        // The Mac trusts the server's authority: the daemon exports it from
        // the system keychain into its CA bundle at start.
        fs::create_directories(host("/Library/Keychains"));
        fs::copy_file(ca.toStdString(), host("/Library/Keychains/System.keychain"));
    }

    void startDaemon() { ASSERT_TRUE(m_daemon.start(vanetest::buildDir() + "/norvane-backupd")); }

    ClientManager &manager() {
        if (!m_manager) {
            m_manager = std::make_unique<ClientManager>();
            m_manager->setQuitHandler([this] { ++m_quits; });
        }
        return *m_manager;
    }

    // Saves what the window shows: from the X screen when there is one (so
    // sheets and dialogs over it are in the picture), else as rendered.
    void picture(QWidget *window, const char *name) {
        QWidget *top = window->window();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(top, 5000)) << name;
        QTest::qWait(150);
        QPixmap shot;
        if (QGuiApplication::platformName() == QLatin1String("xcb")) {
            const QRect frame = top->frameGeometry();
            shot =
                top->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
        } else {
            shot = top->grab();
        }
        const QString folder =
            QString::fromStdString(vanetest::buildDir() + "/screenshots/desktop-e2e");
        QDir().mkpath(folder);
        const QString path = folder + QLatin1Char('/') + QLatin1String(name) + ".png";
        EXPECT_FALSE(shot.isNull()) << name;
        EXPECT_TRUE(shot.save(path, "PNG")) << path.toStdString();
    }

    // Opens the menu-bar icon's menu and clicks the entry; returns when what
    // the entry started (a modal dialog, say) has ended.
    void clickMenuEntry(int row) {
        ASSERT_NE(manager().tray(), nullptr);
        QMenu *menu = manager().tray()->contextMenu();
        ASSERT_NE(menu, nullptr) << "no menu: not linked";
        QAction *entry = nullptr;
        for (QAction *action : menu->actions()) {
            if (action->text() == text(row)) {
                entry = action;
            }
        }
        ASSERT_NE(entry, nullptr) << text(row).toStdString();
        ASSERT_TRUE(QTest::qWaitFor([&] { return entry->isEnabled(); }, kPatienceMs));
        menu->popup(QPoint(40, 40));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(menu, 5000));
        QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier,
                          menu->actionGeometry(entry).center());
    }

    // The actions the server double received, in order.
    std::vector<std::string> serverActions() const {
        std::vector<std::string> actions;
        const std::string journal = fileText(m_journal);
        size_t at = 0;
        const std::string key = "\"action\": \"";
        while ((at = journal.find(key, at)) != std::string::npos) {
            at += key.size();
            actions.push_back(journal.substr(at, journal.find('"', at) - at));
            at = journal.find('\n', at);
        }
        return actions;
    }

    // The wanted actions appear in this order from index `from` on (others
    // may come between).
    static bool inOrder(const std::vector<std::string> &actions, size_t from,
                        const std::vector<std::string> &wanted) {
        size_t next = 0;
        for (size_t i = from; i < actions.size() && next < wanted.size(); ++i) {
            if (actions[i] == wanted[next]) {
                ++next;
            }
        }
        return next == wanted.size();
    }

    size_t countOf(const std::string &action) const {
        size_t n = 0;
        for (const std::string &a : serverActions()) {
            n += a == action ? 1 : 0;
        }
        return n;
    }

    // The texts of the activity rows (the column titles are no row).
    static QStringList activityRows(QWidget *window) {
        QStringList rows;
        for (QTableWidget *table : window->findChildren<QTableWidget *>()) {
            for (int row = 0; row < table->rowCount(); ++row) {
                if (auto *label = qobject_cast<QLabel *>(table->cellWidget(row, 0))) {
                    rows << label->text();
                }
            }
        }
        return rows;
    }

    static QString labelText(QWidget *window, const char *name) {
        auto *label = window->findChild<QLabel *>(QLatin1String(name));
        return label != nullptr ? label->text() : QString();
    }

    vanetest::TempDir m_root;
    vanetest::ScopedEnv m_rootEnv{"HALCYRA_ROOT", m_root.path()};
    vanetest::ScopedEnv m_scaleEnv{"HALCYRA_TIME_SCALE", "10"};
    vanetest::TempDir m_work;
    vanetest::TempDir m_userData;
    vanetest::MacSandbox m_sandbox{m_root.path()};
    vanetest::DaemonProcess m_daemon{m_root.path()};
    QProcess m_server;
    QString m_serverPort;
    std::string m_journal;
    std::unique_ptr<ClientManager> m_manager;
    vanegui::MessageCapture m_messages;
    WarningGuard m_warnings;
    QTimer m_watchdog;
    int m_quits = 0;
};

TEST_F(DesktopEndToEndTest, LinkThroughTheWizardThenEditAndLogOutFromTheMenu) {
    vanetest::ProxyDoubleOptions options;
    options.acceptBasic = true;
    options.user = kProxyUser;
    options.password = kProxyPassword;
    vanetest::ProxyDouble proxy(options);
    ASSERT_NE(proxy.port(), 0);
    ASSERT_NO_FATAL_FAILURE(startMac());
    installKext();
    ASSERT_NO_FATAL_FAILURE(startServer());
    ASSERT_NO_FATAL_FAILURE(startDaemon());

    // Not linked, every permission granted: the app opens on the link wizard.
    manager().startApplication();
    Wizard *wizard = manager().wizard();
    ASSERT_TRUE(QTest::qWaitFor([&] { return wizard->isVisible(); }, kPatienceMs));
    EXPECT_FALSE(wizard->onSummaryPage());
    EXPECT_EQ(manager().privilegeWizard(), nullptr);

    // Address, account and password typed in, the proxy set in its dialog.
    ConnectionWidget *page = wizard->connectionPage();
    const QString address = QStringLiteral("localhost:") + m_serverPort;
    type(field(page, "address"), address);
    type(field(page, "username"), QStringLiteral("alice"));
    type(field(page, "password"), QString::fromLatin1(kPassword));
    vanegui::whenShownIf([](QWidget *w) { return isDialogTitled(w, kRowProxyTitle); },
                         [&](QWidget *dialog) {
                             click(childByText<VaneRadioButton>(dialog, kRowManualProxy));
                             type(field(dialog, "proxy_server"), QStringLiteral("127.0.0.1"));
                             type(field(dialog, "proxy_port"), QString::number(proxy.port()));
                             click(childByText<VaneCheckBox>(dialog, kRowProxyAuth));
                             type(field(dialog, "proxy_username"), QString::fromLatin1(kProxyUser));
                             type(field(dialog, "proxy_password"),
                                  QString::fromLatin1(kProxyPassword));
                             picture(dialog, "02-proxy-settings");
                             click(childByText<VaneButton>(dialog, kRowOk));
                         },
                         kPatienceMs);
    click(childByText<VaneButton>(page, kRowProxyButton));
    picture(wizard, "01-link-wizard-connection-page");

    // Connect: the server wants a one-time code, then a confirmation of its
    // task template.
    bool codeAsked = false;
    vanegui::whenShownIf(
        isOtpSheet,
        [&](QWidget *sheet) {
            codeAsked = true;
            picture(wizard, "03-link-wizard-one-time-code");
            answerOtp(sheet);
        },
        kPatienceMs);
    click(wizard->findChild<VaneButton *>(QStringLiteral("primary")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return wizard->onSummaryPage(); }, kPatienceMs));
    EXPECT_TRUE(codeAsked);
    // The server's task template, as the daemon passed it on.
    QStringList summary;
    for (QLabel *label : wizard->summaryWidget()->findChildren<QLabel *>()) {
        summary << label->text();
    }
    EXPECT_TRUE(summary.contains(QStringLiteral("Mac backup"))) << summary.join('|').toStdString();
    EXPECT_TRUE(summary.contains(QStringLiteral("alice"))) << summary.join('|').toStdString();
    picture(wizard, "04-link-wizard-summary");
    click(wizard->findChild<VaneButton *>(QStringLiteral("primary")));

    // Linked: menu state 1, polling, and the link the daemon reports stored
    // (the main window opens only then); it shows status and rows.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            vaneui::ConnectionInfo stored;
            return manager().tray()->state() == SystemTray::Linked && manager().isPolling() &&
                   ServiceStatusManager::getInstance()->getConnectionInfo(stored) >= 0;
        },
        kPatienceMs));
    EXPECT_FALSE(wizard->isVisible());
    ASSERT_NO_FATAL_FAILURE(clickMenuEntry(kRowViewStatus));
    MainWindow *mainWindow = manager().mainWindow();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // The daemon's activity entry of the new link is among the rows.
            return mainWindow->isVisible() &&
                   activityRows(mainWindow).join(' ').contains(QLatin1String(">alice<")) &&
                   labelText(mainWindow, "address_value").contains(QLatin1String("localhost"));
        },
        kPatienceMs))
        << "rows " << activityRows(mainWindow).join('|').toStdString() << ", address "
        << labelText(mainWindow, "address_value").toStdString();
    EXPECT_FALSE(labelText(mainWindow, "status_title").isEmpty());
    EXPECT_TRUE(labelText(mainWindow, "username_value").contains(QLatin1String(">alice<")))
        << labelText(mainWindow, "username_value").toStdString();
    picture(mainWindow, "05-main-window-linked");

    // Edit from the menu, touching nothing: the daemon keeps the proxy
    // password the application never had, so the edit gets through the proxy.
    const size_t infosBefore = countOf("query_server_info");
    const size_t editFrom = serverActions().size();
    const size_t tunnelsBefore = proxy.connections().size();
    bool editShown = false;
    vanegui::whenShownIf([](QWidget *w) { return isDialogTitled(w, kRowEditTitle); },
                         [&](QWidget *dialog) {
                             editShown = true;
                             EXPECT_FALSE(manager().isPolling());
                             picture(dialog, "06-edit-connection");
                             // An error would keep the dialog open: it is closed after a while.
                             QTimer::singleShot(kPatienceMs, dialog, [dialog] {
                                 if (dialog->isVisible()) {
                                     ADD_FAILURE() << "the edit did not finish";
                                     dialog->close();
                                 }
                             });
                             click(childByText<VaneButton>(dialog, kRowOk));
                         },
                         kPatienceMs);
    ASSERT_NO_FATAL_FAILURE(clickMenuEntry(kRowEditConnection));
    EXPECT_TRUE(editShown);
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager().isPolling(); }, kPatienceMs));
    EXPECT_GT(countOf("query_server_info"), infosBefore);
    const auto tunnels = proxy.connections();
    EXPECT_GT(tunnels.size(), tunnelsBefore);
    for (const auto &tunnel : tunnels) {
        EXPECT_TRUE(tunnel.rejection.empty()) << tunnel.rejection;
    }

    // The daemon restarts its session on the changed link, cutting off any
    // request under way: the user logs out once it is back.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return inOrder(serverActions(), editFrom, {"query_server_info", "auth", "get_task"});
        },
        kPatienceMs))
        << fileText(m_journal);
    // Log out: confirm, an administrator of the server, the code it asks for.
    vanegui::whenShownIf(
        isMessageBox,
        [&](QWidget *confirm) {
            vanegui::whenShownIf(
                isAccountDialog,
                [&](QWidget *dialog) {
                    vanegui::whenShownIf(
                        isOtpSheet, [&](QWidget *sheet) { answerOtp(sheet); }, kPatienceMs);
                    type(field(dialog, "username"), QStringLiteral("alice"));
                    type(field(dialog, "password"), QString::fromLatin1(kPassword));
                    click(childByText<VaneButton>(dialog, kRowOk));
                },
                kPatienceMs);
            click(dynamic_cast<QMessageBox *>(confirm)->button(QMessageBox::Ok));
        },
        kPatienceMs);
    ASSERT_NO_FATAL_FAILURE(clickMenuEntry(kRowLogout));

    // Unlinked: the link wizard is back, the menu gone.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return wizard->isVisible() && !wizard->onSummaryPage() &&
                   manager().tray()->state() == SystemTray::NotLinked;
        },
        kPatienceMs));
    EXPECT_FALSE(mainWindow->isVisible());
    EXPECT_EQ(manager().tray()->contextMenu(), nullptr);
    picture(wizard, "07-link-wizard-after-log-out");

    const std::vector<std::string> actions = serverActions();
    std::vector<std::string> userActions;
    for (const std::string &action : actions) {
        if (action == "auth" || action == "confirm_auth" || action == "auth_admin" ||
            action == "unlink_connection") {
            userActions.push_back(action);
        }
    }
    // The token logins of the session may come between; the user's own
    // requests come in this order.
    EXPECT_TRUE(
        inOrder(userActions, 0,
                {"auth", "auth", "confirm_auth", "auth_admin", "auth_admin", "unlink_connection"}))
        << fileText(m_journal);
    EXPECT_EQ(m_quits, 0);

    // Nothing secret stays on the Mac in the application's files.
    const std::string log = fileText(uiLog());
    const std::string settings = fileText(settingsFile());
    EXPECT_FALSE(log.empty());
    EXPECT_NE(settings.find("localhost:" + m_serverPort.toStdString()), std::string::npos)
        << settings;
    for (const std::string &secret : {std::string(kPassword), std::string(kOtp),
                                      std::string(kProxyPassword), std::string("-token-")}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        EXPECT_EQ(settings.find(secret), std::string::npos) << secret;
    }
}

TEST_F(DesktopEndToEndTest, AMacWithoutTheKernelExtensionOpensThePrivilegeWizardOnItsPage) {
    ASSERT_NO_FATAL_FAILURE(startMac());
    // The simulated Mac comes with the driver's bundle installed.
    fs::remove_all(product() + "/HalcyraKextV2.kext");
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    manager().startApplication();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return manager().privilegeWizard() != nullptr &&
                   manager().privilegeWizard()->isVisible();
        },
        kPatienceMs));
    EXPECT_EQ(manager().privilegeWizard()->pages(),
              QList<PrivilegeWizard::PageType>{PrivilegeWizard::KernelExtensionPage});
    EXPECT_FALSE(manager().wizard()->isVisible());
    picture(manager().privilegeWizard(), "08-privilege-wizard-kernel-extension");
}

// The process acts as another user of the Mac while it lives: the daemon
// learns the uid of every connection from the socket.
class ActingAs {
public:
    explicit ActingAs(uid_t uid) { m_ok = ::seteuid(uid) == 0; }
    ~ActingAs() {
        if (m_ok) {
            EXPECT_EQ(::seteuid(0), 0);
        }
    }
    bool ok() const { return m_ok; }

private:
    bool m_ok = false;
};

constexpr uid_t kStandardConsoleUser = 501; // "bo" of the fixture, no administrator here

// The console user who is no administrator is told why each step that
// needs one fails, and nothing moves on as if it had worked.
TEST_F(DesktopEndToEndTest, AStandardUserIsToldThatLinkingNeedsAnAdministrator) {
    ASSERT_NO_FATAL_FAILURE(startMac(false));
    installKext();
    ASSERT_NO_FATAL_FAILURE(startServer());
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    m_warnings.expectWarnings();
    const QString refusal = ErrorHelper::refusedText();
    Wizard *wizard = manager().wizard();
    ConnectionWidget *page = wizard->connectionPage();
    {
        ActingAs standard(kStandardConsoleUser);
        ASSERT_TRUE(standard.ok());
        manager().startApplication();
        ASSERT_TRUE(QTest::qWaitFor([&] { return wizard->isVisible(); }, kPatienceMs));
        type(field(page, "address"), QStringLiteral("localhost:") + m_serverPort);
        type(field(page, "username"), QStringLiteral("alice"));
        type(field(page, "password"), QString::fromLatin1(kPassword));
        click(wizard->findChild<VaneButton *>(QStringLiteral("primary")));
        ASSERT_TRUE(QTest::qWaitFor([&] { return m_warnings.shown().size() == 1; }, kPatienceMs));
        EXPECT_TRUE(m_warnings.shown()[0].contains(refusal)) << m_warnings.shown()[0].toStdString();
        QTest::qWait(300);
        EXPECT_TRUE(wizard->isVisible());
        EXPECT_FALSE(wizard->onSummaryPage());
        EXPECT_EQ(manager().tray()->state(), SystemTray::NotLinked);
        EXPECT_EQ(field(page, "address")->text(), QStringLiteral("localhost:") + m_serverPort);

        // The secure-token step: the dialog stays for another account.
        bool stayed = false;
        vanegui::whenShownIf(
            [](QWidget *w) {
                auto *d = dynamic_cast<UserInputDialog *>(w);
                return d != nullptr &&
                       dynamic_cast<SecureTokenAskWidget *>(d->getInputWidget()) != nullptr;
            },
            [&](QWidget *dialog) {
                type(field(dialog, "account"), QStringLiteral("bo"));
                type(field(dialog, "password"), QStringLiteral("Bo-pw-1"));
                click(childByText<VaneButton>(dialog, kRowOk));
                ASSERT_TRUE(
                    QTest::qWaitFor([&] { return m_warnings.shown().size() == 2; }, kPatienceMs));
                QTest::qWait(300);
                stayed = dialog->isVisible();
                static_cast<QDialog *>(dialog)->reject();
            },
            kPatienceMs);
        manager().slotCreateSecureToken(false);
        EXPECT_TRUE(stayed);
        ASSERT_EQ(m_warnings.shown().size(), 2);
        EXPECT_TRUE(m_warnings.shown()[1].contains(refusal));
    }
    EXPECT_EQ(countOf("auth"), 0u) << "nothing reached the server";
    // (Pictures are written as root.)
    picture(wizard, "09-link-wizard-after-refusal");

    // Root gets as far as the summary; the standard user can neither change
    // the type nor confirm it.
    vanegui::whenShownIf(
        isOtpSheet, [&](QWidget *sheet) { answerOtp(sheet); }, kPatienceMs);
    click(wizard->findChild<VaneButton *>(QStringLiteral("primary")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return wizard->onSummaryPage(); }, kPatienceMs));
    {
        ActingAs standard(kStandardConsoleUser);
        ASSERT_TRUE(standard.ok());
        bool chooserShown = false;
        vanegui::whenShownIf(
            [](QWidget *w) {
                auto *d = dynamic_cast<UserInputDialog *>(w);
                return d != nullptr && d->windowTitle() == text(122);
            },
            [&](QWidget *dialog) {
                chooserShown = true;
                static_cast<QDialog *>(dialog)->reject();
            },
            kPatienceMs);
        bool accountStayed = false;
        vanegui::whenShownIf(
            isAccountDialog,
            [&](QWidget *dialog) {
                type(field(dialog, "username"), QStringLiteral("alice"));
                type(field(dialog, "password"), QString::fromLatin1(kPassword));
                click(childByText<VaneButton>(dialog, kRowOk));
                ASSERT_TRUE(
                    QTest::qWaitFor([&] { return m_warnings.shown().size() == 3; }, kPatienceMs));
                QTest::qWait(300);
                accountStayed = dialog->isVisible();
                static_cast<QDialog *>(dialog)->reject();
            },
            kPatienceMs);
        QTest::mouseClick(wizard->summaryWidget()->row(SummaryWidget::BackupTypeRow)->value(),
                          Qt::LeftButton);
        ASSERT_EQ(m_warnings.shown().size(), 3);
        EXPECT_TRUE(m_warnings.shown()[2].contains(refusal));
        EXPECT_TRUE(accountStayed);
        EXPECT_FALSE(chooserShown) << "no type change without the administrator check";

        click(wizard->findChild<VaneButton *>(QStringLiteral("primary")));
        ASSERT_TRUE(QTest::qWaitFor([&] { return m_warnings.shown().size() == 4; }, kPatienceMs));
        EXPECT_TRUE(m_warnings.shown()[3].contains(refusal));
        QTest::qWait(300);
        EXPECT_TRUE(wizard->isVisible());
        EXPECT_TRUE(wizard->onSummaryPage());
        EXPECT_EQ(manager().tray()->state(), SystemTray::NotLinked);
        EXPECT_FALSE(manager().isPolling());
    }
    EXPECT_EQ(countOf("auth_admin"), 0u);
    EXPECT_EQ(countOf("confirm_auth"), 0u);
    EXPECT_EQ(m_quits, 0);
}

// The zip's entry names, read back through libarchive; with the bytes of one.
std::vector<std::string> zipEntries(const std::string &path, const std::string &wanted,
                                    std::string &wantedBytes) {
    std::vector<std::string> names;
    struct archive *a = archive_read_new();
    archive_read_support_format_zip(a);
    if (archive_read_open_filename(a, path.c_str(), 65536) != ARCHIVE_OK) {
        ADD_FAILURE() << "cannot read " << path;
        archive_read_free(a);
        return names;
    }
    struct archive_entry *entry = nullptr;
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
        names.emplace_back(archive_entry_pathname(entry));
        char block[8192];
        la_ssize_t n = 0;
        while ((n = archive_read_data(a, block, sizeof block)) > 0) {
            if (names.back() == wanted) {
                wantedBytes.append(block, static_cast<size_t>(n));
            }
        }
    }
    archive_read_free(a);
    return names;
}

// The console user who is no administrator exports the daemon's logs and
// databases too, without ever reading the daemon's own files: the daemon
// hands over copies with the secrets blanked, in a folder of the user's.
TEST_F(DesktopEndToEndTest, AStandardUsersLogExportCarriesTheDaemonsLogsAndCleanedDatabases) {
    ASSERT_NO_FATAL_FAILURE(startMac(false));
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    const std::string data = product() + "/data";
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return fs::exists(data + "/system-db.sqlite") && fs::exists(data + "/log-db.sqlite");
        },
        kPatienceMs));
    // A row of the test's own: the copy is of this database.
    {
        const std::string sql = "sqlite3 '" + data +
                                "/system-db.sqlite' \"CREATE TABLE IF NOT EXISTS probe(v); "
                                "INSERT INTO probe VALUES('visible-row'); "
                                "INSERT OR REPLACE INTO system_table(key, value) "
                                "VALUES('probe_token', 'Secret-Token-4471');\"";
        ASSERT_EQ(std::system(sql.c_str()), 0);
    }
    const auto daemonMode = fs::status(data + "/system-db.sqlite").permissions();
    EXPECT_EQ(daemonMode & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);

    // The user's home, with the Downloads folder the zip goes to.
    vanetest::TempDir home;
    fs::create_directories(home.path() + "/Downloads");
    for (const std::string &folder : {home.path(), home.path() + "/Downloads"}) {
        ASSERT_EQ(::chown(folder.c_str(), kStandardConsoleUser, static_cast<gid_t>(-1)), 0);
    }
    vanetest::ScopedEnv homeEnv("HOME", home.path());
    vanetest::ScopedEnv noXdg("XDG_CONFIG_HOME", home.path() + "/.config");

    QString zip;
    {
        ActingAs standard(kStandardConsoleUser);
        ASSERT_TRUE(standard.ok());
        ASSERT_NE(::faccessat(AT_FDCWD, (data + "/system-db.sqlite").c_str(), R_OK, AT_EACCESS), 0)
            << "the daemon's database is root's alone";
        ExportLogWindow window(nullptr);
        window.slotExportBtnClicked();
        zip = window.lastZipPath();
    }
    ASSERT_FALSE(zip.isEmpty());
    std::string database;
    const std::vector<std::string> names =
        zipEntries(zip.toStdString(), "system-db.sqlite", database);
    std::string listing;
    for (const std::string &name : names) {
        listing += name + " ";
    }
    const auto has = [&](const std::string &name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    EXPECT_TRUE(has("log/")) << "the folder entry: " << listing;
    EXPECT_TRUE(has("system-db.sqlite")) << listing;
    EXPECT_TRUE(has("log-db.sqlite")) << listing;
    EXPECT_TRUE(
        std::any_of(names.begin(), names.end(),
                    [](const std::string &n) { return n.size() > 4 && n.rfind("log/", 0) == 0; }))
        << "the daemon's log files: " << listing;
    EXPECT_TRUE(has("system_profiler")) << listing;
    // The Mac's tools answer a standard user as macOS does: the system
    // information is the simulated Mac's, not an empty file.
    std::string software;
    zipEntries(zip.toStdString(), "system_profiler", software);
    EXPECT_NE(software.find("System Version: macOS "), std::string::npos) << software;
    std::string volume;
    zipEntries(zip.toStdString(), "cache_volume_use_size", volume);
    EXPECT_EQ(volume.rfind("Filesystem        Size    Used   Avail", 0), 0u) << volume;
    EXPECT_NE(database.find("visible-row"), std::string::npos) << "a copy of the database";
    EXPECT_EQ(database.find("Secret-Token-4471"), std::string::npos) << "secrets are blanked";
    // Nothing of the daemon's copies stays behind.
    for (const auto &entry : fs::directory_iterator(host("/tmp"))) {
        EXPECT_EQ(entry.path().filename().string().rfind("nvq_export_", 0), std::string::npos)
            << entry.path();
    }
    EXPECT_EQ(fs::status(data + "/system-db.sqlite").permissions(), daemonMode);
}

} // namespace
