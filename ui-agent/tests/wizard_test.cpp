/*
 * Drives the link wizard through key presses, closes and protocol errors, and checks what it sends
 * to the core and which sheets it shows. The fixture connects to the hub's connect, cancel and
 * confirm signals. Each one stores the ConnectionInfo when there is one, then schedules
 * quitMsgSheet for a later event-loop turn. Tests answer sheets before they appear through
 * vanegui::whenShown, feed errors through setError, and read the held record through the
 * connection page. Cancels and confirms are counted with QSignalSpy on the same hub.
 */
#include "ui-agent/common/error_helper.h"
#include "ui-agent/common/global_connecter.h"
#include "ui-agent/common/quen_message_sheet.h"
#include "ui-agent/common/ui_dialogs.h"
#include "ui-agent/tests/input_form_fixture.h"
#include "ui-agent/wizard/connection_widget.h"
#include "ui-agent/wizard/wizard.h"
#include "widgets/vane_icon_button.h"
#include "widgets/vane_input_sheet.h"
#include "widgets/vane_message_sheet.h"

#include <QApplication>
#include <QMenu>
#include <QPointer>
#include <QSignalSpy>
#include <QTimer>

#include <memory>

namespace inputform {
namespace {

using vaneui::ConnectionInfo;

// Joins the non-empty texts of every QLabel below the sheet, one per line, so a test can look for
// a catalogue string without knowing which label holds it; a sheet with no text gives an empty
// string.
QString sheetText(QWidget *sheet) {
    QStringList texts;
    for (QLabel *l : sheet->findChildren<QLabel *>()) {
        if (!l->text().isEmpty()) {
            texts << l->text();
        }
    }
    return texts.join(QLatin1Char('\n'));
}

// Drives the wizard the way the core does: every request it makes is
// answered at once by giving up its progress sheet, and what it sent is kept.
class WizardTest : public InputFormTest {
protected:
    void SetUp() override {
        InputFormTest::SetUp();
        wizard = std::make_unique<Wizard>(nullptr);
        GlobalConnecter *hub = GlobalConnecter::getInstance();
        // A guarded pointer: if the wizard is gone by the time the zero-delay timer fires, the
        // answer does nothing instead of touching a deleted object.
        QPointer<Wizard> w(wizard.get());
        answer = [w] {
            // Deferred by a zero-delay timer rather than called inside the signal, so quitMsgSheet
            // runs only once control is back in the event loop.
            QTimer::singleShot(0, [w] {
                if (w) {
                    w->quitMsgSheet();
                }
            });
        };
        // Every connect request is stored whole and in order, so tests can check the address,
        // one-time code and certificate flag of each attempt.
        connections << QObject::connect(hub, &GlobalConnecter::sigConnectServer,
                                        [this](ConnectionInfo info) {
                                            sent.push_back(info);
                                            answer();
                                        });
        connections << QObject::connect(hub, &GlobalConnecter::sigCancelAuth,
                                        [this] { answer(); });
        connections << QObject::connect(hub, &GlobalConnecter::sigConfirmAuth,
                                        [this] { answer(); });
    }
    // The hub is shared across tests and the lambdas capture this fixture, so the connections are
    // dropped before the fixture goes and no later emission reaches a dead test.
    void TearDown() override {
        for (const auto &c : connections) {
            QObject::disconnect(c);
        }
        wizard.reset();
    }

    // Fills the address and user name but no password, and makes the wizard the active window so
    // key clicks reach it.
    void openFilled() {
        ConnectionInfo info;
        info.address = QStringLiteral("nas.lan");
        info.username = QStringLiteral("alice");
        wizard->showConnectionPage(info, PObject());
        QApplication::setActiveWindow(wizard.get());
    }
    // Each call rewrites the held record from the fields. A code or certificate flag set on the
    // record survives, while field edits show up at once.
    ConnectionInfo *record() { return wizard->connectionPage()->getConnectionInfo(); }
    // A failing ASSERT here ends only this helper; the calling test keeps running.
    void goToSummary() {
        wizard->showSummaryPage();
        ASSERT_TRUE(wizard->onSummaryPage());
    }

    std::unique_ptr<Wizard> wizard;
    std::function<void()> answer;
    std::vector<ConnectionInfo> sent;
    QList<QMetaObject::Connection> connections;
};

// The first Return, on a page with no address, must send nothing and open no progress sheet. Once
// both fields are typed, Enter connects once with the typed address and shows a sheet containing
// catalogue row 116.
TEST_F(WizardTest, ReturnWithAnEmptyAddressDoesNothingAndWithOneConnects) {
    wizard->showConnectionPage(ConnectionInfo(), PObject());
    QTest::keyClick(wizard.get(), Qt::Key_Return);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(wizard->progressSheet(), nullptr);

    QTest::keyClicks(field(wizard.get(), "address"), QStringLiteral("nas.lan"));
    QTest::keyClicks(field(wizard.get(), "username"), QStringLiteral("alice"));
    QString shown;
    // Installed before the key press, since the sheet appears and is read during it.
    vanegui::whenShown<VaneMessageSheet>([&](VaneMessageSheet *s) { shown = sheetText(s); });
    QTest::keyClick(wizard.get(), Qt::Key_Enter);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].address, QStringLiteral("nas.lan"));
    EXPECT_TRUE(shown.contains(StrTable::LoadStr(116))) << shown.toStdString();
}

// Escape hides the connection page without a cancel. On the summary page it cancels once and shows
// a sheet with catalogue row 117.
TEST_F(WizardTest, EscapeClosesTheConnectionPageAndCancelsTheSummaryPage) {
    QSignalSpy cancels(GlobalConnecter::getInstance(), &GlobalConnecter::sigCancelAuth);
    openFilled();
    QTest::keyClick(wizard.get(), Qt::Key_Escape);
    EXPECT_FALSE(wizard->isVisible());
    EXPECT_EQ(cancels.count(), 0);

    goToSummary();
    QString shown;
    vanegui::whenShown<VaneMessageSheet>([&](VaneMessageSheet *s) { shown = sheetText(s); });
    QTest::keyClick(wizard.get(), Qt::Key_Escape);
    EXPECT_EQ(cancels.count(), 1);
    EXPECT_TRUE(shown.contains(StrTable::LoadStr(117))) << shown.toStdString();
}

// Only the summary page cancels on close, and it leaves neither a progress sheet nor a message
// sheet. The second close must keep the count at one.
TEST_F(WizardTest, ClosingTheSummaryPageCancelsOnceWithoutASheet) {
    QSignalSpy cancels(GlobalConnecter::getInstance(), &GlobalConnecter::sigCancelAuth);
    openFilled();
    goToSummary();
    wizard->close();
    EXPECT_EQ(cancels.count(), 1);
    EXPECT_EQ(wizard->progressSheet(), nullptr);
    EXPECT_TRUE(wizard->findChildren<VaneMessageSheet *>().isEmpty());

    openFilled();
    wizard->close();
    EXPECT_EQ(cancels.count(), 1) << "closing the connection page cancels nothing";
}

// The help button's menu must hold exactly two entries, row 1 then row 0, and each must emit only
// its own hub signal.
TEST_F(WizardTest, TheHelpMenuOffersHelpBeforeAbout) {
    auto *help = wizard->findChild<VaneIconButton *>(QStringLiteral("help"));
    ASSERT_NE(help, nullptr);
    ASSERT_NE(help->menu(), nullptr);
    const QList<QAction *> entries = help->menu()->actions();
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries[0]->text(), StrTable::LoadStr(1));
    EXPECT_EQ(entries[1]->text(), StrTable::LoadStr(0));
    QSignalSpy helpShown(GlobalConnecter::getInstance(), &GlobalConnecter::sigShowHelpWindow);
    QSignalSpy aboutShown(GlobalConnecter::getInstance(), &GlobalConnecter::sigShowAboutWindow);
    entries[0]->trigger();
    EXPECT_EQ(helpShown.count(), 1);
    EXPECT_EQ(aboutShown.count(), 0);
    entries[1]->trigger();
    EXPECT_EQ(aboutShown.count(), 1);
}

// setError(4101) is expected to ask through an input sheet. The typed code is sent at once and is
// kept for the next Return; when the sheet is quit, nothing more is sent.
TEST_F(WizardTest, AnAskedOneTimeCodeGoesWithThisAndEveryLaterConnect) {
    openFilled();
    vanegui::whenShown<VaneInputSheet>([](VaneInputSheet *s) {
        QTest::keyClicks(s->getLineEdit(), QStringLiteral("123456"));
        s->button(QMessageBox::Ok)->click();
    });
    wizard->setError(4101, PObject());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].otp, QStringLiteral("123456"));

    // The second connect reads the same held record, so the code from the first answer is still in
    // it.
    QTest::keyClick(wizard.get(), Qt::Key_Return);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].otp, QStringLiteral("123456"));

    vanegui::whenShown<VaneInputSheet>([](VaneInputSheet *s) { s->quit(); });
    wizard->setError(4101, PObject());
    EXPECT_EQ(sent.size(), 2u) << "a cancelled code sends nothing";
}

// Each case starts from a record holding a code and an accepted certificate, then confirms the
// error's sheet. Only 4102 is expected to clear both. No case may ask a question or send, and each
// must leave the wizard off the summary page with no sheet left.
TEST_F(WizardTest, ErrorsShowTheirTextAndOnlyAWrongCodeChangesTheRecord) {
    const struct {
        int code;
        bool clearsCodeAndCertificate;
    } cases[] = {{4102, true}, {kSslChanged, false}, {4, false}, {53255, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        openFilled();
        record()->otp = QStringLiteral("111111");
        record()->ssl_allow_untrust = true;
        QString shown;
        int questions = 0;
        vanegui::whenShown<VaneMessageSheet>([&](VaneMessageSheet *s) {
            shown = sheetText(s);
            s->button(QMessageBox::Ok)->click();
        });
        wizard->setError(c.code, PObject());
        // Counts QuenMessageSheet children still present once setError has returned.
        questions += wizard->findChildren<QuenMessageSheet *>().size();
        EXPECT_TRUE(shown.contains(ErrorHelper::fromProtocolError(c.code))) << shown.toStdString();
        EXPECT_EQ(questions, 0);
        EXPECT_TRUE(sent.empty());
        // For 4102 the code is gone, so true equals true; for the others it is still 111111, so
        // false equals false.
        EXPECT_EQ(record()->otp.isEmpty(), c.clearsCodeAndCertificate);
        EXPECT_EQ(!record()->ssl_allow_untrust, c.clearsCodeAndCertificate);
        EXPECT_FALSE(wizard->onSummaryPage());
        EXPECT_TRUE(wizard->findChildren<VaneMessageSheet *>().isEmpty());
    }
    EXPECT_TRUE(ErrorHelper::fromProtocolError(4102).contains(StrTable::LoadStr(142)));
}

// Tries both certificate errors, declined and then confirmed. Declining the first question sends
// nothing and leaves the flag false. Confirming brings a second question, and agreeing there sends
// once with the flag set and keeps it set on the record.
TEST_F(WizardTest, AnUntrustedCertificateConfirmedTwiceIsAcceptedForTheNextConnects) {
    for (int code : {kSslVerifyFail, kSslHostnameMismatch}) {
        for (bool confirm : {false, true}) {
            SCOPED_TRACE(std::to_string(code) + (confirm ? " confirmed" : " declined"));
            sent.clear();
            openFilled();
            record()->ssl_allow_untrust = false;
            int asked = 0;
            vanegui::whenShown<QuenMessageSheet>([&, confirm](QuenMessageSheet *first) {
                ++asked;
                if (!confirm) {
                    first->done(QMessageBox::Discard);
                    return;
                }
                // Installed inside the first handler, before first->done, so it is in place when
                // the second question appears.
                vanegui::whenShown<QuenMessageSheet>([&](QuenMessageSheet *second) {
                    ++asked;
                    second->done(QMessageBox::Ok);
                });
                first->done(QMessageBox::Ok);
            });
            PObject content;
            // The error content carries the host name the certificate questions are about.
            content["hostname"] = "nas.lan";
            wizard->setError(code, content);
            EXPECT_EQ(asked, confirm ? 2 : 1);
            ASSERT_EQ(sent.size(), confirm ? 1u : 0u);
            if (confirm) {
                EXPECT_TRUE(sent[0].ssl_allow_untrust);
            }
            EXPECT_EQ(record()->ssl_allow_untrust, confirm);
        }
    }
}

// Typing x appends to the filled address, giving nas.lanx. The changed address is expected to drop
// the code and certificate flag from what is sent.
TEST_F(WizardTest, ANewAddressForgetsTheAcceptedCertificateAndTheCode) {
    openFilled();
    record()->otp = QStringLiteral("123456");
    record()->ssl_allow_untrust = true;
    QTest::keyClicks(field(wizard.get(), "address"), QStringLiteral("x"));
    QTest::keyClick(wizard.get(), Qt::Key_Return);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].address, QStringLiteral("nas.lanx"));
    EXPECT_TRUE(sent[0].otp.isEmpty());
    EXPECT_FALSE(sent[0].ssl_allow_untrust);
}

// As on every page, the code is asked for; from the summary page nothing is
// sent with it.
TEST_F(WizardTest, ACodeAskedForOnTheSummaryPageIsAskedForAndNothingIsSent) {
    openFilled();
    goToSummary();
    bool asked = false;
    vanegui::whenShown<VaneInputSheet>([&](VaneInputSheet *s) {
        asked = true;
        s->getLineEdit()->setText(QStringLiteral("123456"));
        s->button(QMessageBox::Ok)->click();
    });
    // The same error as in the one-time code test, but raised on the summary page: the input sheet
    // must still appear, yet nothing is sent and the page stays.
    wizard->setError(4101, PObject());
    EXPECT_TRUE(asked) << "the question, not an error instead";
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(wizard->onSummaryPage());
}

// The wizard starts hidden; showSummaryPage must show it by itself, and Return there emits exactly
// one confirm.
TEST_F(WizardTest, TheSummaryPageShowsEvenWhenTheWizardWasHidden) {
    ASSERT_FALSE(wizard->isVisible());
    wizard->showSummaryPage();
    EXPECT_TRUE(wizard->isVisible());
    EXPECT_TRUE(wizard->onSummaryPage());

    QSignalSpy confirms(GlobalConnecter::getInstance(), &GlobalConnecter::sigConfirmAuth);
    QTest::keyClick(wizard.get(), Qt::Key_Return);
    EXPECT_EQ(confirms.count(), 1);
}

} // namespace
} // namespace inputform
