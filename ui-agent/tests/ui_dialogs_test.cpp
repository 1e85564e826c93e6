/*
 * GUI tests for the application message sheet, the one-time-code prompt, certificate warnings,
 * account-name parsing and protocol error texts. Sheets run their own loop, so each test registers
 * a whenShown handler before the call that opens a sheet. The handler records what it needs and
 * answers by key, click, done or quit, while guard ends a sheet left open after a time-out.
 * answerSheets chains handlers so that a flow of several sheets gets its answers in order.
 * DialogTest fixes the DPI, the button captions and an active parent window before each test; the
 * plain tests need only the string table.
 */
#include "lib/protocol/pobject.h"
#include "testing/support/gui/gui_test.h"
#include "testing/support/log_capture.h"
#include "ui-agent/common/error_helper.h"
#include "ui-agent/common/quen_message_sheet.h"
#include "ui-agent/common/str_table.h"
#include "ui-agent/common/ui_dialogs.h"
#include "widgets/component_strings.h"
#include "widgets/dpi_info.h"
#include "widgets/message_label.h"
#include "widgets/vane_input_sheet.h"
#include "widgets/vane_mask.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>

namespace {

// A parent window that records every key reaching it, so tests can check that keys meant for a
// sheet do not leak through.
class KeyWindow : public QWidget {
public:
    KeyWindow() { resize(600, 400); }
    QList<int> keys;

protected:
    void keyPressEvent(QKeyEvent *event) override { keys << event->key(); }
};

// Ends a sheet no action answered, so a fault cannot leave the test in the
// sheet's loop: the sheet refuses the harness's closing of windows.
template <class Sheet> void guard(Sheet *sheet, int ms = 5000) {
    // The QPointer becomes null if the sheet is destroyed first, so a sheet that ended normally is
    // not touched when the timer fires.
    QPointer<Sheet> target(sheet);
    // Using qApp as the context keeps the timer alive after the sheet is gone.
    QTimer::singleShot(ms, qApp, [target] {
        if (target && target->isVisible()) {
            ADD_FAILURE() << "sheet still open after the time-out";
            target->quit();
        }
    });
}

// Takes the first MessageLabel in the sheet, or gives an empty string if it has none.
QString textOf(QWidget *sheet) {
    const QList<MessageLabel *> labels = sheet->findChildren<MessageLabel *>();
    return labels.isEmpty() ? QString() : labels.first()->text();
}

// Answers the next sheets in turn with the given buttons, recording their
// texts, the height of `watched` while each is up, and how many showed.
struct SheetAnswers {
    QStringList texts;
    QList<int> heights;
    int shown = 0;
};

void answerSheets(QList<QMessageBox::StandardButton> answers, SheetAnswers *record,
                  QWidget *watched = nullptr) {
    // An empty list registers nothing, which ends the chain after the last answer.
    if (answers.isEmpty()) {
        return;
    }
    // mutable lets the lambda take answers from its own copy of the list.
    vanegui::whenShown<QuenMessageSheet>([answers, record, watched](QuenMessageSheet *s) mutable {
        guard(s);
        ++record->shown;
        record->texts << textOf(s);
        if (watched != nullptr) {
            record->heights << watched->height();
        }
        const QMessageBox::StandardButton answer = answers.takeFirst();
        // The handler for the remaining answers is registered before this click, so a sheet the
        // click leads to finds it already waiting.
        answerSheets(answers, record, watched);
        s->button(answer)->click();
    });
}

class DialogTest : public ::testing::Test {
protected:
    // The string table is loaded once for the suite; tests compare texts against its rows.
    static void SetUpTestSuite() { StrTable::InitStrTable(); }
    void SetUp() override {
        // A fixed scale keeps sheet sizes independent of the machine running the tests.
        DPIinfo::getInstance().overrideForTest(1.0, 1.0);
        // Fixed captions let the assertions compare button texts literally.
        ComponentStrings::getInstance().installStrings(
            {{QStringLiteral("ok"), QStringLiteral("OK")},
             {QStringLiteral("cancel"), QStringLiteral("Cancel")},
             {QStringLiteral("wizard_client_upgrade"), QStringLiteral("Upgrade")}});
        // Showing and activating the parent gives the sheets a visible, focused window to open
        // over and to take keys from.
        window.show();
        QApplication::setActiveWindow(&window);
    }

    vanegui::MessageCapture quiet;
    KeyWindow window;
};

// ---- application message sheet ----

TEST_F(DialogTest, AppSheetReturnConfirmsEscapeCancelsOrIsSwallowed) {
    // Keys are clicked on the parent while the sheet is up, and none may reach KeyWindow. An
    // Information sheet ignores Escape and X and returns 1024, the value of QMessageBox::Ok, on
    // Return. A Question sheet returns 0x800000, QMessageBox::Discard's value in Qt, on Escape.
    const struct {
        QuenMessageSheet::MessageType type;
        std::vector<Qt::Key> keys;
        int expected;
    } cases[] = {
        {VaneMessageSheet::Information, {Qt::Key_Escape, Qt::Key_X, Qt::Key_Return}, 1024},
        {VaneMessageSheet::Question, {Qt::Key_Escape}, 0x800000},
        {VaneMessageSheet::Question, {Qt::Key_Return}, 1024},
    };
    for (const auto &c : cases) {
        QuenMessageSheet sheet(c.type, QStringLiteral("text"), MsgBoxCustomBtnText(), &window);
        VaneMask::createMask(&sheet, &window);
        guard(&sheet);
        vanegui::whenShown<QuenMessageSheet>([&](QuenMessageSheet *) {
            for (Qt::Key key : c.keys) {
                QTest::keyClick(&window, key);
            }
        });
        EXPECT_EQ(sheet.exec(), c.expected);
        EXPECT_TRUE(window.keys.isEmpty());
    }
}

TEST_F(DialogTest, AppSheetCaptionsAndWidths) {
    // The Upgrade type labels Ok with the installed Upgrade caption and Discard with Cancel. A
    // custom caption replaces only the Ok text, and its empty second entry falls back to Cancel.
    QuenMessageSheet upgrade(VaneMessageSheet::Upgrade, QStringLiteral("t"), MsgBoxCustomBtnText(),
                             &window);
    EXPECT_EQ(upgrade.button(QMessageBox::Ok)->text(), QStringLiteral("Upgrade"));
    EXPECT_EQ(upgrade.button(QMessageBox::Discard)->text(), QStringLiteral("Cancel"));
    QuenMessageSheet custom(VaneMessageSheet::Upgrade, QStringLiteral("t"),
                            {QStringLiteral("Now"), QString()}, &window);
    EXPECT_EQ(custom.button(QMessageBox::Ok)->text(), QStringLiteral("Now"));
    EXPECT_EQ(custom.button(QMessageBox::Discard)->text(), QStringLiteral("Cancel"));
    QuenMessageSheet info(VaneMessageSheet::Information, QStringLiteral("t"), MsgBoxCustomBtnText(),
                          &window);
    EXPECT_EQ(info.button(QMessageBox::Ok)->text(), QStringLiteral("OK"));
    EXPECT_EQ(info.button(QMessageBox::Discard), nullptr);

    // The expected width is the parent width less 40 scaled by DPI, capped at 540 scaled, and a
    // parent of exactly 540 scaled gives 480 scaled. So 539 gives 499 and 600 gives 540; at DPI
    // 2.0, 1078 gives 998 and 1080 gives 960.
    const struct {
        double dpi;
        int parentWidth;
        int expected;
    } widths[] = {{1.0, 539, 499}, {1.0, 540, 480},  {1.0, 541, 501}, {1.0, 600, 540},
                  {1.0, 900, 540}, {2.0, 1080, 960}, {2.0, 1078, 998}};
    for (const auto &w : widths) {
        DPIinfo::getInstance().overrideForTest(w.dpi, 1.0);
        QWidget parent;
        parent.resize(w.parentWidth, 300);
        QuenMessageSheet sheet(VaneMessageSheet::Question, QStringLiteral("t"),
                               MsgBoxCustomBtnText(), &parent);
        EXPECT_EQ(sheet.width(), w.expected) << w.dpi << " " << w.parentWidth;
    }
}

TEST_F(DialogTest, AppSheetDropsTheSecondTextAndItsSpacing) {
    // The second text is built into its own label with a 20px line height; setting it empty must
    // remove that label.
    QuenMessageSheet sheet(VaneMessageSheet::Warning, QStringLiteral("main"),
                           QStringLiteral("second"), &window);
    ASSERT_EQ(sheet.findChildren<MessageLabel *>().size(), 2);
    EXPECT_TRUE(sheet.findChildren<MessageLabel *>()[1]->text().contains(
        QStringLiteral("line-height: 20px")));
    sheet.setInformativeText(QString());
    // The label is deleted later, so pending deferred deletions are run before the children are
    // counted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(sheet.findChildren<MessageLabel *>().size(), 1);
    // A sheet built without a second text gives the height the emptied sheet must return to.
    QuenMessageSheet plain(VaneMessageSheet::Warning, QStringLiteral("main"), &window);
    EXPECT_EQ(sheet.height(), plain.height()) << "no spacing left behind";
}

TEST_F(DialogTest, AppSheetRefusesTheWindowsCloseAndKeepsTabInside) {
    // A line edit outside the sheet and a link inside it give Tab somewhere else to go.
    auto *outside = new QLineEdit(&window);
    outside->show();
    QuenMessageSheet sheet(VaneMessageSheet::Question, QStringLiteral("<a href='x'>link</a>"),
                           MsgBoxCustomBtnText(), &window);
    VaneMask::createMask(&sheet, &window);
    guard(&sheet);
    bool closed = true;
    QList<QWidget *> visited;
    vanegui::whenShown<QuenMessageSheet>([&](QuenMessageSheet *s) {
        // close() on the parent must return false while the sheet is up.
        closed = window.close();
        // Each key goes to the window and then to whichever widget holds focus; every widget
        // focused afterwards must lie inside the sheet.
        for (Qt::Key key : {Qt::Key_Tab, Qt::Key_Tab, Qt::Key_Tab, Qt::Key_Backtab}) {
            QTest::keyClick(&window, key);
            visited << window.focusWidget();
            if (QWidget *f = window.focusWidget()) {
                QTest::keyClick(f, key);
                visited << window.focusWidget();
            }
        }
        // done ends the sheet with Ok from inside the handler, so exec returns 1024.
        s->done(QMessageBox::Ok);
    });
    EXPECT_EQ(sheet.exec(), 1024);
    EXPECT_FALSE(closed);
    for (QWidget *w : visited) {
        ASSERT_NE(w, nullptr);
        EXPECT_TRUE(sheet.isAncestorOf(w)) << w->metaObject()->className();
    }
    EXPECT_TRUE(window.close()) << "closing works again after done";
}

// ---- one-time code ----

TEST_F(DialogTest, GetOtpGivesTheCodeOnlyOnOk) {
    // Typing then Escape, the Discard button and quit all return -1 and leave the code as it was.
    // Ok with nothing typed returns 0 and empties the code, and Return after typing returns 0 with
    // the typed code.
    const struct {
        std::function<void(VaneInputSheet *)> answer;
        int expected;
        QString code;
    } cases[] = {
        {[](VaneInputSheet *s) {
             QTest::keyClicks(s->getLineEdit(), QStringLiteral("987654"));
             QTest::keyClick(s->getLineEdit(), Qt::Key_Escape);
         },
         -1, QStringLiteral("untouched")},
        {[](VaneInputSheet *s) { s->button(QMessageBox::Discard)->click(); }, -1,
         QStringLiteral("untouched")},
        {[](VaneInputSheet *s) { s->quit(); }, -1, QStringLiteral("untouched")},
        {[](VaneInputSheet *s) { s->button(QMessageBox::Ok)->click(); }, 0, QString()},
        {[](VaneInputSheet *s) {
             QTest::keyClicks(s->getLineEdit(), QStringLiteral("123456"));
             QTest::keyClick(s->getLineEdit(), Qt::Key_Return);
         },
         0, QStringLiteral("123456")},
    };
    for (const auto &c : cases) {
        // The preset value shows whether getOtp wrote to code at all.
        QString code = QStringLiteral("untouched");
        QString prompt;
        vanegui::whenShown<VaneInputSheet>([&](VaneInputSheet *s) {
            guard(s);
            prompt = textOf(s);
            c.answer(s);
        });
        EXPECT_EQ(getOtp(&window, code), c.expected);
        EXPECT_EQ(code, c.code);
        // The prompt must contain catalogue row 84, and no mask may be left on the window after
        // each case.
        EXPECT_TRUE(prompt.contains(StrTable::LoadStr(84)));
        EXPECT_TRUE(window.findChildren<VaneMask *>().isEmpty());
    }
}

// ---- certificate warnings ----

PObject certificateReply(const std::string &host, const std::string &subject) {
    // Builds a server reply holding the certificate's host name and subject under error.
    PObject reply;
    reply["error"]["hostname"] = host;
    reply["error"]["subject"] = subject;
    return reply;
}

TEST_F(DialogTest, SslWarningCodes) {
    // Only 53252 to 53254 inclusive count as warnings; 53251 and 53255 check both edges.
    for (int code : {53251, 53252, 53253, 53254, 53255}) {
        EXPECT_EQ(isCodeSslWarn(code), code >= 53252 && code <= 53254) << code;
    }
}

// Code 53254 shows a first sheet and, on Ok, a second. The result is true only with Ok on both,
// and Discard on the first ends the flow after one sheet.
TEST_F(DialogTest, HostnameWarningNeedsBothConfirmations) {
    const PObject reply = certificateReply("nas.example", "other.example");
    const struct {
        QList<QMessageBox::StandardButton> answers;
        bool expected;
        int sheets;
    } cases[] = {
        {{QMessageBox::Ok, QMessageBox::Discard}, false, 2},
        {{QMessageBox::Ok, QMessageBox::Ok}, true, 2},
        {{QMessageBox::Discard}, false, 1},
    };
    for (const auto &c : cases) {
        SheetAnswers record;
        answerSheets(c.answers, &record);
        EXPECT_EQ(showSslWarnAndGetConfirmInput(53254, &window, reply), c.expected);
        EXPECT_EQ(record.shown, c.sheets);
        ASSERT_FALSE(record.texts.isEmpty());
        // The first text holds row 212 filled with the host and then the subject, plus a styled
        // link and three runs at normal weight.
        EXPECT_TRUE(record.texts[0].contains(StrTable::LoadStr(212).arg(
            QStringLiteral("nas.example"), QStringLiteral("other.example"))));
        EXPECT_TRUE(record.texts[0].contains(QStringLiteral("style='color:#0086E5;'href=")));
        // A long explanation, not a heading: the regular weight.
        EXPECT_EQ(record.texts[0].count(QStringLiteral("font-weight: normal;")), 3);
        if (c.sheets == 2) {
            // The second sheet repeats the host through row 213.
            EXPECT_TRUE(record.texts[1].contains(
                StrTable::LoadStr(213).arg(QStringLiteral("nas.example"))));
        }
    }
}

TEST_F(DialogTest, ChangedCertificateAsksOnce) {
    for (QMessageBox::StandardButton answer : {QMessageBox::Ok, QMessageBox::Discard}) {
        SheetAnswers record;
        answerSheets({answer}, &record);
        // Code 53253 asks once, and its text is exactly row 210, with no markup added around it.
        EXPECT_EQ(showSslWarnAndGetConfirmInput(53253, &window, PObject()),
                  answer == QMessageBox::Ok);
        EXPECT_EQ(record.shown, 1);
        EXPECT_EQ(record.texts.value(0), StrTable::LoadStr(210)) << "unwrapped";
    }
    // 53248 lies outside the warning range, so the call returns false with no sheet and no
    // handler.
    EXPECT_FALSE(showSslWarnAndGetConfirmInput(53248, &window, PObject())) << "nothing shown";
}

TEST_F(DialogTest, CertificateNamesShowAsTextNotMarkup) {
    // The host and subject come from the server and are HTML-escaped before they enter the rich
    // text, so the injected tags show as text and form no link.
    const PObject reply =
        certificateReply("h<b>x</b>", "<a href=\"https://evil.example/\">click</a>");
    SheetAnswers record;
    answerSheets({QMessageBox::Discard}, &record);
    EXPECT_FALSE(showSslWarnAndGetConfirmInput(53254, &window, reply));
    ASSERT_EQ(record.texts.size(), 1);
    EXPECT_FALSE(record.texts[0].contains(QStringLiteral("evil.example/\">")));
    EXPECT_FALSE(record.texts[0].contains(QStringLiteral("<b>x")));
    EXPECT_TRUE(record.texts[0].contains(
        QStringLiteral("&lt;a href=&quot;https://evil.example/&quot;&gt;click&lt;/a&gt;")));
    EXPECT_TRUE(record.texts[0].contains(QStringLiteral("h&lt;b&gt;x&lt;/b&gt;")));
}

TEST_F(DialogTest, ALowParentGrowsWhileTheSheetShowsAndShrinksBack) {
    const PObject reply = certificateReply("nas.example", "other.example");
    // With a 120-pixel parent, the height read while the sheet is up must exceed 120; with 900 it
    // must stay the same. After the call, both must be back at their set height.
    const struct {
        int height;
        bool grows;
    } cases[] = {{120, true}, {900, false}};
    for (const auto &c : cases) {
        window.setFixedHeight(c.height);
        SheetAnswers record;
        answerSheets({QMessageBox::Discard}, &record, &window);
        showSslWarnAndGetConfirmInput(53254, &window, reply);
        ASSERT_EQ(record.heights.size(), 1);
        if (c.grows) {
            EXPECT_GT(record.heights[0], c.height);
        } else {
            EXPECT_EQ(record.heights[0], c.height);
        }
        EXPECT_EQ(window.height(), c.height);
    }
}

// ---- account names ----

TEST(AccountNames, ParseUserNameSplitsAtTheLastSlashElseBackslash) {
    // The user part follows the last slash if there is one, otherwise the last backslash; in
    // A\B/c\d the slash wins although a backslash comes later. With no separator the domain
    // becomes empty, replacing the stale value.
    const struct {
        std::string name;
        std::string user;
        std::string domain;
    } cases[] = {
        {"CORP\\alice", "alice", "CORP"},
        {"corp.example/bob", "bob", "corp.example"},
        {"A\\B/c\\d", "c\\d", "A\\B"},
        {"a/b/c", "c", "a/b"},
        {"A\\B\\c", "c", "A\\B"},
        {"plain", "plain", ""},
        {"DOM\\", "", "DOM"},
        {"", "", ""},
    };
    for (const auto &c : cases) {
        std::string user = c.name;
        std::string domain = "stale";
        parseUserName(user, domain);
        EXPECT_EQ(user, c.user) << c.name;
        EXPECT_EQ(domain, c.domain) << c.name;
    }
}

TEST(AccountNames, ParsingByDelimiterSplitsAtTheLastOccurrence) {
    // With no delimiter both outputs get the whole text, as the abc case shows. Otherwise the
    // split is at the last occurrence and the delimiter itself is dropped.
    const struct {
        std::string text;
        std::string delimiter;
        std::string before;
        std::string after;
    } cases[] = {
        {"a:b:c", ":", "a:b", "c"}, {"abc:", ":", "abc", ""}, {":abc", ":", "", "abc"},
        {"abc", ":", "abc", "abc"}, {"", ":", "", ""},
    };
    for (const auto &c : cases) {
        std::string before = "x";
        std::string after = "y";
        parsingByDelimiter(c.text, before, after, c.delimiter);
        EXPECT_EQ(before, c.before) << c.text;
        EXPECT_EQ(after, c.after) << c.text;
    }
    QString text = QStringLiteral("v");
    // addSpanTag wraps the text in a span with a fixed colour.
    addSpanTag(text);
    EXPECT_EQ(text, QStringLiteral("<span style=\"color: #0086E6\">v</span>"));
}

// ---- protocol error texts ----

TEST(ErrorTexts, EachCodeGivesItsCatalogueRow) {
    // These tests are outside the fixture, so each one loads the string table itself.
    StrTable::InitStrTable();
    const struct {
        int code;
        int row;
    } cases[] = {
        {4096, 181},
        {4098, 181},
        {4099, 147},
        {4100, 172},
        {4102, 142},
        {4103, 83},
        {4104, 179},
        {4106, 134},
        {4108, 130},
        {4109, 131},
        {4110, 160},
        {4111, 132},
        {4112, 150},
        {4113, 151},
        {4114, 165},
        {4115, 166},
        {4116, 133},
        {12289, 157},
        {12290, 136},
        {12294, 169},
        {12295, 168},
        {16387, 183},
        {53249, 144},
        {53250, 128},
        {53252, 164},
        {53253, 162},
        {53254, 163},
        // The fall-backs: 0xD0 in bits 8 to 15 is a connection failure.
        {4097, 170},
        {4101, 170},
        {4107, 170},
        {12291, 170},
        {12293, 170},
        {0, 170},
        {-1, 170},
        {53248, 129},
        {53251, 129},
        {53255, 129},
        {53503, 129},
        {0x1D0FF, 129},
        {53504, 170},
    };
    // As worked cases, 0x1D0FF has 0xD0 in bits 8 to 15 and gets row 129 although higher bits are
    // set, while 53504 is 0xD100 and gets row 170.
    for (const auto &c : cases) {
        EXPECT_EQ(ErrorHelper::fromProtocolError(c.code), StrTable::LoadStr(c.row)) << c.code;
    }
    // Row 162 is also checked as literal English, pinning the catalogue text itself.
    EXPECT_EQ(ErrorHelper::fromProtocolError(53253),
              QStringLiteral("SSL certificate has been changed."));
}

TEST(ErrorTexts, HelpCodesCarryTheirLink) {
    StrTable::InitStrTable();
    // Help links are built on the host from VANE_SHORT_LINK_HOST with an https scheme.
    const QString host = QStringLiteral("https://" VANE_SHORT_LINK_HOST);
    EXPECT_EQ(
        ErrorHelper::fromProtocolError(4105),
        QStringLiteral("You don't have enough permissions to use the backup agent. Contact the "
                       "system administrator for assistance. (<a href=\"") +
            host + QStringLiteral("/chhfs\">Learn more</a>)"));
    EXPECT_EQ(ErrorHelper::fromProtocolError(16385),
              QStringLiteral("The current agent version is outdated. Update the agent through <a "
                             "href=\"") +
                  host + QStringLiteral("/pkgdownload\">Fetch Hub</a>."));
    const QString newer = ErrorHelper::fromProtocolError(16386);
    EXPECT_TRUE(newer.endsWith(QStringLiteral("from <a href=\"") + host +
                               QStringLiteral("/pkgdownload\">Fetch Hub</a>.")))
        << newer.toStdString();
    // No % may remain, so every placeholder in the row was filled.
    EXPECT_FALSE(newer.contains(QLatin1Char('%')));
}

TEST(ErrorTexts, TheCodeIsLoggedAsItsUnsigned32BitValue) {
    StrTable::InitStrTable();
    std::string log;
    {
        // The capture collects log output while it is in scope.
        vanetest::LogCapture capture;
        ErrorHelper::fromProtocolError(-1);
        ErrorHelper::fromProtocolError(4096);
        log = capture.text();
    }
    // -1 is logged as 4294967295, that is 2^32 − 1, its unsigned 32-bit value.
    EXPECT_NE(log.find("[INFO] error-helper (10): Receive protocol error: 4294967295\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Receive protocol error: 4096\n"), std::string::npos);
    {
        // With this configuration line the INFO message from the same call is no longer logged.
        vanetest::LogCapture quietLog("default_component=4\n");
        ErrorHelper::fromProtocolError(4096);
        EXPECT_EQ(quietLog.text().find("Receive protocol error"), std::string::npos);
    }
}

} // namespace
