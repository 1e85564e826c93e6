/*
 * Tests the status panel by passing updateStatus a status value and a PObject content, then
 * reading the panel's named children into a Shown record: title, icon name, text, trust and portal
 * buttons, and the address and user labels. The status category sits in the bits from 12 upward.
 * Idle, transfer, pause and error categories change the panel, and the other categories only
 * refresh the server column. The server column comes from the ServiceStatusManager singleton,
 * which storeLink fills and TearDown clears, so no link survives from one test to the next.
 * bytesToHumanReadable, which formats transfer sizes, is checked on its own at the start.
 */
#include "ui-agent/main-window/main_status_widget.h"

#include "testing/support/gui/gui_test.h"
#include "ui-agent/common/error_helper.h"
#include "ui-agent/common/global_connecter.h"
#include "ui-agent/common/service_status_manager.h"
#include "ui-agent/common/str_table.h"
#include "widgets/dpi_info.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTextBrowser>
#include <QTextDocument>

#include <ostream>

// Lets gtest print QString values in failure messages as quoted text. It is declared at global
// scope, next to QString, so gtest's lookup finds it.
static void PrintTo(const QString &text, std::ostream *out) {
    *out << '"' << text.toStdString() << '"';
}

namespace {

// The category is the value shifted right by 12. These are categories 2, 3, 4, 5 and 15, with the
// low bits zero.
constexpr unsigned kIdle = 0x2000;
constexpr unsigned kBackingUp = 0x3000;
constexpr unsigned kRestoring = 0x4000;
constexpr unsigned kPaused = 0x5000;
constexpr unsigned kError = 0xF000;

// 2025-12-13 10:00 and 2025-12-14 10:00 UTC (the harness runs in UTC).
constexpr unsigned long long kLastTime = 1765620000ULL;
// Exactly 86400 seconds, one day, after kLastTime.
constexpr unsigned long long kNextTime = 1765706400ULL;

// The text of a one-line rich text, no-break spaces kept.
QString plain(const QString &richText) {
    QTextDocument document;
    document.setHtml(richText);
    return document.toRawText();
}

// As the text area shows it.
QString plainText(const QString &richText) {
    QTextDocument document;
    document.setHtml(richText);
    return document.toPlainText();
}

// A null result or a zero time leaves that key out, so a case can test missing fields.
PObject idleContent(const char *result, unsigned long long last, unsigned long long next) {
    PObject content;
    if (result != nullptr) {
        content["last_backup_result"]["last_backup_status"] = result;
    }
    if (last != 0) {
        content["last_backup_result"]["last_success_time"] = last;
    }
    if (next != 0) {
        content["next_backup_time"] = next;
    }
    return content;
}

// The total is always twice the progress, but the shown percentage comes from total_progress. For
// example, progress 1500000 of 3000000 with percent 42 shows "(42%)", not 50%.
PObject transferContent(unsigned long long progress, int speed, unsigned long long percent) {
    PObject content;
    content["transfer"]["progress"] = progress;
    content["transfer"]["total"] = progress * 2;
    content["transfer"]["speed"] = speed;
    content["total_progress"] = percent;
    return content;
}

PObject errorContent(int code) {
    PObject content;
    content["error"]["code"] = code;
    return content;
}

// What the panel shows, read from its named children.
struct Shown {
    QString title;
    QString icon;
    QString text;
    bool trustVisible;
    bool trustEnabled;
    bool portalVisible;
    QString address;
    QString username;

    // Lets a test compare the whole panel at once, as OtherCategoriesChangeOnlyTheServerColumn
    // does.
    bool operator==(const Shown &o) const {
        return title == o.title && icon == o.icon && text == o.text &&
               trustVisible == o.trustVisible && trustEnabled == o.trustEnabled &&
               portalVisible == o.portalVisible && address == o.address && username == o.username;
    }
};

class MainStatusWidgetTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { StrTable::InitStrTable(); }
    // The link lives in a singleton, not in the panel, so it is cleared here or it would appear in
    // the next test's server column.
    void TearDown() override { ServiceStatusManager::getInstance()->clearConnectionInfo(); }

    // EXPECT rather than ASSERT: a missing child is reported, and the test goes on with a null
    // pointer.
    template <class T> T *child(const char *name) {
        T *found = m_panel.findChild<T *>(QLatin1String(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    // Buttons are read with isHidden, because the panel is never shown and isVisible would be
    // false for every child of a widget that is not shown.
    Shown shown() {
        auto *trust = child<QPushButton>("trust_button");
        return {plain(child<QLabel>("status_title")->text()),
                child<QLabel>("status_icon")->property("image").toString(),
                child<QTextBrowser>("status_text")->toPlainText(),
                !trust->isHidden(),
                trust->isEnabled(),
                !child<QPushButton>("portal_button")->isHidden(),
                plain(child<QLabel>("address_value")->text()),
                plain(child<QLabel>("username_value")->text())};
    }

    // Only the address and the user are set. The panel reads them on its next updateStatus, which
    // is why each test calls updateStatus after storing a link.
    static void storeLink(const QString &address, const QString &user) {
        vaneui::ConnectionInfo link;
        link.address = address;
        link.username = user;
        ServiceStatusManager::getInstance()->setConnectionInfo(link);
    }

    // The test's resources hold no artwork.
    vanegui::MessageCapture m_messages;
    // Declared after the message capture, so the capture is already in place when the panel is
    // built.
    MainStatusWidget m_panel;
};

// Sizes switch to the next unit at 1000 of the smaller one and are shown with three significant
// digits. For example, 1500000 bytes is 1500000 / 1048576 ≈ 1.4305, shown as "1.43 MB". 1023999
// bytes is 999.999 KB, which rounds to three digits as "1e+03 KB".
TEST(BytesToHumanReadable, ThresholdsAreAThousandOfTheSmallerUnit) {
    struct Case {
        unsigned long long bytes;
        const char *text;
    };
    const Case cases[] = {
        {0, "0 Bytes"},
        {999, "999 Bytes"},
        {1000, "0.977 KB"},
        {1023999, "1e+03 KB"},
        {1024000, "0.977 MB"},
        {1500000, "1.43 MB"},
        {1048575999, "1e+03 MB"},
        {1048576000, "0.977 GB"},
        {1073741824000ULL, "0.977 TB"},
        {1ULL << 40, "1 TB"},
        // The shift drops the remainder before the division.
        {(1ULL << 40) + (1ULL << 30) - 1, "1 TB"},
        {~0ULL, "1.68e+07 TB"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(bytesToHumanReadable(c.bytes), QString::fromLatin1(c.text)) << c.bytes;
    }
}

TEST_F(MainStatusWidgetTest, StartsIdleWithThePortalButtonOnly) {
    const Shown s = shown();
    EXPECT_EQ(s.title, "Idle");
    EXPECT_EQ(s.icon, "status_m_idle");
    EXPECT_FALSE(s.trustVisible);
    EXPECT_TRUE(s.portalVisible);

    // The portal button's click is passed on as the GlobalConnecter singleton's sigLoginPortal
    // signal.
    QSignalSpy portal(GlobalConnecter::getInstance(), &GlobalConnecter::sigLoginPortal);
    child<QPushButton>("portal_button")->click();
    EXPECT_EQ(portal.count(), 1);
}

TEST_F(MainStatusWidgetTest, IdleShowsTheLastResultAndTheBackupTimes) {
    struct Case {
        const char *result;
        unsigned long long last;
        unsigned long long next;
        const char *title;
        const char *icon;
        const char *text;
    };
    // The last and next times each add a labelled line, and only when neither is present does the
    // text say there is no schedule.
    const Case cases[] = {
        {"complete", kLastTime, 0, "Completed", "status_m_done",
         "Last backup time:\n2025-12-13 10:00"},
        {"partial_success", 0, kNextTime, "Partially complete", "status_m_partial",
         "Next backup time:\n2025-12-14 10:00"},
        {"cancel", kLastTime, kNextTime, "Canceled", "status_m_cancel",
         "Last backup time:\n2025-12-13 10:00\nNext backup time:\n2025-12-14 10:00"},
        {"failure", 0, 0, "Failed", "status_m_error", "No backup schedule"},
        // Compared exactly: another case is no known result.
        {"Complete", 0, 0, "Idle", "status_m_idle", "No backup schedule"},
        {nullptr, 0, 0, "Idle", "status_m_idle", "No backup schedule"},
    };
    for (const Case &c : cases) {
        // The same panel is reused for every case, so each update must overwrite everything the
        // previous case set.
        m_panel.updateStatus(kIdle, idleContent(c.result, c.last, c.next));
        const Shown s = shown();
        const char *name = c.result != nullptr ? c.result : "(none)";
        EXPECT_EQ(s.title, c.title) << name;
        EXPECT_EQ(s.icon, c.icon) << name;
        EXPECT_EQ(s.text, c.text) << name;
        EXPECT_FALSE(s.trustVisible) << name;
        EXPECT_TRUE(s.portalVisible) << name;
    }
}

TEST_F(MainStatusWidgetTest, TransferShowsProgressAndSpeed) {
    struct Case {
        unsigned status;
        unsigned long long progress;
        int speed;
        const char *title;
        const char *text;
    };
    // The restore title ends in a no-break space, which plain() keeps. A speed of 2048 bytes per
    // second shows as 2 KB/s.
    const Case cases[] = {
        {kBackingUp, 1500000, 2048, "Backing up...", "1.43 MB (42%)\n(2 KB/s)"},
        {kRestoring, 999, 0, "Restoring...\u00a0", "999 Bytes (42%)\n(0 Bytes/s)"},
        // A negative speed is no speed at all, not 16 million terabytes.
        {kBackingUp, 1ULL << 40, -5, "Backing up...", "1 TB (42%)\n(0 Bytes/s)"},
    };
    for (const Case &c : cases) {
        m_panel.updateStatus(c.status, transferContent(c.progress, c.speed, 42));
        const Shown s = shown();
        EXPECT_EQ(s.title, c.title);
        EXPECT_EQ(s.icon, "status_m_backing_up");
        EXPECT_EQ(s.text, c.text);
    }
    // A status without "transfer" keeps the last transfer line.
    m_panel.updateStatus(kBackingUp, transferContent(1500000, 2048, 42));
    m_panel.updateStatus(kBackingUp, PObject());
    EXPECT_EQ(shown().text, "1.43 MB (42%)\n(2 KB/s)");
}

TEST_F(MainStatusWidgetTest, PauseShowsTheBackupWindow) {
    // An error comes first, so the pause has to replace its title and text and leave the trust
    // button hidden.
    m_panel.updateStatus(kError, errorContent(4106));
    m_panel.updateStatus(kPaused, PObject());
    const Shown s = shown();
    EXPECT_EQ(s.title, "Paused");
    EXPECT_EQ(s.icon, "status_m_pause");
    EXPECT_EQ(s.text, "Paused by backup window");
    EXPECT_FALSE(s.trustVisible);
    EXPECT_TRUE(s.portalVisible);
}

TEST_F(MainStatusWidgetTest, ChangedCertificateOffersTrustOnce) {
    // A click on the trust button is passed on as a request to edit the connection.
    QSignalSpy edits(GlobalConnecter::getInstance(),
                     &GlobalConnecter::sigEditConnectionFromMainWindow);
    m_panel.updateStatus(kError, errorContent(53253));
    Shown s = shown();
    // The title ends in a no-break space, which plain() keeps.
    EXPECT_EQ(s.title, "Error\u00a0");
    EXPECT_EQ(s.icon, "status_m_error");
    // The text is compared as the text area shows ErrorHelper's rich text for the same code.
    EXPECT_EQ(s.text, plainText(ErrorHelper::fromProtocolError(53253)));
    EXPECT_TRUE(s.trustVisible);
    EXPECT_TRUE(s.trustEnabled);
    EXPECT_TRUE(s.portalVisible);

    auto *trust = child<QPushButton>("trust_button");
    // The first click disables the button, so the second click sends nothing.
    trust->click();
    trust->click(); // disabled now: no second request
    EXPECT_FALSE(trust->isEnabled());
    EXPECT_EQ(edits.count(), 1);

    // The same error again offers the button again.
    m_panel.updateStatus(kError, errorContent(53253));
    EXPECT_TRUE(trust->isEnabled());

    // Another error hides it; an error status without "error" keeps the text.
    m_panel.updateStatus(kError, errorContent(53248));
    s = shown();
    EXPECT_FALSE(s.trustVisible);
    EXPECT_EQ(s.text, plainText(ErrorHelper::fromProtocolError(53248)));
    m_panel.updateStatus(kError, PObject());
    EXPECT_EQ(shown().text, s.text);
}

TEST_F(MainStatusWidgetTest, RemovedDeviceHidesBothButtonsUntilIdle) {
    // After 53252, the following error 4106 keeps both buttons hidden, while the text follows the
    // latest error.
    m_panel.updateStatus(kError, errorContent(53252));
    m_panel.updateStatus(kError, errorContent(4106));
    Shown s = shown();
    EXPECT_EQ(s.text, plainText(ErrorHelper::fromProtocolError(4106)));
    EXPECT_FALSE(s.trustVisible);
    EXPECT_FALSE(s.portalVisible);

    // A transfer leaves the portal button as it was; idle brings it back.
    m_panel.updateStatus(kBackingUp, transferContent(1, 1, 1));
    EXPECT_FALSE(shown().portalVisible);
    m_panel.updateStatus(kIdle, PObject());
    EXPECT_TRUE(shown().portalVisible);
}

TEST_F(MainStatusWidgetTest, OtherCategoriesChangeOnlyTheServerColumn) {
    m_panel.updateStatus(kError, errorContent(53253));
    const Shown before = shown();
    int n = 0;
    // Every category except 2, 3, 4, 5 and 15, the ones this file's tests give meaning to.
    for (unsigned category : {0u, 1u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u}) {
        const QString address = QStringLiteral("nas-%1.example").arg(++n);
        storeLink(address, QStringLiteral("user%1").arg(n));
        // Shifting by 12 makes the status value. For example, category 6 gives 0x6000.
        m_panel.updateStatus(category << 12, errorContent(4106));
        // Only the server column may differ from the panel as it was after the error.
        Shown expected = before;
        expected.address = address;
        expected.username = QStringLiteral("user%1").arg(n);
        EXPECT_EQ(shown(), expected) << "category " << category;
    }
}

TEST_F(MainStatusWidgetTest, ServerColumnShowsTheStoredLink) {
    // No link stored: both empty.
    m_panel.updateStatus(kIdle, PObject());
    EXPECT_EQ(shown().address, "");
    EXPECT_EQ(shown().username, "");

    // Long enough that it cannot fit in the 230 points the address line is given.
    const QString longAddress =
        QStringLiteral("backup-server-in-the-basement-rack-number-seven.branch-office.example.com");
    storeLink(longAddress, QStringLiteral("ann<b>&amp;"));
    m_panel.updateStatus(kIdle, PObject());
    auto *address = child<QLabel>("address_value");
    const QString shownAddress = plain(address->text());
    // The cut address ends in U+2026, the single-character ellipsis.
    EXPECT_TRUE(shownAddress.endsWith(QChar(0x2026))) << shownAddress.toStdString();
    // Cut to 230 points in the font the line is drawn in.
    const double dpi = DPIinfo::getInstance().getDPI();
    QFont lineFont = QApplication::font();
    lineFont.setPixelSize(int(12 * dpi));
    EXPECT_LE(QFontMetrics(lineFont).horizontalAdvance(shownAddress), int(230 * dpi));
    // Wider than 200 points, so the text is cut near the limit and not far short of it.
    EXPECT_GT(QFontMetrics(lineFont).horizontalAdvance(shownAddress), int(200 * dpi));
    // The tooltip keeps the full address even though the line is cut.
    EXPECT_EQ(address->toolTip(), longAddress);
    // A user name is shown as typed, never as markup.
    EXPECT_EQ(shown().username, "ann<b>&amp;");
    EXPECT_EQ(vanegui::toolTipAsShown(child<QLabel>("username_value")->toolTip()), "ann<b>&amp;");
}

TEST_F(MainStatusWidgetTest, ServerColumnToolTipsShowTheTextAsTyped) {
    for (const char *typed : {"<b>Bold</b>", "a & b", "<i>", "&lt;i&gt; x", "nas.example"}) {
        SCOPED_TRACE(typed);
        const QString text = QString::fromLatin1(typed);
        storeLink(text, text);
        m_panel.updateStatus(kIdle, PObject());
        for (const char *name : {"address_value", "username_value"}) {
            const QString tip = child<QLabel>(name)->toolTip();
            EXPECT_EQ(vanegui::toolTipAsShown(tip).toStdString(), text.toStdString()) << name;
            // Texts that Qt might take for rich text are changed in the tooltip so that they still
            // appear as typed. Other texts must stay exactly as they are.
            if (!Qt::mightBeRichText(text)) {
                EXPECT_EQ(tip, text) << name << ": a text Qt shows as it stands is left alone";
            }
        }
    }
}

} // namespace
