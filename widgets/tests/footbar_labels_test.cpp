/*
 * Tests VaneFootbar's horizontal row and two labels. The footbar queues widgets pushed to its left
 * and right sides and lays them out only in init(). It scales margins and spacing from design
 * pixels by DPIinfo's factor, truncating, and setMargins and setSpacing take design pixels too.
 * VaneLabel is checked for its style section and for a minimum height that follows heightForWidth
 * when word-wrapped under a Minimum vertical policy. LinkLabel is checked for its clicked signal
 * and for its hover cursor and underline.
 */
#include "testing/support/gui/gui_test.h"
#include "widgets/dpi_info.h"
#include "widgets/image_manager.h"
#include "widgets/link_label.h"
#include "widgets/style_manager.h"
#include "widgets/tests/ui_fixture.h"
#include "widgets/vane_footbar.h"
#include "widgets/vane_label.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

namespace {

// Null when the footbar's layout is not a QHBoxLayout, hence the ASSERT_NE in the first footbar
// test.
QHBoxLayout *rowOf(VaneFootbar &footbar) {
    return qobject_cast<QHBoxLayout *>(footbar.layout());
}

// Truncates toward zero like the footbar does: 7 design pixels at 1.5 give 10, not 11.
int scaled(int designPixels) {
    return static_cast<int>(designPixels * DPIinfo::getInstance().getDPI());
}

TEST(VaneFootbar, MarginsAndSpacingAreScaledByTheDpiFactor) {
    // Both 1.5 and the factor in force when the test starts, which may be the same value.
    const double screens[] = {1.5, DPIinfo::getInstance().getDPI()};
    for (double dpi : screens) {
        // The second factor stays 1.0; scaled() and the footbar both follow the first, which
        // getDPI returns.
        DPIinfo::getInstance().overrideForTest(dpi, 1.0);
        VaneFootbar footbar;
        footbar.init();
        QHBoxLayout *row = rowOf(footbar);
        ASSERT_NE(row, nullptr);
        // The defaults are 20, 8, 20, 8 design pixels of margin and 10 of spacing.
        EXPECT_EQ(row->contentsMargins(), QMargins(scaled(20), scaled(8), scaled(20), scaled(8)))
            << dpi;
        EXPECT_EQ(row->spacing(), scaled(10)) << dpi;
        footbar.setMargins(7, 7, 7, 7);
        EXPECT_EQ(row->contentsMargins(), QMargins(scaled(7), scaled(7), scaled(7), scaled(7)));
        // Zero margins stay zero at any factor and leave the spacing as it was.
        footbar.setMargins(0, 0, 0, 0);
        EXPECT_EQ(row->contentsMargins(), QMargins(0, 0, 0, 0));
        EXPECT_EQ(row->spacing(), scaled(10));
        footbar.setSpacing(3);
        EXPECT_EQ(row->spacing(), scaled(3));
    }
    DPIinfo::getInstance().overrideForTest(1.5, 1.0);
    VaneFootbar footbar;
    footbar.init();
    footbar.setMargins(7, 7, 7, 7);
    // 7 x 1.5 is 10.5, truncated to 10; the spacing is 10 x 1.5 = 15.
    EXPECT_EQ(rowOf(footbar)->contentsMargins(), QMargins(10, 10, 10, 10)) << "10.5 truncated";
    EXPECT_EQ(rowOf(footbar)->spacing(), 15);
}

TEST(VaneFootbar, LeftWidgetsThenAStretchThenRightWidgets) {
    VaneFootbar footbar;
    auto *help = new QPushButton(QStringLiteral("Help"));
    auto *back = new QPushButton(QStringLiteral("Back"));
    auto *next = new QPushButton(QStringLiteral("Next"));
    // Pushes are interleaved: the left widget still comes first in the row, and the right widgets
    // keep their push order.
    footbar.pushRightWidget(back);
    footbar.pushLeftWidget(help);
    footbar.pushRightWidget(next);
    EXPECT_EQ(rowOf(footbar)->count(), 0) << "nothing is laid out before init()";
    footbar.init();

    QHBoxLayout *row = rowOf(footbar);
    // One left widget, one stretch, two right widgets.
    ASSERT_EQ(row->count(), 4);
    EXPECT_EQ(row->itemAt(0)->widget(), help);
    EXPECT_NE(row->itemAt(1)->spacerItem(), nullptr);
    // Only the stretch grows; the widgets keep stretch 0 and are centred vertically.
    EXPECT_EQ(row->stretch(1), 1);
    EXPECT_EQ(row->itemAt(2)->widget(), back);
    EXPECT_EQ(row->itemAt(3)->widget(), next);
    for (int i : {0, 2, 3}) {
        EXPECT_EQ(row->itemAt(i)->alignment(), Qt::AlignVCenter);
        EXPECT_EQ(row->stretch(i), 0);
    }
    EXPECT_EQ(row->alignment(), Qt::AlignLeft);
    // Laying a widget out makes the footbar its parent, so the footbar deletes it.
    EXPECT_EQ(back->parentWidget(), &footbar);

    // Only right widgets: they sit at the right edge.
    footbar.resize(600, 60);
    footbar.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&footbar));
    // The stretch pushes the last right widget against the right margin: with a margin of 20 in a
    // 600-pixel bar, its right edge is at 579.
    EXPECT_EQ(next->geometry().right(), footbar.width() - 1 - row->contentsMargins().right());
    EXPECT_LT(help->geometry().right(), back->geometry().left());
}

TEST(VaneFootbar, AnEmptyRowHoldsOnlyTheStretch) {
    VaneFootbar footbar;
    footbar.init();
    // Even with no widgets, init() adds the stretch.
    ASSERT_EQ(rowOf(footbar)->count(), 1);
    EXPECT_NE(rowOf(footbar)->itemAt(0)->spacerItem(), nullptr);
}

class LabelTest : public ::testing::Test {
protected:
    void SetUp() override {
        folders.registerPaths();
        ImageManager::getInstance().initialize(ImageManager::LoadAll);
        // The style file holds only the label section, the one VaneLabel reads.
        StyleManager::getInstance().initialize({folders.writeStyleFile(
            "styles", "== component.label ==\nQLabel { color: #333333; margin: 2px; }")});
    }
    UiFolders folders;
};

TEST_F(LabelTest, VaneLabelTakesItsSectionAndGrowsForWrappedText) {
    const QString text = QStringLiteral("one two three four five six seven eight nine ten "
                                        "eleven twelve thirteen fourteen fifteen sixteen");
    // Minimum makes the minimum height track the wrapped height; Preferred leaves it at 0.
    for (auto policy : {QSizePolicy::Minimum, QSizePolicy::Preferred}) {
        VaneLabel label(text);
        EXPECT_EQ(label.styleSheet(), getStyleSheet("component.label"));
        label.setWordWrap(true);
        label.setSizePolicy(QSizePolicy::Preferred, policy);
        label.resize(400, 20);
        label.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&label));
        // The minimum height at 400 pixels wide, the baseline for the narrower width.
        const int wide = label.minimumHeight();
        label.resize(80, 20);
        // Lets the label handle the resize before its minimum height is read.
        QApplication::processEvents();
        if (policy == QSizePolicy::Minimum) {
            EXPECT_EQ(label.minimumHeight(), label.heightForWidth(80));
            EXPECT_GT(label.minimumHeight(), wide) << "narrower means more lines";
            label.resize(400, label.height());
            QApplication::processEvents();
            EXPECT_EQ(label.minimumHeight(), label.heightForWidth(400)) << "and shrinks back";
        } else {
            EXPECT_EQ(label.minimumHeight(), 0);
        }
    }
    // Without word wrap, the minimum height stays 0 even under Minimum.
    VaneLabel unwrapped(text);
    unwrapped.setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    unwrapped.show();
    unwrapped.resize(80, 20);
    QApplication::processEvents();
    EXPECT_EQ(unwrapped.minimumHeight(), 0);
}

TEST(LinkLabel, EmitsClickedOncePerPress) {
    LinkLabel link(QStringLiteral("Terms of use"));
    // getHyperLink returns the address as set; the test never fetches it.
    link.setHyperLink(QStringLiteral("https://example.invalid/terms"));
    link.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&link));
    QSignalSpy clicked(&link, &LinkLabel::clicked);
    // clicked fires on the press itself, for the left and the right button alike.
    QTest::mousePress(&link, Qt::LeftButton);
    EXPECT_EQ(clicked.count(), 1);
    QTest::mouseRelease(&link, Qt::LeftButton);
    EXPECT_EQ(clicked.count(), 1) << "a release is not a click";
    QTest::mousePress(&link, Qt::RightButton);
    QTest::mouseRelease(&link, Qt::RightButton);
    EXPECT_EQ(clicked.count(), 2);
    EXPECT_EQ(link.getHyperLink(), QStringLiteral("https://example.invalid/terms"));
}

TEST(LinkLabel, HoverShowsAHandAndAnUnderlineOnlyWhileEnabled) {
    LinkLabel link(QStringLiteral("Privacy"));
    link.show();
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QEvent leave(QEvent::Leave);

    QApplication::sendEvent(&link, &enter);
    // Asserted so the next line never dereferences a null cursor.
    ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::PointingHandCursor);
    EXPECT_TRUE(link.font().underline());
    QApplication::sendEvent(&link, &leave);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_FALSE(link.font().underline());

    link.setEnabled(false);
    QApplication::sendEvent(&link, &enter);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_FALSE(link.font().underline());
    // A cursor pushed by other code; leaving the disabled label must not pop it.
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    QApplication::sendEvent(&link, &leave);
    ASSERT_NE(QGuiApplication::overrideCursor(), nullptr) << "a disabled label pops nothing";
    EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
}

} // namespace
