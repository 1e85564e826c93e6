/*
 * Checks that a SubMenu shifts itself to overlap its parent QMenu on whichever side it opens. The
 * parent pops up first; a probe SubMenu gives the width needed for the left-hand opening point;
 * then one SubMenu per case pops up at an edge of the parent, and its position is compared. With
 * 1.5 passed to overrideForTest, the expected 6-pixel shift matches the 4-point overlap.
 */
#include "ui-agent/tray/sub_menu.h"

#include "testing/support/gui/gui_test.h"
#include "widgets/dpi_info.h"

#include <gtest/gtest.h>

#include <QTest>

namespace {

// The submenu overlaps its parent by 4 points on whichever side it opens.
TEST(SubMenuTest, OverlapsItsParentOnTheSideItOpens) {
    // The offscreen platform's notes on popups are no concern here.
    vanegui::MessageCapture messages;
    DPIinfo::getInstance().overrideForTest(1.5, 1.0);
    QMenu parent;
    parent.addAction(QStringLiteral("About"));
    // The parent must be on screen so that its geometry gives both opening points.
    parent.popup(QPoint(600, 300));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
    const QRect around = parent.geometry();

    struct Case {
        int openAtX;
        int expectedX;
    };
    // Measured only for its width: opening to the left starts at the parent's x minus this width.
    SubMenu probe(QStringLiteral("Troubleshoot"), &parent);
    probe.addAction(QStringLiteral("Export logs"));
    probe.adjustSize();
    const int width = probe.width();
    // Right side: opened just past the parent's right edge, the menu moves 6 pixels left; left
    // side: opened flush against the parent, it moves 6 pixels right.
    const Case cases[] = {
        {around.right() + 1, around.x() + around.width() - 6},
        {around.x() - width, around.x() - width + 6},
    };
    for (const Case &c : cases) {
        SubMenu menu(QStringLiteral("Troubleshoot"), &parent);
        menu.addAction(QStringLiteral("Export logs"));
        menu.popup(QPoint(c.openAtX, around.y() + 20));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&menu));
        EXPECT_EQ(menu.x(), c.expectedX) << "opened at " << c.openAtX;
        // Only x changes; the y of the opening point is kept.
        EXPECT_EQ(menu.y(), around.y() + 20);
        // Hidden before the next case's menu is created.
        menu.hide();
    }
}

} // namespace
