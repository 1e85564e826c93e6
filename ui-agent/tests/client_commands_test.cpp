// The user's commands as the client manager carries them to the daemon
// double: one scenario per command, answered the way the user would.

#include "ui-agent/client-manager/client_manager.h"

#include "ui-agent/common/error_helper.h"
#include "ui-agent/common/link_settings_file.h"
#include "ui-agent/common/quen_message_sheet.h"
#include "ui-agent/input-dialog/input_account_widget.h"
#include "ui-agent/input-dialog/secure_token_ask_widget.h"
#include "ui-agent/input-dialog/user_input_dialog.h"
#include "ui-agent/main-window/main_window.h"
#include "ui-agent/privilege-wizard/privilege_wizard.h"
#include "ui-agent/tests/client_manager_fixture.h"
#include "ui-agent/tests/input_form_fixture.h"
#include "ui-agent/tray/system_tray.h"
#include "ui-agent/wizard/connection_widget.h"
#include "ui-agent/wizard/wizard.h"
#include "widgets/vane_input_sheet.h"
#include "widgets/vane_message_sheet.h"

#include <QDesktopServices>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTimer>

namespace vaneuitest {
namespace {

using inputform::cancelOf;
using inputform::field;
using inputform::okOf;
using vanetest::DaemonDouble;

// A map holding one key, used for replies such as {"url": ...}.
PObject content(const char *key, const PObject &value) {
    PObject map;
    map[key] = value;
    return map;
}

// The shape of a failure reply: {"error": {"code": code}}.
PObject errorReply(int code) {
    PObject reply;
    reply["error"]["code"] = code;
    return reply;
}

// A "redirect" answer: the login state's status and content.
PObject redirectReply(int status, const PObject &inner) {
    PObject reply;
    reply["status"] = status;
    reply["content"] = inner;
    return reply;
}

// Assigning map_type gives an empty map, which is a real answer, unlike the Reply::null() used for
// a request left unanswered.
PObject emptyContent() {
    PObject value;
    value = PObject::map_type();
    return value;
}

// A sheet that asks or tells: one with an OK button (the processing sheets
// have none).
bool isQuestionOrWarning(QWidget *w) {
    // Processing sheets have no OK button, so they count as neither kind here.
    if (auto *quen = dynamic_cast<QuenMessageSheet *>(w)) {
        return quen->button(QMessageBox::Ok) != nullptr;
    }
    auto *sheet = dynamic_cast<VaneMessageSheet *>(w);
    return sheet != nullptr && sheet->button(QMessageBox::Ok) != nullptr;
}

// Presses OK (true) or Cancel (false) on whichever kind of sheet it is.
void answer(QWidget *w, bool ok) {
    // The standard buttons used for the VaneMessageSheet and plain QMessageBox cases.
    const auto which = ok ? QMessageBox::Ok : QMessageBox::Cancel;
    QAbstractButton *button = nullptr;
    if (auto *quen = dynamic_cast<QuenMessageSheet *>(w)) {
        // The application's sheets cancel with Discard.
        button = quen->button(ok ? QMessageBox::Ok : QMessageBox::Discard);
    } else if (auto *sheet = dynamic_cast<VaneMessageSheet *>(w)) {
        button = sheet->button(which);
        // A VaneMessageSheet without Cancel is declined through Discard instead.
        if (button == nullptr && !ok) {
            button = sheet->button(QMessageBox::Discard);
        }
    } else if (auto *box = dynamic_cast<QMessageBox *>(w)) {
        button = box->button(which);
    }
    // On failure the assertion returns from this function before any click is made.
    ASSERT_NE(button, nullptr);
    button->click();
}

// What the sheet says, without its mark-up.
QString sheetText(QWidget *w) {
    QStringList texts;
    for (QLabel *label : w->findChildren<QLabel *>()) {
        // Tags are removed with "<[^>]*>", so "<b>Failed</b>" reads "Failed". All labels are
        // joined one per line.
        texts << label->text().remove(QRegularExpression(QStringLiteral("<[^>]*>")));
    }
    return texts.join('\n');
}

bool isEditDialog(QWidget *w) {
    auto *d = dynamic_cast<UserInputDialog *>(w);
    // Both the edit and account dialogs are UserInputDialog, so the title from the string table
    // tells them apart. The account dialog also needs an InputAccountWidget inside.
    return d != nullptr && d->windowTitle() == StrTable::LoadStr(240);
}

bool isAccountDialog(QWidget *w) {
    auto *d = dynamic_cast<UserInputDialog *>(w);
    return d != nullptr && dynamic_cast<InputAccountWidget *>(d->getInputWidget()) != nullptr &&
           d->windowTitle() == StrTable::LoadStr(9);
}

bool isTokenDialog(QWidget *w) {
    auto *d = dynamic_cast<UserInputDialog *>(w);
    return d != nullptr && dynamic_cast<SecureTokenAskWidget *>(d->getInputWidget()) != nullptr;
}

bool isOtpSheet(QWidget *w) {
    return dynamic_cast<VaneInputSheet *>(w) != nullptr;
}

// Fills the one-time code and presses OK on the input sheet in a single step.
void enterOtp(QWidget *w, const char *code) {
    auto *sheet = dynamic_cast<VaneInputSheet *>(w);
    sheet->getLineEdit()->setText(QString::fromLatin1(code));
    sheet->button(QMessageBox::Ok)->click();
}

class ClientCommandsTest : public ClientManagerTest {
protected:
    // The settings file under the fixture's root that a login attempt writes.
    std::string settingsFile() const { return m_root.file("Library/Norvane/Halcyra/INFO"); }

    // The link as the daemon holds it, with a proxy whose password it keeps.
    void linkWithProxy() {
        // Starts from the fixture's linked reply and adds a proxy with authentication, whose
        // password only the daemon holds.
        PObject reply = linkedReply();
        reply["proxy"]["use_proxy"] = true;
        reply["proxy"]["active_auth"] = true;
        reply["proxy"]["proxy_ip"] = "10.0.0.9";
        reply["proxy"]["proxy_port"] = 3128;
        reply["proxy"]["proxy_username"] = "bob";
        reply["proxy"]["has_proxy_password"] = true;
        vanetest::DaemonDouble::StatusScript status;
        status.newLogsPerPoll = 0;
        m_daemon.setStatusScript(status);
        m_daemon.script("get_connection_info", DaemonDouble::Reply::of(reply));
        // A linked reply to the connection-info request starts the status poll, and the method
        // returns only once the poll runs.
        manager().slotGetConnectionInfo();
        ASSERT_TRUE(waitFor([&] { return manager().isPolling(); }));
    }

    // An edit of the link linkWithProxy() made.
    static void expectNoSecretsKept(const PObject &request) {
        // The request content must leave out both passwords but keep the proxy user name and the
        // link's address.
        const PObject &sent = request["content"];
        EXPECT_FALSE(sent.hasMember("password")) << "the stored password is the daemon's to keep";
        EXPECT_FALSE(sent.hasMember("proxy_password"));
        EXPECT_EQ(sent["proxy_username"].asString(), "bob");
        EXPECT_EQ(sent["address"].asString(), "10.0.0.5");
    }
};

TEST_F(ClientCommandsTest, LoginWritesTheSettingsFileEvenWhenItFails) {
    // A login whose redirect reply carries an error. The warning it raises is answered, and the
    // test then checks what was still written and sent.
    m_daemon.script("redirect/auth_by_password",
                    DaemonDouble::Reply::of(redirectReply(4100, errorReply(20480))));
    manager().wizard()->showConnectionPage(vaneui::ConnectionInfo(), PObject());
    vaneui::ConnectionInfo info;
    info.address = QStringLiteral("backup.example.test");
    info.username = QStringLiteral("CORP\\alice");
    info.password = QStringLiteral("s3cret-pass");
    info.port = 5510;
    QString warning;
    vanegui::whenShownIf(isQuestionOrWarning, [&](QWidget *w) {
        warning = sheetText(w);
        answer(w, true);
    });
    // The connection starts through the global signal, the same route the wizard's connection page
    // takes.
    emit GlobalConnecter::getInstance()->sigConnectServer(info);
    ASSERT_TRUE(waitForRequestsOf(1, "redirect", "auth_by_password"));
    ASSERT_TRUE(waitFor([&] { return !warning.isEmpty(); }));

    const PObject sent = requestsOf("redirect", "auth_by_password").front();
    EXPECT_TRUE(sent["synchronization"].asBool());
    EXPECT_EQ(sent["content"]["type"].asString(), "auth");
    EXPECT_EQ(sent["content"]["password"].asString(), "s3cret-pass");
    // Sixteen link keys plus type and subaction. A change to the key set shows up as a different
    // count.
    EXPECT_EQ(sent["content"].getMembers().size(), 18u) << "the sixteen link keys, type, subaction";
    // The settings file gets the address even though the login failed, but never the password. The
    // log names the failure without the password.
    EXPECT_NE(vanetest::readFile(settingsFile()).find("ADDRESS=backup.example.test"),
              std::string::npos);
    EXPECT_EQ(vanetest::readFile(settingsFile()).find("s3cret"), std::string::npos);
    EXPECT_EQ(logText().find("s3cret"), std::string::npos) << logText();
    EXPECT_NE(logText().find("Failed to auth"), std::string::npos);
    EXPECT_FALSE(manager().isPolling());
}

TEST_F(ClientCommandsTest, WaitingForConfirmationShowsTheSummaryThenConfirmingLinks) {
    PObject templ;
    templ["task_template"]["backup_type"] = 1;
    // A login reply with status 4099 and a task template puts the wizard on the summary page to
    // wait for confirmation, and no poll starts.
    m_daemon.script("redirect/auth_by_password",
                    DaemonDouble::Reply::of(redirectReply(4099, templ)));
    m_daemon.script("redirect/confirm_auth",
                    DaemonDouble::Reply::of(redirectReply(0x2000, emptyContent())));
    // Two linked connection-info replies are scripted, one for the start and one for the check
    // after confirming.
    for (int i = 0; i < 2; ++i) {
        m_daemon.script("get_connection_info", DaemonDouble::Reply::of(linkedReply()));
    }
    manager().startApplication();
    vaneui::ConnectionInfo info;
    info.address = QStringLiteral("backup.example.test");
    info.username = QStringLiteral("alice");
    manager().slotConnectServer(info);
    ASSERT_TRUE(waitFor([&] { return manager().wizard()->onSummaryPage(); }));
    EXPECT_FALSE(manager().isPolling());

    // The backup type passed to slotConfirmAuth goes into the confirm request's content. A 0x2000
    // reply then links: the poll starts, the wizard hides and the tray shows Linked.
    manager().slotConfirmAuth(4);
    ASSERT_TRUE(waitForRequestsOf(1, "redirect", "confirm_auth"));
    EXPECT_EQ(requestsOf("redirect", "confirm_auth").front()["content"]["backup_type"].asInt32(),
              4);
    ASSERT_TRUE(waitFor([&] { return manager().isPolling(); }));
    EXPECT_FALSE(manager().wizard()->isVisible());
    EXPECT_EQ(manager().tray()->state(), SystemTray::Linked);
    // Once linked, closing the last window no longer quits the application.
    EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
}

// A refused caller is told why; a reply without a login state is no link.
// Either way the wizard stays on its page and nothing is linked.
TEST_F(ClientCommandsTest, RefusedOrEmptyLinkRepliesAreFailuresThatKeepTheWizardOnItsPage) {
    PObject refused;
    refused["refused"] = "administrator_or_root_only";
    PObject templ;
    templ["task_template"]["backup_type"] = 1;
    struct Case {
        const char *name;
        const char *subaction;
        DaemonDouble::Reply reply;
        bool onSummary;
        QString message;
    };
    // Each case is scripted for either the login or the confirm subaction, with either the refused
    // reply or a null one. Only the first 30 characters of the expected message are compared.
    const Case cases[] = {
        {"refused login", "auth_by_password", DaemonDouble::Reply::of(refused), false,
         ErrorHelper::refusedText()},
        {"login without answer", "auth_by_password", DaemonDouble::Reply::null(), false,
         StrTable::LoadStr(156)},
        {"refused confirmation", "confirm_auth", DaemonDouble::Reply::of(refused), true,
         ErrorHelper::refusedText()},
        {"confirmation without answer", "confirm_auth", DaemonDouble::Reply::null(), true,
         StrTable::LoadStr(156)},
    };
    // Unlinked: the application opens on the wizard.
    manager().startApplication();
    // An unlinked start asks for the connection info once. The final check shows that no case
    // asked for it again, so none was taken as a link.
    ASSERT_TRUE(waitForRequestsOf(1, "get_connection_info"));
    ASSERT_TRUE(waitFor([&] { return manager().wizard()->isVisible(); }));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        manager().wizard()->showConnectionPage(vaneui::ConnectionInfo(), PObject());
        if (c.onSummary) {
            manager().wizard()->showSummaryPage();
        }
        m_daemon.script(std::string("redirect/") + c.subaction, c.reply);
        QString warning;
        vanegui::whenShownIf(isQuestionOrWarning, [&](QWidget *w) {
            warning = sheetText(w);
            answer(w, true);
        });
        // Counting before each case lets the wait match this case's request, not an earlier one.
        const size_t before = requestsOf("redirect", c.subaction).size();
        if (c.onSummary) {
            manager().slotConfirmAuth(1);
        } else {
            vaneui::ConnectionInfo info;
            info.address = QStringLiteral("backup.example.test");
            info.username = QStringLiteral("alice");
            manager().slotConnectServer(info);
        }
        ASSERT_TRUE(waitForRequestsOf(before + 1, "redirect", c.subaction));
        ASSERT_TRUE(waitFor([&] { return !warning.isEmpty(); }));
        EXPECT_TRUE(warning.contains(c.message.left(30))) << warning.toStdString();
        // The short pause gives any late step a chance to run before the wizard and tray are
        // checked.
        QTest::qWait(100);
        EXPECT_TRUE(manager().wizard()->isVisible());
        EXPECT_EQ(manager().wizard()->onSummaryPage(), c.onSummary);
        EXPECT_EQ(manager().tray()->state(), SystemTray::NotLinked);
        EXPECT_FALSE(manager().isPolling());
    }
    EXPECT_EQ(requestsOf("get_connection_info").size(), 1u) << "no link was taken as made";
}

TEST_F(ClientCommandsTest, ARefusedConfirmationCancelsAndRefillsTheConnectionPage) {
    // For both codes, a refused confirmation must send cancel_auth and then refill the connection
    // page from the last saved connection info.
    for (int code : {4114, 4115}) {
        SCOPED_TRACE(code);
        vaneui::ConnectionInfo last;
        last.address = QStringLiteral("last.example.test");
        last.username = QStringLiteral("carol");
        writeConnectionInfo(last);
        m_daemon.script("redirect/confirm_auth",
                        DaemonDouble::Reply::of(redirectReply(0x1000, errorReply(code))));
        // The cancel reply comes back delayed, so the page is refilled only after the cancel has
        // been answered.
        m_daemon.script("redirect/cancel_auth",
                        DaemonDouble::Reply::of(redirectReply(0x1000, emptyContent()), 200));
        manager().wizard()->showConnectionPage(vaneui::ConnectionInfo(), PObject());
        manager().wizard()->showSummaryPage();
        const size_t cancels = requestsOf("redirect", "cancel_auth").size();
        QString warning;
        vanegui::whenShownIf(isQuestionOrWarning, [&](QWidget *w) {
            warning = sheetText(w);
            answer(w, true);
        });
        manager().slotConfirmAuth(1);
        ASSERT_TRUE(waitForRequestsOf(cancels + 1, "redirect", "cancel_auth"));
        ASSERT_TRUE(waitFor([&] { return !manager().wizard()->onSummaryPage(); }));
        EXPECT_TRUE(warning.contains(ErrorHelper::fromProtocolError(code).left(20)))
            << warning.toStdString();
        // The page shows what writeConnectionInfo saved, not the empty info the page was opened
        // with.
        const vaneui::ConnectionInfo shown =
            *manager().wizard()->connectionPage()->getConnectionInfo();
        EXPECT_EQ(shown.address, "last.example.test");
        EXPECT_EQ(shown.username, "carol");
    }
}

TEST_F(ClientCommandsTest, EditFromTheMenuCancelRestartsThePoll) {
    link();
    bool stoppedWhileOpen = false;
    // Opening the edit dialog stops the poll while it is open. Cancelling restarts the poll and
    // sends no edit.
    vanegui::whenShownIf(isEditDialog, [&](QWidget *w) {
        stoppedWhileOpen = !manager().isPolling();
        cancelOf(w)->click();
    });
    manager().slotShowEditConnectionWindow();
    EXPECT_TRUE(stoppedWhileOpen);
    EXPECT_TRUE(manager().isPolling());
    EXPECT_TRUE(requestsOf("redirect", "edit_connection").empty());
}

TEST_F(ClientCommandsTest, EditFromTheMenuDecliningTheCertificateKeepsDialogAndPoll) {
    linkWithProxy();
    // An error carrying hostname and subject brings up a question to trust a certificate.
    // Declining it must leave the dialog open and the poll running.
    PObject untrusted = errorReply(53252);
    untrusted["error"]["hostname"] = "10.0.0.5";
    untrusted["error"]["subject"] = "CN=backup";
    m_daemon.script("redirect/edit_connection",
                    DaemonDouble::Reply::of(redirectReply(0x2000, untrusted)));
    bool dialogStayed = false;
    bool pollRestarted = false;
    vanegui::whenShownIf(isEditDialog, [&](QWidget *dialog) {
        // Registered before OK is pressed, so it catches the question raised by the reply. Fifty
        // milliseconds later the test records the state and then cancels the dialog.
        vanegui::whenShownIf(isQuestionOrWarning, [&, dialog](QWidget *w) {
            answer(w, false);
            QTimer::singleShot(50, dialog, [&, dialog] {
                dialogStayed = dialog->isVisible();
                pollRestarted = manager().isPolling();
                cancelOf(dialog)->click();
            });
        });
        // The processing sheet covers the dialog until the answer.
        okOf(dialog)->click();
    });
    manager().slotShowEditConnectionWindow();
    EXPECT_TRUE(dialogStayed);
    EXPECT_TRUE(pollRestarted);
    ASSERT_EQ(requestsOf("redirect", "edit_connection").size(), 1u);
    expectNoSecretsKept(requestsOf("redirect", "edit_connection").front());
    EXPECT_TRUE(requestsOf("redirect", "edit_connection").front()["content"]["use_proxy"].asBool());
}

TEST_F(ClientCommandsTest, EditFromTheMenuAsksForAOneTimeCodeOnceThenShowsTheError) {
    linkWithProxy();
    // The same error answers both edits. The first asks for a one-time code, and the second, which
    // already carries one, must show a warning instead of asking again.
    for (int i = 0; i < 2; ++i) {
        m_daemon.script("redirect/edit_connection",
                        DaemonDouble::Reply::of(redirectReply(0x2000, errorReply(4101))));
    }
    int codesAsked = 0;
    QString warning;
    vanegui::whenShownIf(isEditDialog, [&](QWidget *dialog) {
        vanegui::whenShownIf(isOtpSheet, [&, dialog](QWidget *w) {
            ++codesAsked;
            vanegui::whenShownIf(isQuestionOrWarning, [&, dialog](QWidget *sheet) {
                warning = sheetText(sheet);
                answer(sheet, true);
                QTimer::singleShot(50, dialog, [dialog] { cancelOf(dialog)->click(); });
            });
            enterOtp(w, "246810");
        });
        okOf(dialog)->click();
    });
    manager().slotShowEditConnectionWindow();
    EXPECT_EQ(codesAsked, 1);
    const auto edits = requestsOf("redirect", "edit_connection");
    ASSERT_EQ(edits.size(), 2u);
    // The first edit goes out with an empty code and the retry carries the code typed in. The code
    // never reaches the log.
    EXPECT_EQ(edits[0]["content"]["otp"].asString(), "");
    EXPECT_EQ(edits[1]["content"]["otp"].asString(), "246810");
    expectNoSecretsKept(edits[1]);
    EXPECT_TRUE(warning.contains(ErrorHelper::fromProtocolError(4101).left(20)))
        << warning.toStdString();
    EXPECT_EQ(logText().find("246810"), std::string::npos);
}

TEST_F(ClientCommandsTest, EditFromTheTrustButtonAcceptsTheCertificateAndResends) {
    linkWithProxy();
    manager().showMainWindow();
    // The first reply asks to trust a certificate, answered OK. The second succeeds, which leads
    // to one more connection-info request and a restarted poll.
    m_daemon.script("redirect/edit_connection",
                    DaemonDouble::Reply::of(redirectReply(0x2000, errorReply(53253))));
    m_daemon.script("redirect/edit_connection",
                    DaemonDouble::Reply::of(redirectReply(0x2000, emptyContent())));
    m_daemon.script("get_connection_info", DaemonDouble::Reply::of(linkedReply()));
    vanegui::whenShownIf(isQuestionOrWarning, [&](QWidget *w) { answer(w, true); });
    const size_t infos = requestsOf("get_connection_info").size();
    emit GlobalConnecter::getInstance()->sigEditConnectionFromMainWindow();
    // Emitting the signal stops the poll at once, before any reply is handled.
    EXPECT_FALSE(manager().isPolling());
    ASSERT_TRUE(waitForRequestsOf(2, "redirect", "edit_connection"));
    ASSERT_TRUE(waitForRequestsOf(infos + 1, "get_connection_info"));
    ASSERT_TRUE(waitFor([&] { return manager().isPolling(); }));
    const auto edits = requestsOf("redirect", "edit_connection");
    // Only the resend after trusting sets renew_ssl_signature. Neither request carries the stored
    // passwords.
    EXPECT_FALSE(edits[0]["content"]["renew_ssl_signature"].asBool());
    EXPECT_TRUE(edits[1]["content"]["renew_ssl_signature"].asBool());
    for (const PObject &edit : edits) {
        expectNoSecretsKept(edit);
    }
    // The trust button path sends the edit with no dialog at all.
    EXPECT_EQ(manager().editDialog(), nullptr) << "no dialog from the trust button";
}

TEST_F(ClientCommandsTest, EditFromTheTrustButtonAsksForAOneTimeCodeOnceThenShowsTheError) {
    linkWithProxy();
    manager().showMainWindow();
    for (int i = 0; i < 2; ++i) {
        m_daemon.script("redirect/edit_connection",
                        DaemonDouble::Reply::of(redirectReply(0x2000, errorReply(4101))));
    }
    int codesAsked = 0;
    QString warning;
    // The same one-time code flow as the dialog path. The poll restarts once the error has been
    // shown.
    vanegui::whenShownIf(isOtpSheet, [&](QWidget *w) {
        ++codesAsked;
        vanegui::whenShownIf(isQuestionOrWarning, [&](QWidget *sheet) {
            warning = sheetText(sheet);
            answer(sheet, true);
        });
        enterOtp(w, "975310");
    });
    emit GlobalConnecter::getInstance()->sigEditConnectionFromMainWindow();
    ASSERT_TRUE(waitForRequestsOf(2, "redirect", "edit_connection"));
    ASSERT_TRUE(waitFor([&] { return !warning.isEmpty(); }));
    ASSERT_TRUE(waitFor([&] { return manager().isPolling(); }));
    EXPECT_EQ(codesAsked, 1);
    const auto edits = requestsOf("redirect", "edit_connection");
    ASSERT_EQ(edits.size(), 2u);
    EXPECT_EQ(edits[0]["content"]["otp"].asString(), "");
    EXPECT_EQ(edits[1]["content"]["otp"].asString(), "975310");
    expectNoSecretsKept(edits[1]);
    EXPECT_TRUE(warning.contains(ErrorHelper::fromProtocolError(4101).left(20)))
        << warning.toStdString();
    EXPECT_EQ(logText().find("975310"), std::string::npos);
}

TEST_F(ClientCommandsTest, LogOutAsksForAnAdministratorAndACodeThenBlocksUntilTheReply) {
    // Counts the messages the manager shows, so the test can wait for the icon's own early answer
    // described below.
    QSignalSpy linkedAnswers(&manager(), &ClientManager::sigShowMessage);
    manager().startApplication();
    link();
    // The icon asks for the link a second after the start. A log-out needs
    // the menu, so no user gets in before that answer; here, a late one
    // would mark the icon linked again after the log-out went out.
    ASSERT_TRUE(waitFor([&] { return linkedAnswers.count() >= 2; }));
    manager().showMainWindow();
    // The first account check asks for a one-time code and the second passes. The log-out reply is
    // delayed, which leaves time to probe the blocked state.
    m_daemon.script("auth_admin", DaemonDouble::Reply::of(errorReply(4101)));
    m_daemon.script("auth_admin", DaemonDouble::Reply::of(emptyContent()));
    m_daemon.script("logout", DaemonDouble::Reply::of(emptyContent(), 600));

    bool blockedDuringReply = false;
    bool secondLogoutReturned = false;
    int boxesDuringBlock = 0;
    // Nested handlers follow the order of the flow: the confirmation box, then the account dialog,
    // then the code sheet. Each is registered before the action that shows the next.
    vanegui::whenShownIf(isMessageBox, [&](QWidget *confirm) {
        EXPECT_EQ(dynamic_cast<QMessageBox *>(confirm)->text(), StrTable::LoadStr(55));
        vanegui::whenShownIf(isAccountDialog, [&](QWidget *dialog) {
            vanegui::whenShownIf(isOtpSheet, [&](QWidget *w) {
                // Once the code is in, the log-out goes out and the window
                // blocks: meanwhile another log-out does nothing.
                QTimer::singleShot(300, [&] {
                    blockedDuringReply = requestsOf("logout").size() == 1 &&
                                         manager().adminDialog() != nullptr &&
                                         !manager().adminDialog()->isVisible();
                    // A second log-out during the block must return without opening any
                    // confirmation box. Any box found is counted and closed.
                    manager().slotLogoutService();
                    secondLogoutReturned = true;
                    for (QWidget *top : QApplication::topLevelWidgets()) {
                        if (top->isVisible() && isMessageBox(top)) {
                            ++boxesDuringBlock;
                            top->close();
                        }
                    }
                });
                enterOtp(w, "135790");
            });
            QTest::keyClicks(field(dialog, "username"), QStringLiteral("admin"));
            field(dialog, "password")->insert(QStringLiteral("adm1n-pass"));
            okOf(dialog)->click();
        });
        answer(confirm, true);
    });
    manager().slotLogoutService();
    ASSERT_TRUE(waitForRequestsOf(1, "logout"));
    ASSERT_TRUE(waitFor([&] { return secondLogoutReturned; }));
    EXPECT_TRUE(blockedDuringReply);
    EXPECT_EQ(boxesDuringBlock, 0);
    const auto checks = requestsOf("auth_admin");
    ASSERT_EQ(checks.size(), 2u);
    // The first check carries the typed account and no code, and the second carries the code.
    // Neither the password nor the code reaches the log.
    EXPECT_EQ(checks[0]["username"].asString(), "admin");
    EXPECT_EQ(checks[0]["password"].asString(), "adm1n-pass");
    EXPECT_FALSE(checks[0].hasMember("otp"));
    EXPECT_EQ(checks[1]["otp"].asString(), "135790");
    EXPECT_EQ(manager().tray()->state(), SystemTray::NotLinked);
    EXPECT_EQ(requestsOf("logout").size(), 1u);
    EXPECT_EQ(logText().find("adm1n"), std::string::npos);
    EXPECT_EQ(logText().find("135790"), std::string::npos);
}

TEST_F(ClientCommandsTest, LogOutDeclinedSendsNothing) {
    link();
    // Declining the confirmation creates no admin dialog and sends no account check.
    vanegui::whenShownIf(isMessageBox, [&](QWidget *confirm) { answer(confirm, false); });
    manager().slotLogoutService();
    EXPECT_EQ(manager().adminDialog(), nullptr);
    EXPECT_TRUE(requestsOf("auth_admin").empty());
}

// QDesktopServices invokes a handler slot by name, so this recorder needs Q_OBJECT and the moc
// include at the end of the file.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl &url) { opened << url; }
};

TEST_F(ClientCommandsTest, ThePortalOpensOnlyWebAddresses) {
    // Builds the manager before the URL handlers are replaced.
    manager();
    UrlRecorder recorder;
    // Every scheme under test goes to the recorder, so a URL opened by mistake is recorded instead
    // of handed to the system.
    for (const char *scheme : {"http", "https", "file", "ssh"}) {
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &recorder, "open");
    }
    struct Case {
        const char *name;
        PObject reply;
        const char *opened; // null: a warning instead
        int warningCode;
    };
    // Only the https address is opened. A file URL and an ssh URL are refused with the warning for
    // 20480, and an error reply shows its own code's message.
    const Case cases[] = {
        {"https", content("url", PObject("https://portal.example.test/login?x=1")),
         "https://portal.example.test/login?x=1", 0},
        {"a local file", content("url", PObject("file:///etc/passwd")), nullptr, 20480},
        {"another program", content("url", PObject("ssh://portal.example.test")), nullptr, 20480},
        {"an error", errorReply(4102), nullptr, 4102},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        recorder.opened.clear();
        m_daemon.script("get_portal_link", DaemonDouble::Reply::of(c.reply));
        QString warning;
        if (c.opened == nullptr) {
            vanegui::whenShownIf(isMessageBox, [&](QWidget *w) {
                warning = dynamic_cast<QMessageBox *>(w)->text();
                answer(w, true);
            });
        }
        const size_t before = requestsOf("get_portal_link").size();
        emit GlobalConnecter::getInstance()->sigLoginPortal();
        ASSERT_TRUE(waitForRequestsOf(before + 1, "get_portal_link"));
        if (c.opened != nullptr) {
            ASSERT_TRUE(waitFor([&] { return !recorder.opened.isEmpty(); }));
            EXPECT_EQ(recorder.opened.front().toString(), c.opened);
        } else {
            ASSERT_TRUE(waitFor([&] { return !warning.isEmpty(); }));
            EXPECT_EQ(warning, ErrorHelper::fromProtocolError(c.warningCode));
            EXPECT_TRUE(recorder.opened.isEmpty());
        }
    }
    // Restores the system handlers so later tests open URLs as usual.
    for (const char *scheme : {"http", "https", "file", "ssh"}) {
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
}

TEST_F(ClientCommandsTest, SecureTokenErrorsKeepTheDialogAndSuccessMovesTheWizardOn) {
    // An arm device that lacks only the secure token opens the privilege wizard with that single
    // page.
    m_daemon.script("get_connection_info", DaemonDouble::Reply::of([] {
                        PObject reply;
                        reply["test_permission"] = true;
                        reply["device"]["arch"] = "arm";
                        reply["device"]["fda_status"] = true;
                        reply["device"]["kext_status"] = true;
                        reply["device"]["m1_boot_security"] = true;
                        reply["device"]["m1_secure_token"] = false;
                        return reply;
                    }()));
    manager().slotGetConnectionInfo();
    ASSERT_TRUE(waitFor([&] { return manager().privilegeWizard() != nullptr; }));
    ASSERT_EQ(manager().privilegeWizard()->pages(),
              QList<PrivilegeWizard::PageType>{PrivilegeWizard::SecureTokenPage});

    struct Case {
        int errorCode;
        QString message;
    };
    // Four negative codes each map to their own message, code 7 to an empty text, and a final
    // empty reply succeeds.
    const QList<Case> cases = {{-1, StrTable::LoadStr(177)},
                               {-2, StrTable::LoadStr(176)},
                               {-3, StrTable::LoadStr(175)},
                               {-4, StrTable::LoadStr(153)},
                               {7, QString()}};
    for (const Case &c : cases) {
        PObject reply;
        reply["error"]["error_code"] = c.errorCode;
        m_daemon.script("create_secure_token", DaemonDouble::Reply::of(reply));
    }
    m_daemon.script("create_secure_token", DaemonDouble::Reply::of(emptyContent()));

    QStringList warnings;
    bool stayedOpen = true;
    // Each warning is answered, then OK is pressed again for the next reply.
    std::function<void(QWidget *)> pressOk = [&](QWidget *dialog) {
        if (warnings.size() < cases.size()) {
            vanegui::whenShownIf(isQuestionOrWarning, [&, dialog](QWidget *w) {
                warnings << sheetText(w);
                answer(w, true);
                // After each warning, OK is pressed again 50 milliseconds later. The dialog must
                // still be visible each time for stayedOpen to hold.
                QTimer::singleShot(50, dialog, [&, dialog] {
                    stayedOpen = stayedOpen && dialog->isVisible();
                    pressOk(dialog);
                });
            });
        }
        okOf(dialog)->click();
    };
    vanegui::whenShownIf(isTokenDialog, [&](QWidget *dialog) {
        QTest::keyClicks(field(dialog, "account"), QStringLiteral("macadmin"));
        field(dialog, "password")->insert(QStringLiteral("t0ken-pass"));
        pressOk(dialog);
    });
    manager().slotCreateSecureToken(false);
    EXPECT_TRUE(stayedOpen);
    ASSERT_EQ(warnings.size(), cases.size());
    for (int i = 0; i < cases.size(); ++i) {
        if (cases[i].message.isEmpty()) {
            EXPECT_TRUE(warnings[i].trimmed().isEmpty()) << warnings[i].toStdString();
        } else {
            EXPECT_TRUE(warnings[i].contains(cases[i].message)) << warnings[i].toStdString();
        }
    }
    // On success the dialog hides, and the wizard asks for the connection info again with
    // test_permission off. Only the account name is sent back in the checks, and the token
    // password never reaches the log.
    EXPECT_FALSE(manager().secureTokenDialog()->isVisible());
    // The wizard's only page is done: it asks again without the test.
    ASSERT_TRUE(waitForRequestsOf(2, "get_connection_info"));
    EXPECT_FALSE(requestsOf("get_connection_info")[1]["test_permission"].asBool());
    const PObject sent = requestsOf("create_secure_token").front();
    EXPECT_EQ(sent["username"].asString(), "macadmin");
    EXPECT_EQ(logText().find("t0ken"), std::string::npos);
}

TEST_F(ClientCommandsTest, FullDiskAccessGrantedMovesOnWithoutADialog) {
    // An x86_64 device missing only full disk access opens the privilege wizard on that page.
    m_daemon.script("get_connection_info", DaemonDouble::Reply::of([] {
                        PObject reply;
                        reply["test_permission"] = true;
                        reply["device"]["arch"] = "x86_64";
                        reply["device"]["fda_status"] = false;
                        reply["device"]["kext_status"] = true;
                        return reply;
                    }()));
    PObject granted;
    granted["device"]["fda_status"] = true;
    // The check reply reports access granted, so the wizard asks for the connection info again and
    // hides, without the full-disk-access dialog.
    m_daemon.script("check_full_disk_access", DaemonDouble::Reply::of(granted));
    manager().slotGetConnectionInfo();
    ASSERT_TRUE(waitFor([&] {
        return manager().privilegeWizard() != nullptr && manager().privilegeWizard()->isVisible();
    }));
    emit manager().privilegeWizard()->sigCheckFullDiskAccess();
    ASSERT_TRUE(waitForRequestsOf(1, "check_full_disk_access"));
    ASSERT_TRUE(waitForRequestsOf(2, "get_connection_info"));
    EXPECT_FALSE(manager().privilegeWizard()->isVisible());
    EXPECT_EQ(manager().fullDiskAccessDialog(), nullptr);
}

// The daemon took the request but gave no answer (the reply came back as a
// null value): the user's request is a failure they are told about, and
// nothing it would have done happens. One case per request a user makes.
enum class UnansweredRequest {
    Link,
    Confirm,
    EditInDialog,
    EditFromMainWindow,
    AuthAdmin,
    LogOut,
    CreateSecureToken,
    CheckFullDiskAccess,
};

struct UnansweredCase {
    const char *name;
    UnansweredRequest request;
    // How the daemon leaves it unanswered: a null value, or (for the
    // requests made while the status poll runs) the connection closed with
    // no reply, which the poll's failure count would otherwise swallow.
    bool closesWithoutReply = false;
};

// Lets gtest print a case by its name in failure messages.
void PrintTo(const UnansweredCase &c, std::ostream *os) {
    *os << c.name;
}

// A warning, shown as a sheet over a window or as a box of its own.
bool isAnyWarning(QWidget *w) {
    // A QMessageBox counts only with the Warning icon. Anything else falls back to the sheet test.
    if (auto *box = dynamic_cast<QMessageBox *>(w)) {
        return box->icon() == QMessageBox::Warning;
    }
    return isQuestionOrWarning(w);
}

QString warningTextOf(QWidget *w) {
    if (auto *box = dynamic_cast<QMessageBox *>(w)) {
        return box->text();
    }
    return sheetText(w);
}

class UnansweredRequestTest : public ClientCommandsTest,
                              public ::testing::WithParamInterface<UnansweredCase> {
protected:
    // Answers the first warning shown and keeps its text.
    void catchWarning() {
        vanegui::whenShownIf(isAnyWarning, [this](QWidget *w) {
            m_warning = warningTextOf(w);
            answer(w, true);
        });
    }

    // A Mac that needs one permission: the privilege wizard opens on its page.
    void openPrivilegeWizard(bool needsToken) {
        // When needsToken is true the device is arm and lacks only the secure token. Otherwise it
        // is x86_64 and lacks only full disk access, so the wizard opens on that page.
        PObject reply;
        reply["test_permission"] = true;
        reply["device"]["arch"] = needsToken ? "arm" : "x86_64";
        reply["device"]["fda_status"] = needsToken;
        reply["device"]["kext_status"] = true;
        reply["device"]["m1_boot_security"] = true;
        reply["device"]["m1_secure_token"] = !needsToken;
        m_daemon.script("get_connection_info", DaemonDouble::Reply::of(reply));
        manager().slotGetConnectionInfo();
        ASSERT_TRUE(waitFor([&] {
            return manager().privilegeWizard() != nullptr &&
                   manager().privilegeWizard()->isVisible();
        }));
    }

    // Linked, with the menu-bar icon; the icon's own first question for the
    // link has been answered, so no late answer changes the icon afterwards.
    void linkWithIcon() {
        QSignalSpy linkedAnswers(&manager(), &ClientManager::sigShowMessage);
        manager().startApplication();
        link();
        ASSERT_TRUE(waitFor([&] { return linkedAnswers.count() >= 2; }));
    }

    QString m_warning;
};

TEST_P(UnansweredRequestTest, NothingMovesOnAndAWarningSaysTheDaemonDidNotAnswer) {
    // Compared later by its first 40 characters, trimmed, against the warning's text.
    const QString noAnswer = StrTable::LoadStr(156).trimmed();
    vaneui::ConnectionInfo info;
    info.address = QStringLiteral("backup.example.test");
    info.username = QStringLiteral("alice");
    bool dialogStayed = false;
    // infosBefore is recorded just before each request. The closing checks compare against it to
    // show that nothing followed the unanswered request.
    size_t infosBefore = 0;

    switch (GetParam().request) {
    case UnansweredRequest::Link:
    case UnansweredRequest::Confirm: {
        const bool confirm = GetParam().request == UnansweredRequest::Confirm;
        manager().startApplication();
        ASSERT_TRUE(waitFor([&] { return manager().wizard()->isVisible(); }));
        if (confirm) {
            manager().wizard()->showSummaryPage();
        }
        // Leaves the chosen login or confirm request with a null reply. The wizard must stay on
        // its page, unlinked and without a poll.
        m_daemon.script(confirm ? "redirect/confirm_auth" : "redirect/auth_by_password",
                        DaemonDouble::Reply::null());
        infosBefore = requestsOf("get_connection_info").size();
        catchWarning();
        if (confirm) {
            manager().slotConfirmAuth(1);
        } else {
            manager().slotConnectServer(info);
        }
        ASSERT_TRUE(waitFor([&] { return !m_warning.isEmpty(); }));
        QTest::qWait(100);
        EXPECT_TRUE(manager().wizard()->isVisible());
        EXPECT_EQ(manager().wizard()->onSummaryPage(), confirm);
        EXPECT_EQ(manager().tray()->state(), SystemTray::NotLinked);
        EXPECT_FALSE(manager().isPolling());
        break;
    }
    case UnansweredRequest::EditInDialog:
        linkWithProxy();
        m_daemon.script("redirect/edit_connection", DaemonDouble::Reply::null());
        infosBefore = requestsOf("get_connection_info").size();
        vanegui::whenShownIf(isEditDialog, [&](QWidget *dialog) {
            vanegui::whenShownIf(isAnyWarning, [&, dialog](QWidget *w) {
                m_warning = warningTextOf(w);
                answer(w, true);
                // The dialog must still be open 50 milliseconds after the warning. It is then
                // cancelled so slotShowEditConnectionWindow can return.
                QTimer::singleShot(50, dialog, [&, dialog] {
                    dialogStayed = dialog->isVisible();
                    cancelOf(dialog)->click();
                });
            });
            okOf(dialog)->click();
        });
        manager().slotShowEditConnectionWindow();
        EXPECT_TRUE(dialogStayed);
        break;
    case UnansweredRequest::EditFromMainWindow:
        linkWithProxy();
        manager().showMainWindow();
        m_daemon.script("redirect/edit_connection", DaemonDouble::Reply::null());
        infosBefore = requestsOf("get_connection_info").size();
        catchWarning();
        emit GlobalConnecter::getInstance()->sigEditConnectionFromMainWindow();
        ASSERT_TRUE(waitFor([&] { return !m_warning.isEmpty(); }));
        // The poll the edit stopped runs again, as after any failed edit.
        EXPECT_TRUE(waitFor([&] { return manager().isPolling(); }));
        break;
    case UnansweredRequest::AuthAdmin:
    case UnansweredRequest::LogOut: {
        const bool logout = GetParam().request == UnansweredRequest::LogOut;
        linkWithIcon();
        // Chooses between a null reply and a closed connection for the request left unanswered.
        const DaemonDouble::Reply none = GetParam().closesWithoutReply
                                             ? DaemonDouble::Reply::closeWithoutReply()
                                             : DaemonDouble::Reply::null();
        if (logout) {
            // For the log-out case the account check passes, and only the log-out reply is
            // missing.
            m_daemon.script("auth_admin", DaemonDouble::Reply::of(emptyContent()));
            m_daemon.script("logout", none);
        } else {
            m_daemon.script("auth_admin", none);
        }
        infosBefore = requestsOf("get_connection_info").size();
        vanegui::whenShownIf(isMessageBox, [&](QWidget *confirmBox) {
            vanegui::whenShownIf(isAccountDialog, [&](QWidget *dialog) {
                if (logout) {
                    // The account is taken; the log-out's own answer is missing.
                    catchWarning();
                } else {
                    vanegui::whenShownIf(isAnyWarning, [&, dialog](QWidget *w) {
                        m_warning = warningTextOf(w);
                        answer(w, true);
                        QTimer::singleShot(50, dialog, [&, dialog] {
                            dialogStayed = dialog->isVisible();
                            cancelOf(dialog)->click();
                        });
                    });
                }
                QTest::keyClicks(field(dialog, "username"), QStringLiteral("admin"));
                field(dialog, "password")->insert(QStringLiteral("adm1n-pass"));
                okOf(dialog)->click();
            });
            answer(confirmBox, true);
        });
        manager().slotLogoutService();
        ASSERT_TRUE(waitFor([&] { return !m_warning.isEmpty(); }));
        if (logout) {
            EXPECT_EQ(requestsOf("logout").size(), 1u);
        } else {
            // An unanswered account check keeps its dialog open, and no log-out is sent.
            EXPECT_TRUE(dialogStayed);
            EXPECT_TRUE(requestsOf("logout").empty()) << "no log-out without the account check";
        }
        QTest::qWait(100);
        // Either way the link stands: the tray stays Linked and the poll keeps running.
        EXPECT_EQ(manager().tray()->state(), SystemTray::Linked);
        EXPECT_TRUE(manager().isPolling());
        break;
    }
    case UnansweredRequest::CreateSecureToken:
        openPrivilegeWizard(true);
        m_daemon.script("create_secure_token", DaemonDouble::Reply::null());
        infosBefore = requestsOf("get_connection_info").size();
        vanegui::whenShownIf(isTokenDialog, [&](QWidget *dialog) {
            vanegui::whenShownIf(isAnyWarning, [&, dialog](QWidget *w) {
                m_warning = warningTextOf(w);
                answer(w, true);
                QTimer::singleShot(50, dialog, [&, dialog] {
                    dialogStayed = dialog->isVisible();
                    cancelOf(dialog)->click();
                });
            });
            QTest::keyClicks(field(dialog, "account"), QStringLiteral("macadmin"));
            field(dialog, "password")->insert(QStringLiteral("t0ken-pass"));
            okOf(dialog)->click();
        });
        manager().slotCreateSecureToken(false);
        EXPECT_TRUE(dialogStayed);
        // The wizard stays on the secure token page after the warning.
        EXPECT_TRUE(manager().privilegeWizard()->isVisible());
        EXPECT_EQ(manager().privilegeWizard()->currentPageType(), PrivilegeWizard::SecureTokenPage);
        break;
    case UnansweredRequest::CheckFullDiskAccess:
        openPrivilegeWizard(false);
        m_daemon.script("check_full_disk_access", DaemonDouble::Reply::null());
        infosBefore = requestsOf("get_connection_info").size();
        catchWarning();
        emit manager().privilegeWizard()->sigCheckFullDiskAccess();
        ASSERT_TRUE(waitFor([&] { return !m_warning.isEmpty(); }));
        QTest::qWait(100);
        EXPECT_TRUE(manager().privilegeWizard()->isVisible());
        EXPECT_EQ(manager().privilegeWizard()->currentPageType(),
                  PrivilegeWizard::FullDiskAccessPage);
        // Not the prompt for a permission still missing: nobody said so.
        EXPECT_EQ(manager().fullDiskAccessDialog(), nullptr);
        break;
    }

    // Every case must show the warning that the daemon gave no answer.
    EXPECT_TRUE(m_warning.contains(noAnswer.left(40))) << m_warning.toStdString();
    // No step after the request was taken: neither the link information
    // asked again nor the wizard ended.
    QTest::qWait(100);
    EXPECT_EQ(requestsOf("get_connection_info").size(), infosBefore);
    // No case may make the application quit.
    EXPECT_EQ(m_quits, 0);
}

// The generator names each instance by its case name, which gtest requires to contain only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    EachRequest, UnansweredRequestTest,
    ::testing::Values(UnansweredCase{"Link", UnansweredRequest::Link},
                      UnansweredCase{"Confirm", UnansweredRequest::Confirm},
                      UnansweredCase{"EditInDialog", UnansweredRequest::EditInDialog},
                      UnansweredCase{"EditFromMainWindow", UnansweredRequest::EditFromMainWindow},
                      UnansweredCase{"AuthAdmin", UnansweredRequest::AuthAdmin},
                      UnansweredCase{"LogOut", UnansweredRequest::LogOut},
                      UnansweredCase{"AuthAdminClosed", UnansweredRequest::AuthAdmin, true},
                      UnansweredCase{"LogOutClosed", UnansweredRequest::LogOut, true},
                      UnansweredCase{"CreateSecureToken", UnansweredRequest::CreateSecureToken},
                      UnansweredCase{"CheckFullDiskAccess",
                                     UnansweredRequest::CheckFullDiskAccess}),
    [](const ::testing::TestParamInfo<UnansweredCase> &info) { return info.param.name; });

} // namespace
} // namespace vaneuitest

#include "client_commands_test.moc"
