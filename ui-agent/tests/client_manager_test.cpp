/*
 * Drives the client manager through startup, the update dialog, the permission decision, linking,
 * the status poll, failure counting, help fetching and activation, all against the daemon double,
 * and checks windows, tray state, stored connection info and the requests the double recorded.
 * Small builders shape daemon replies and status contents, and two helpers read the main window's
 * rows and the tray menu. Each test scripts replies for an action before the call that asks, one
 * scripted reply per request, then waits through the event loop with waitFor or waitForRequestsOf,
 * because answers arrive queued. Ending the application shows only as m_quits, which the fixture's
 * quit handler counts.
 */
#include "ui-agent/client-manager/client_manager.h"

#include "testing/support/gui/loopback_http_server.h"
#include "ui-agent/common/global_connecter.h"
#include "ui-agent/common/link_settings_file.h"
#include "ui-agent/main-window/main_window.h"
#include "ui-agent/privilege-wizard/privilege_wizard.h"
#include "ui-agent/tests/client_manager_fixture.h"
#include "ui-agent/tray/system_tray.h"
#include "ui-agent/update-status/update_status_dialog.h"
#include "ui-agent/wizard/connection_widget.h"
#include "ui-agent/wizard/wizard.h"
#include "widgets/help_window.h"

#include <QAbstractButton>
#include <QAction>
#include <QElapsedTimer>
#include <QMenu>
#include <QSignalSpy>
#include <QTableWidget>

namespace vaneuitest {
namespace {

using vanetest::DaemonDouble;

// The four m1_* flags all take armFlags, so one bool sets every Apple-silicon check at once, while
// fda and kext set the full-disk-access and kernel-extension statuses; test_permission is echoed
// as true, and callers that want it false overwrite it.
PObject deviceReply(const char *arch, bool fda, bool kext, bool armFlags) {
    PObject reply;
    reply["test_permission"] = true;
    PObject &device = reply["device"];
    device["arch"] = arch;
    device["os"] = 12;
    device["fda_status"] = fda;
    device["kext_status"] = kext;
    device["m1_secure_token"] = armFlags;
    device["m1_boot_security"] = armFlags;
    device["m1_file_vault"] = armFlags;
    device["m1_admin_user"] = armFlags;
    return reply;
}

// Explicitly set to the map type with no keys: as a reply it carries no link, no device and no
// update word; as status content it has no "logs" key at all, unlike statusContent({}), which has
// an empty array.
PObject emptyMap() {
    PObject value;
    value = PObject::map_type();
    return value;
}

// A reply carrying only update_status; in the tests below "updating" keeps the manager asking
// every second, and "update_error" stops the asking and shows the OK that ends the application.
PObject updateReply(const char *word) {
    PObject reply;
    reply["update_status"] = word;
    return reply;
}

// Sums the rows of every table in the main window and takes one off for the title row, so a window
// holding one table of 3 rows gives 2 events, and an emptied one gives 0.
int eventRows(MainWindow *window) {
    int rows = 0;
    for (QTableWidget *table : window->findChildren<QTableWidget *>()) {
        rows += table->rowCount();
    }
    return rows - 1; // the title row
}

// The id also offsets the time, so entries differ in both: id 5 gives time 1700000005; type and
// event text are the same for every entry.
PObject logEntry(unsigned long long id) {
    PObject entry;
    entry["id"] = id;
    entry["time"] = 1700000000ULL + id;
    entry["type"] = 1001;
    entry["event"] = "{\"task_name\":\"Mac backup\"}";
    return entry;
}

// Entries keep the order given, which the "out of order" step below relies on; an empty list still
// yields a "logs" key holding an empty array.
PObject statusContent(std::initializer_list<unsigned long long> ids) {
    PObject content;
    content["logs"] = PObject::array_type();
    for (unsigned long long id : ids) {
        content["logs"].asArray().push_back(logEntry(id));
    }
    return content;
}

// Looks for the menu action whose text is string 3 of the table; contextMenu() must not be null,
// so this is only called while linked (an unlinked tray has no menu). With no match it records a
// failure and returns false.
bool editEntryEnabled(SystemTray *tray) {
    for (QAction *action : tray->contextMenu()->actions()) {
        if (action->text() == StrTable::LoadStr(3)) {
            return action->isEnabled();
        }
    }
    ADD_FAILURE() << "no edit entry in the menu";
    return false;
}

// USER is set so the request's login_user reads "tester", and the client-manager component is
// lowered to INFO so the start line is logged. The check of at least 950 ms allows 50 ms of timer
// slack on the one-second delay before the first question.
TEST_F(ClientManagerTest, StartsWithTheIconAndAsksTheDaemonOneSecondLaterWithThePermissionTest) {
    vanetest::ScopedEnv user{"USER", "tester"};
    Logger::SetCompLevel("DEFAULT", AppLogger::kClientManagerComponent, Logger::LEVEL_INFO);
    QElapsedTimer clock;
    clock.start();
    manager().startApplication();
    ASSERT_NE(manager().tray(), nullptr);
    EXPECT_TRUE(manager().tray()->isVisible());
    ASSERT_TRUE(waitForRequestsOf(1, "get_connection_info"));
    EXPECT_GE(clock.elapsed(), 950);
    const PObject request = requestsOf("get_connection_info").front();
    EXPECT_TRUE(request["test_permission"].asBool());
    EXPECT_EQ(request["login_user"].asString(), "tester");
    EXPECT_NE(logText().find("[INFO] client-manager"), std::string::npos) << logText();
    EXPECT_NE(logText().find("Application start"), std::string::npos);
}

// Two "updating" replies then a normal one: the second and third requests must come at least 950
// and 1900 ms after the first call, one second apart with slack, and every one carries the
// permission test.
TEST_F(ClientManagerTest, UpdatingKeepsTheDialogWithoutOkAndAsksEverySecondUntilANormalReply) {
    m_daemon.script("get_connection_info", DaemonDouble::Reply::of(updateReply("updating")));
    m_daemon.script("get_connection_info", DaemonDouble::Reply::of(updateReply("updating")));
    m_daemon.script("get_connection_info", DaemonDouble::Reply::of(emptyMap()));
    QElapsedTimer clock;
    clock.start();
    manager().slotGetConnectionInfo();
    ASSERT_TRUE(waitFor([&] { return manager().updateDialog() != nullptr; }));
    UpdateStatusDialog *dialog = manager().updateDialog();
    EXPECT_TRUE(dialog->isVisible());
    // The first button found in the dialog is its OK, hidden while updating, whereas the minimize
    // hint stays on.
    EXPECT_EQ(dialog->findChild<QAbstractButton *>()->isVisible(), false);
    EXPECT_TRUE(dialog->windowFlags() & Qt::WindowMinimizeButtonHint);
    ASSERT_TRUE(waitForRequestsOf(2, "get_connection_info", "", 3000));
    EXPECT_GE(clock.elapsed(), 950);
    ASSERT_TRUE(waitForRequestsOf(3, "get_connection_info", "", 3000));
    EXPECT_GE(clock.elapsed(), 1900);
    for (const PObject &asked : requestsOf("get_connection_info")) {
        EXPECT_TRUE(asked["test_permission"].asBool());
    }
    // The normal reply: the dialog goes, the decision follows (not linked,
    // nothing missing: the link wizard).
    ASSERT_TRUE(waitFor([&] { return !dialog->isVisible() && manager().wizard()->isVisible(); }));
    // Waiting 1300 ms is longer than one more one-second interval, so a fourth request would
    // already have been recorded.
    QTest::qWait(1300);
    EXPECT_EQ(requestsOf("get_connection_info").size(), 3u) << "asked again after the normal reply";
    EXPECT_EQ(m_quits, 0);
}

TEST_F(ClientManagerTest, UpdateErrorShowsOkWhichEndsTheApplication) {
    m_daemon.script("get_connection_info", DaemonDouble::Reply::of(updateReply("update_error")));
    manager().slotGetConnectionInfo();
    ASSERT_TRUE(waitFor([&] {
        return manager().updateDialog() != nullptr && manager().updateDialog()->isVisible();
    }));
    UpdateStatusDialog *dialog = manager().updateDialog();
    // Unlike the updating case, the failed upgrade offers no minimize button and shows OK; the
    // quit is counted only by the click, and synchronously.
    EXPECT_FALSE(dialog->windowFlags() & Qt::WindowMinimizeButtonHint);
    QAbstractButton *ok = dialog->findChild<QAbstractButton *>();
    ASSERT_NE(ok, nullptr);
    EXPECT_TRUE(ok->isVisible());
    QTest::qWait(1300);
    EXPECT_EQ(requestsOf("get_connection_info").size(), 1u)
        << "a failed upgrade is not asked again";
    EXPECT_EQ(m_quits, 0);
    ok->click();
    EXPECT_EQ(m_quits, 1);
}

// The application starts first so the tray exists to report Linked; the spy is made after the
// start, so only the message caused by the linked reply is counted.
TEST_F(ClientManagerTest, ALinkedMacGetsTheMenuTheRunningMessageAndThePoll) {
    manager().startApplication();
    QSignalSpy messages(GlobalConnecter::getInstance(), &GlobalConnecter::sigShowMessage);
    PObject reply = linkedReply();
    reply["proxy"]["use_proxy"] = true;
    reply["proxy"]["proxy_ip"] = "10.0.0.9";
    reply["proxy"]["proxy_port"] = 3128;
    reply["proxy"]["has_proxy_password"] = true;
    // Permissions are not looked at once linked.
    reply["test_permission"] = true;
    // Every device flag is missing here, yet no privilege wizard appears, because a linked reply
    // skips the permission decision.
    reply["device"] = deviceReply("x86_64", false, false, false)["device"];
    m_daemon.script("get_connection_info", DaemonDouble::Reply::of(reply));
    manager().slotGetConnectionInfo();
    ASSERT_TRUE(waitFor([&] { return manager().isPolling(); }));
    EXPECT_EQ(manager().tray()->state(), SystemTray::Linked);
    // While linked, closing the last window does not quit; after an unlink it is set back to true,
    // as the login-needed test checks.
    EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
    ASSERT_EQ(messages.count(), 1);
    EXPECT_EQ(messages[0][0].toString(), "");
    EXPECT_EQ(messages[0][1].toString(), "Norvane Halcyra Agent is running.");
    EXPECT_EQ(manager().privilegeWizard(), nullptr);
    EXPECT_FALSE(manager().wizard()->isVisible());

    vaneui::ConnectionInfo stored;
    // getConnectionInfo returns 0 when connection info is stored, and -1 once it has been cleared.
    ASSERT_EQ(ServiceStatusManager::getInstance()->getConnectionInfo(stored), 0);
    EXPECT_EQ(stored.address, "10.0.0.5");
    EXPECT_EQ(stored.username, "alice");
    EXPECT_EQ(stored.port, 5510);
    EXPECT_TRUE(stored.proxy.use_proxy);
    EXPECT_EQ(stored.proxy.proxy_port, 3128);
    EXPECT_TRUE(stored.proxy.has_proxy_password);
    ASSERT_TRUE(waitForRequestsOf(1, "get_status", "", 3000));
}

// All cases share one manager; the link wizard is hidden before each ask so the visibility wait
// sees this case's show, and the request count taken beforehand proves this case's question was
// sent. The privilege wizard is hidden at the end of each case for the same reason.
TEST_F(ClientManagerTest, PermissionDecisionPicksThePrivilegeWizardPagesOrTheLinkWizard) {
    struct Case {
        const char *name;
        PObject reply;
        QList<PrivilegeWizard::PageType> pages; // empty: the link wizard
    };
    PObject untested = deviceReply("x86_64", false, false, false);
    untested["test_permission"] = false;
    const Case cases[] = {
        // Apple-silicon flags are not looked at on Intel.
        {"intel without full disk access",
         deviceReply("x86_64", false, true, false),
         {PrivilegeWizard::FullDiskAccessPage}},
        {"intel, nothing missing", deviceReply("x86_64", true, true, false), {}},
        {"arm, everything missing",
         deviceReply("arm", false, false, false),
         {PrivilegeWizard::FullDiskAccessPage, PrivilegeWizard::SecureLevelPage,
          PrivilegeWizard::KernelExtensionPage, PrivilegeWizard::SecureTokenPage}},
        {"no permission test echoed", untested, {}},
        {"neither link nor device", emptyMap(), {}},
    };
    // With everything missing on arm the pages come in the order full disk access, secure level,
    // kernel extension, secure token, and the wizard opens on the first; on Intel only full disk
    // access is checked.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_daemon.script("get_connection_info", DaemonDouble::Reply::of(c.reply));
        const size_t before = requestsOf("get_connection_info").size();
        manager().wizard()->hide();
        manager().slotGetConnectionInfo();
        ASSERT_TRUE(waitForRequestsOf(before + 1, "get_connection_info"));
        if (c.pages.isEmpty()) {
            ASSERT_TRUE(waitFor([&] { return manager().wizard()->isVisible(); }));
            continue;
        }
        ASSERT_TRUE(waitFor([&] {
            return manager().privilegeWizard() != nullptr &&
                   manager().privilegeWizard()->isVisible();
        }));
        PrivilegeWizard *privilege = manager().privilegeWizard();
        EXPECT_EQ(privilege->pages(), c.pages);
        EXPECT_EQ(privilege->currentPageType(), c.pages.front());
        EXPECT_FALSE(manager().wizard()->isVisible());
        privilege->hide();
    }
    // No case linked, so quit-on-last-window stays at its default.
    EXPECT_TRUE(QApplication::quitOnLastWindowClosed());
}

// writeConnectionInfo fills the settings file the wizard reads: address and username come back
// verbatim, backslash included, while the password stays empty.
TEST_F(ClientManagerTest, TheLinkWizardIsPrefilledFromTheSettingsFile) {
    vaneui::ConnectionInfo last;
    last.address = QStringLiteral("backup.example.test");
    last.username = QStringLiteral("CORP\\alice");
    writeConnectionInfo(last);
    m_daemon.script("get_connection_info",
                    DaemonDouble::Reply::of(deviceReply("x86_64", true, true, false)));
    manager().slotGetConnectionInfo();
    ASSERT_TRUE(waitFor([&] { return manager().wizard()->isVisible(); }));
    const vaneui::ConnectionInfo shown = *manager().wizard()->connectionPage()->getConnectionInfo();
    EXPECT_EQ(shown.address, "backup.example.test");
    EXPECT_EQ(shown.username, "CORP\\alice");
    EXPECT_EQ(shown.password, "");
}

// The first reply needs only the full-disk-access page, so one goNextPage closes the wizard and
// sends the second question, which carries neither the permission test nor login_user; its answer
// still reports the permission missing, yet the link wizard follows and the same privilege wizard
// object remains.
TEST_F(ClientManagerTest, AfterThePrivilegeWizardTheLinkWizardFollowsWithoutATest) {
    m_daemon.script("get_connection_info",
                    DaemonDouble::Reply::of(deviceReply("x86_64", false, true, false)));
    // The daemon still reports the permission missing: no longer asked.
    PObject after = deviceReply("x86_64", false, true, false);
    after["test_permission"] = false;
    m_daemon.script("get_connection_info", DaemonDouble::Reply::of(after));
    manager().slotGetConnectionInfo();
    ASSERT_TRUE(waitFor([&] { return manager().privilegeWizard() != nullptr; }));
    PrivilegeWizard *privilege = manager().privilegeWizard();
    privilege->goNextPage();
    EXPECT_FALSE(privilege->isVisible());
    ASSERT_TRUE(waitForRequestsOf(2, "get_connection_info"));
    const PObject second = requestsOf("get_connection_info")[1];
    EXPECT_FALSE(second["test_permission"].asBool());
    EXPECT_FALSE(second.hasMember("login_user"));
    ASSERT_TRUE(waitFor([&] { return manager().wizard()->isVisible(); }));
    EXPECT_EQ(manager().privilegeWizard(), privilege) << "no second privilege wizard";
}

// Two logs and a typed address are put in place first so the test can see them all cleared by the
// login-needed status.
TEST_F(ClientManagerTest, LoginNeededUnlinksEmptiesTheMainWindowAndShowsTheWizard) {
    manager().startApplication();
    link();
    MainWindow *window = manager().mainWindow();
    manager().showMainWindow();
    ASSERT_TRUE(window->isVisible());
    manager().slotHandleStatusChange(0x2000, 0x2000, statusContent({1, 2}));
    ASSERT_EQ(eventRows(window), 2);
    vaneui::ConnectionInfo typed;
    typed.address = QStringLiteral("left.over.test");
    manager().wizard()->connectionPage()->setConnectionInfo(typed);

    // The icon's first question is out (its answer may still be on the way).
    ASSERT_TRUE(waitForRequestsOf(2, "get_connection_info"));
    // The next poll reports status 0x1000; the 4 s wait leaves room for the poll interval.
    // Afterwards polling stops, the window is hidden and emptied, the tray loses its menu, stored
    // info and the last log id are cleared, and the typed address is gone.
    vanetest::DaemonDouble::StatusScript loginNeeded;
    loginNeeded.status = 0x1000;
    loginNeeded.newLogsPerPoll = 0;
    m_daemon.setStatusScript(loginNeeded);
    ASSERT_TRUE(waitFor([&] { return manager().wizard()->isVisible(); }, 4000));
    EXPECT_FALSE(manager().isPolling());
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(eventRows(window), 0);
    EXPECT_EQ(manager().tray()->state(), SystemTray::NotLinked);
    EXPECT_EQ(manager().tray()->contextMenu(), nullptr);
    EXPECT_TRUE(QApplication::quitOnLastWindowClosed());
    vaneui::ConnectionInfo stored;
    EXPECT_EQ(ServiceStatusManager::getInstance()->getConnectionInfo(stored), -1);
    EXPECT_EQ(ServiceStatusManager::getInstance()->getCurrentLogId(), 0);
    EXPECT_EQ(manager().wizard()->connectionPage()->getConnectionInfo()->address, "");
    // Without a link, activation has nothing to show.
    manager().showMainWindow();
    EXPECT_FALSE(window->isVisible());
}

// What the daemon said last wins: "linked", asked before a login was needed
// and answered after, does not link again.
TEST_F(ClientManagerTest, ALateLinkedAnswerDoesNotOverturnALoginNeeded) {
    // The 400 passed with the reply holds the answer back, so the status change below lands while
    // the question is still unanswered.
    m_daemon.script("get_connection_info", vanetest::DaemonDouble::Reply::of(linkedReply(), 400));
    // Connected after the manager: it runs once the manager has the answer.
    manager();
    int answers = 0;
    // The counter object is the connection's context, so the lambda is disconnected when the
    // test's locals end.
    QObject counter;
    QObject::connect(GlobalConnecter::getInstance(), &GlobalConnecter::sigQueryServiceDone,
                     &counter, [&](const QObject *, PObject reply) {
                         answers += reply["action"].asString() == "get_connection_info" ? 1 : 0;
                     });
    manager().slotGetConnectionInfo();
    ASSERT_TRUE(waitForRequestsOf(1, "get_connection_info"));
    // Applied directly, before any answer: the wizard is shown at once, and the late "linked"
    // answer must leave it so.
    manager().slotHandleStatusChange(0x2000, 0x1000, PObject());
    ASSERT_TRUE(manager().wizard()->isVisible());
    ASSERT_TRUE(waitFor([&] { return answers == 1; }));
    EXPECT_FALSE(manager().isPolling());
    EXPECT_TRUE(manager().wizard()->isVisible());
    vaneui::ConnectionInfo stored;
    EXPECT_EQ(ServiceStatusManager::getInstance()->getConnectionInfo(stored), -1);

    // Asked after it, "linked" is the daemon's last word.
    m_daemon.script("get_connection_info", vanetest::DaemonDouble::Reply::of(linkedReply()));
    // This question is sent after the login-needed status, so its "linked" answer does link and
    // polling starts.
    manager().slotGetConnectionInfo();
    EXPECT_TRUE(waitFor([&] { return manager().isPolling(); }));
}

TEST_F(ClientManagerTest, NewLogRowsAreInsertedOnceAndTheLastIdAdvances) {
    manager().startApplication();
    MainWindow *window = manager().mainWindow();
    ServiceStatusManager *store = ServiceStatusManager::getInstance();
    struct Step {
        const char *name;
        PObject content;
        int rows;
        int lastId;
    };
    // Steps share one window and store, so rows and the last id accumulate: {5,3,4} inserts 3 rows
    // and the last id becomes 5; {4,5} only repeats; {6,5} inserts only 6, giving 4 rows and id 6;
    // missing or empty logs change nothing.
    const Step steps[] = {
        {"out of order", statusContent({5, 3, 4}), 3, 5},
        {"repeats only", statusContent({4, 5}), 3, 5},
        {"one new among repeats", statusContent({6, 5}), 4, 6},
        {"no logs", emptyMap(), 4, 6},
        {"empty logs", statusContent({}), 4, 6},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        manager().slotHandleStatusChange(0x2000, 0x2000, step.content);
        EXPECT_EQ(eventRows(window), step.rows);
        EXPECT_EQ(store->getCurrentLogId(), step.lastId);
    }
}

TEST_F(ClientManagerTest, ThirtyFailuresWhilePollingAreRiddenOutTheThirtyFirstEndsTheApplication) {
    manager().startApplication();
    link();
    GlobalConnecter *hub = GlobalConnecter::getInstance();
    // The failures are emitted synchronously, so the count is exact right after the loop, and the
    // edit entry is already disabled.
    for (int i = 0; i < 30; ++i) {
        emit hub->sigQueryServiceFailed();
    }
    EXPECT_EQ(manager().failureCount(), 30);
    EXPECT_EQ(m_quits, 0);
    EXPECT_FALSE(editEntryEnabled(manager().tray()));

    QString warning;
    // Registered before the thirty-first failure so the warning box is answered and closed as it
    // appears, and its text is kept for the check.
    vanegui::whenShownIf(isMessageBox, [&](QWidget *w) {
        auto *box = dynamic_cast<QMessageBox *>(w);
        warning = box->text();
        box->button(QMessageBox::Ok)->click();
    });
    emit hub->sigQueryServiceFailed();
    EXPECT_EQ(warning, StrTable::LoadStr(156));
    EXPECT_EQ(m_quits, 1);
    // Disconnected: later failures show nothing more.
    emit hub->sigQueryServiceFailed();
    EXPECT_EQ(m_quits, 1);
}

TEST_F(ClientManagerTest, AStatusReportResetsTheFailuresAndEnablesTheMenuAgain) {
    manager().startApplication();
    link();
    // The running poll's next successful report, within 3 s, brings the count back to 0 and
    // enables the edit entry again.
    for (int i = 0; i < 5; ++i) {
        emit GlobalConnecter::getInstance()->sigQueryServiceFailed();
    }
    EXPECT_FALSE(editEntryEnabled(manager().tray()));
    ASSERT_TRUE(waitFor([&] { return manager().failureCount() == 0; }, 3000));
    EXPECT_TRUE(editEntryEnabled(manager().tray()));
}

TEST_F(ClientManagerTest, WithoutAPollTheFirstFailureEndsTheApplication) {
    // With the daemon stopped the first question fails; not polling, that single failure shows the
    // warning and counts one quit.
    m_daemon.stop();
    QString warning;
    vanegui::whenShownIf(isMessageBox, [&](QWidget *w) {
        auto *box = dynamic_cast<QMessageBox *>(w);
        warning = box->text();
        box->button(QMessageBox::Ok)->click();
    });
    manager().slotGetConnectionInfo();
    ASSERT_TRUE(waitFor([&] { return m_quits == 1; }));
    EXPECT_EQ(warning, StrTable::LoadStr(156));
}

// Help that could not be fetched is fetched again each time the user asks
// for it, also while its window is still open, as its notice promises.
TEST_F(ClientManagerTest, HelpAskedForAfterAFailedFetchFetchesAgainEvenWhileOpen) {
    vanegui::LoopbackHttpServer help;
    vanegui::LoopbackHttpServer::Page silent;
    // The knowledge-base path serves a silent page, and the reply timeout of 1000 ms makes each
    // fetch fail after a second.
    silent.silent = true;
    help.setPage(QStringLiteral("/cgi/knowledgebase/"), silent);
    BrowserSettings::setHelpServiceAddress(help.origin());
    BrowserSettings::setReplyTimeoutMs(1000);
    // Creating the manager creates the help window, which fetches at once, so the first count of 1
    // comes without any ask.
    manager();
    HelpWindow *window = nullptr;
    // The help window is found among the top-level widgets; if several matched, the last would be
    // kept.
    for (QWidget *top : QApplication::topLevelWidgets()) {
        if (auto *found = qobject_cast<HelpWindow *>(top)) {
            window = found;
        }
    }
    ASSERT_NE(window, nullptr);
    const auto asked = [&] { return help.countOf(QStringLiteral("/cgi/knowledgebase/")); };
    ASSERT_TRUE(waitFor([&] { return asked() == 1 && !window->isQuerying(); }));
    // Each wait also requires the fetch to have ended, so the next show starts a new fetch; the
    // window stays visible between asks, which proves the fetch repeats while it is open.
    for (int times : {2, 3}) {
        SCOPED_TRACE(times);
        emit GlobalConnecter::getInstance()->sigShowHelpWindow();
        EXPECT_TRUE(window->isVisible());
        ASSERT_TRUE(waitFor([&] { return asked() == times && !window->isQuerying(); }));
    }
    window->hide();
}

TEST_F(ClientManagerTest, ActivationShowsTheMainWindowOnlyWhenLinkedAndNothingElseIsShown) {
    MainWindow *window = manager().mainWindow();
    // Filter calls below pass these events directly instead of changing the real application
    // state; a false return lets the event go on.
    QApplicationStateChangeEvent active(Qt::ApplicationActive);
    QApplicationStateChangeEvent inactive(Qt::ApplicationInactive);

    // Before linking, neither activation nor the "open" message shows the main window.
    EXPECT_FALSE(manager().eventFilter(qApp, &active));
    EXPECT_FALSE(window->isVisible()) << "not linked";
    manager().slotMessageReceived(QStringLiteral("open"));
    EXPECT_FALSE(window->isVisible()) << "not linked";

    link();
    manager().eventFilter(qApp, &inactive);
    EXPECT_FALSE(window->isVisible());
    // Once linked, activation still shows nothing while the wizard is visible; the "close" message
    // shows nothing either, and only activation with no other window shown brings the main window
    // up.
    manager().wizard()->show();
    manager().eventFilter(qApp, &active);
    EXPECT_FALSE(window->isVisible()) << "another window is shown";
    manager().wizard()->hide();
    manager().slotMessageReceived(QStringLiteral("close"));
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(manager().eventFilter(qApp, &active));
    EXPECT_TRUE(window->isVisible());
}

} // namespace
} // namespace vaneuitest
