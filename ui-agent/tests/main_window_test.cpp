/*
 * Tests the main window as a whole. The header's arrow folds the event list away and back, which
 * changes the size the screen fit is designed for, at two display factors. Escape closes the
 * window, setBlock(true) runs a nested loop with a message sheet and a mask until setBlock(false),
 * and logs and status are passed on to the event list and the status panel. Each test builds its
 * own window after the string catalogue has been loaded once for the suite.
 */
#include "ui-agent/main-window/main_window.h"

#include "testing/support/gui/gui_test.h"
#include "testing/support/gui/screen_fit_check.h"
#include "ui-agent/common/str_table.h"
#include "ui-agent/event-table-widget/event_table_widget.h"
#include "ui-agent/main-window/expanded_header.h"
#include "widgets/dpi_info.h"
#include "widgets/vane_icon_button.h"
#include "widgets/vane_mask.h"
#include "widgets/vane_message_sheet.h"
#include "widgets/vane_screen_fit.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

class MainWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { StrTable::InitStrTable(); }

    // The test's resources hold no artwork.
    vanegui::MessageCapture m_messages;
};

// The header's arrow button names its artwork in the "image" property, which tells whether the
// list is folded open or shut.
QString arrowOf(MainWindow &window) {
    auto *button = window.findChild<ExpandedHeader *>()->findChild<VaneIconButton *>();
    return button->property("image").toString();
}

TEST_F(MainWindowTest, HeaderFoldsTheEventListAwayAndBack) {
    struct Case {
        double dpi;
        QSize expanded;
        QSize collapsed;
    };
    // The sizes scale with the display factor and are cut to whole pixels: 720 × 1.5 = 1080, 485 ×
    // 1.5 = 727.5 gives 727, and 205 × 1.5 = 307.5 gives 307.
    const Case cases[] = {
        {1.0, QSize(720, 485), QSize(720, 205)},
        {1.5, QSize(1080, 727), QSize(1080, 307)},
    };
    for (const Case &c : cases) {
        // The factor is set before each case builds a new window, so that window is laid out with
        // it.
        DPIinfo::getInstance().overrideForTest(c.dpi, 1.0);
        MainWindow window;
        window.show();
        auto *header = window.findChild<ExpandedHeader *>();
        ASSERT_NE(header, nullptr);
        auto *button = header->findChild<VaneIconButton *>();
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->text(), "Recent activities");
        auto *events = window.findChild<EventTableWidget *>();
        ASSERT_NE(events, nullptr);

        // A window larger than the test's screen takes the screen's room and
        // scrolls where it lacks room; its design is what the header sets.
        VaneScreenFit *fit = VaneScreenFit::of(&window);
        ASSERT_NE(fit, nullptr);
        EXPECT_EQ(fit->designedSize(), c.expanded) << c.dpi;
        EXPECT_TRUE(vanegui::fitsItsScreen(&window, c.expanded)) << c.dpi;
        EXPECT_EQ(arrowOf(window), "grid_arrow_on");
        EXPECT_TRUE(events->isVisible());

        // At factor 1, folding takes 280 pixels of height away (485 down to 205) and hides the
        // event list.
        button->click();
        EXPECT_FALSE(window.isExpanded());
        EXPECT_EQ(fit->designedSize(), c.collapsed) << c.dpi;
        EXPECT_TRUE(vanegui::fitsItsScreen(&window, c.collapsed)) << c.dpi;
        EXPECT_EQ(arrowOf(window), "grid_arrow_down");
        EXPECT_FALSE(events->isVisible());

        // The space bar on the header clicks the arrow as well.
        QTest::keyClick(header, Qt::Key_Space);
        EXPECT_TRUE(window.isExpanded());
        EXPECT_EQ(fit->designedSize(), c.expanded) << c.dpi;
        EXPECT_TRUE(vanegui::fitsItsScreen(&window, c.expanded)) << c.dpi;
        EXPECT_EQ(arrowOf(window), "grid_arrow_on");
        EXPECT_TRUE(events->isVisible());
    }
}

TEST_F(MainWindowTest, EscapeClosesOtherKeysDoNothing) {
    MainWindow window;
    EXPECT_EQ(window.windowTitle(), "Norvane Halcyra Agent");
    window.show();
    QTest::keyClick(&window, Qt::Key_A);
    QTest::keyClick(&window, Qt::Key_Return);
    EXPECT_TRUE(window.isVisible());
    QTest::keyClick(&window, Qt::Key_Escape);
    EXPECT_FALSE(window.isVisible());
}

TEST_F(MainWindowTest, BlockRunsUntilUnblocked) {
    MainWindow window;
    window.show();
    auto *sheet = window.findChild<VaneMessageSheet *>();
    ASSERT_NE(sheet, nullptr);
    EXPECT_FALSE(sheet->isVisible());

    bool sawSheet = false;
    bool sawMask = false;
    bool nestedReturned = false;
    QPointer<MainWindow> target(&window);
    // setBlock(true) below only returns after setBlock(false), so this timer looks at the window
    // from inside the blocking loop.
    QTimer::singleShot(100, &window, [&] {
        sawSheet = sheet->isVisible();
        const QList<VaneMask *> masks = window.findChildren<VaneMask *>();
        sawMask = masks.size() == 1 && masks.first()->isVisible();
        // Already blocked: a second request returns at once.
        window.setBlock(true);
        // Set only if the inner setBlock(true) has returned. If it blocked, the 5-second timer
        // would report it instead.
        nestedReturned = true;
        // Ends the block begun by the outer setBlock(true) call.
        window.setBlock(false);
    });
    // A fault must not leave the test in the loop.
    QTimer::singleShot(5000, &window, [target] {
        if (target) {
            ADD_FAILURE() << "still blocked after 5 s";
            target->setBlock(false);
        }
    });
    // Returns only after the 100 ms timer has run and unblocked the window, so the checks below
    // see the state after the block.
    window.setBlock(true);
    EXPECT_TRUE(sawSheet);
    EXPECT_TRUE(sawMask);
    EXPECT_TRUE(nestedReturned);
    EXPECT_FALSE(sheet->isVisible());
    for (VaneMask *mask : window.findChildren<VaneMask *>()) {
        EXPECT_FALSE(mask->isVisible());
    }

    // Blocking again reuses the one mask.
    QTimer::singleShot(50, &window, [&window] { window.setBlock(false); });
    window.setBlock(true);
    EXPECT_EQ(window.findChildren<VaneMask *>().size(), 1);
}

TEST_F(MainWindowTest, PassesLogsAndStatusOn) {
    MainWindow window;
    auto *events = window.findChild<EventTableWidget *>();
    ASSERT_NE(events, nullptr);
    // The list's rows, whichever of its tables holds them.
    auto rowCount = [events] {
        int rows = 0;
        for (QTableWidget *table : events->findChildren<QTableWidget *>()) {
            rows += table->rowCount();
        }
        return rows;
    };
    // The list may already hold rows when it is built, so the counts are taken relative to this
    // start.
    const int before = rowCount();
    LogData first;
    first.id = 1;
    first.type = vanenvk::LogType(1000);
    LogData second = first;
    second.id = 2;
    // Two entries with different ids add two rows, and clearLogs takes away just those rows.
    window.insertLog({first, second});
    EXPECT_EQ(rowCount(), before + 2);
    window.clearLogs();
    EXPECT_EQ(rowCount(), before);

    PObject content;
    content["last_backup_result"]["last_backup_status"] = "complete";
    // The same idle value as kIdle elsewhere. The content reaches the status panel, whose icon
    // label is found by name.
    window.updateStatus(0x2000, content);
    auto *icon = window.findChild<QLabel *>(QStringLiteral("status_icon"));
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->property("image").toString(), "status_m_done");
}

} // namespace
