/*
 * Tests how VaneTableWidget lays out the columns that a VaneTableColumnsInfo describes. Each
 * column has a title, a width, a flag and a ratio, and the widget builds a header and a row table
 * from them. On a resize, every column with a nonzero ratio gets that ratio times the width left
 * after the zero-ratio columns, but never less than its own width. The rows follow the header's
 * section sizes and its horizontal scrolling, and the vertical scroll bar appears only while the
 * rows overflow.
 */
#include "testing/support/gui/gui_test.h"
#include "widgets/tests/library_fixture.h"
#include "widgets/vane_table_widget.h"

#include <gtest/gtest.h>

#include <QHeaderView>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <memory>

namespace {

class TableTest : public LibraryTest {
protected:
    // Returns a shown table that the caller owns; waiting for exposure and then processing events
    // lets the pending resize reach the table before any size is read.
    std::unique_ptr<VaneTableWidget> shown(const VaneTableColumnsInfo &columns, int width) {
        auto table = std::make_unique<VaneTableWidget>(columns);
        table->resize(width, 300);
        table->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(table.get()));
        QCoreApplication::processEvents();
        return table;
    }
};

TEST_F(TableTest, AddColumnReturnsItsIndex) {
    VaneTableColumnsInfo info;
    // Indices count up from 0 in the order columns are added, so the fourth column gets index 3.
    EXPECT_EQ(info.addColumn(QStringLiteral("Name"), 100, true, 1.0), 0);
    info.addColumn(QStringLiteral("Size"), 80, false, 0.0);
    info.addColumn(QStringLiteral("Date"), 80, false, 0.0);
    EXPECT_EQ(info.addColumn(QStringLiteral("Kind"), 80, false, 0.0), 3);
}

// Each case is traced through the ratio rule: for "one" at 500 the Name column gets 1.0 × (500 −
// 80) = 420; at 150 that share is 70, below 100, so Name keeps 100.
TEST_F(TableTest, RatioColumnsShareTheFreeWidth) {
    VaneTableColumnsInfo one;
    one.addColumn(QStringLiteral("Name"), 100, true, 1.0);
    one.addColumn(QStringLiteral("Size"), 80, false, 0.0);
    VaneTableColumnsInfo two;
    two.addColumn(QStringLiteral("Name"), 100, true, 0.6);
    two.addColumn(QStringLiteral("Path"), 50, true, 0.6);
    two.addColumn(QStringLiteral("Size"), 80, false, 0.0);
    two.addColumn(QStringLiteral("Kind"), 70, true, 0.0);
    // For "two" at 300 each ratio column's share is 0.6 × (300 − 150) = 90, so Name stays at its
    // 100 while Path grows from 50 to 90.
    struct Case {
        const VaneTableColumnsInfo *info;
        int width;
        std::vector<int> sections;
    } cases[] = {
        {&one, 500, {420, 80}},
        {&one, 150, {100, 80}},
        // Not normalised: 0.6 of (600 - 150) each, together 120 %.
        {&two, 600, {270, 270, 80, 70}},
        {&two, 300, {100, 90, 80, 70}},
    };
    for (const Case &c : cases) {
        VaneTableWidget table(*c.info);
        // Calling the resize slot directly needs no shown window, so these widths are exact and do
        // not depend on the platform's frame or scroll bar.
        table.slotTableResized(QSize(c.width, 300));
        for (size_t i = 0; i < c.sections.size(); ++i) {
            const int column = static_cast<int>(i);
            EXPECT_EQ(table.getHeader()->sectionSize(column), c.sections[i])
                << c.width << " column " << i;
            // The row table's column widths must match the header's, since the two are separate
            // views.
            EXPECT_EQ(table.getTable()->columnWidth(column), c.sections[i])
                << "rows follow the header, " << c.width << " column " << i;
        }
    }
}

// Once the table is shown, the free width is measured from the rows' viewport and not from the
// outer widget, so frames and scroll bars are already taken off.
TEST_F(TableTest, ResizingTheRowsSharesTheWidthTheyReport) {
    VaneTableColumnsInfo info;
    info.addColumn(QStringLiteral("Name"), 100, true, 1.0);
    info.addColumn(QStringLiteral("Size"), 80, false, 0.0);
    for (int width : {500, 700}) {
        // Each width builds a fresh table, so the second size is not a resize of the first.
        auto table = shown(info, width);
        // The rows report the area they are drawn in.
        EXPECT_EQ(table->getHeader()->sectionSize(0), table->getTable()->viewport()->width() - 80)
            << width;
        EXPECT_EQ(table->getHeader()->sectionSize(1), 80);
    }
}

// The two 300-pixel columns plus a trailing section exceed the 400-pixel table, so a horizontal
// scroll range appears once a row exists.
TEST_F(TableTest, HeaderAndRowsMoveTogether) {
    VaneTableColumnsInfo info;
    info.addColumn(QStringLiteral("Name"), 300, true, 0.0);
    info.addColumn(QStringLiteral("Size"), 300, false, 0.0);
    auto table = shown(info, 400);
    // The third addColumn argument maps to the resize mode: true gives Interactive, false gives
    // Fixed.
    EXPECT_EQ(table->getHeader()->sectionResizeMode(0), QHeaderView::Interactive);
    EXPECT_EQ(table->getHeader()->sectionResizeMode(1), QHeaderView::Fixed);
    // Past the described columns the header has one extra 12-pixel section with no title.
    EXPECT_EQ(table->getHeader()->sectionSize(2), 12);
    EXPECT_EQ(table->getHeader()->model()->headerData(0, Qt::Horizontal).toString(),
              QStringLiteral("Name"));
    EXPECT_EQ(table->getHeader()->model()->headerData(2, Qt::Horizontal).toString(), QString());

    // A section dragged in the header changes the matching row column as well.
    table->getHeader()->resizeSection(0, 350);
    EXPECT_EQ(table->getTable()->columnWidth(0), 350);

    // Without a row the row table has no scroll range, so the scroll checks below would fail.
    table->getTable()->setRowCount(1);
    QCoreApplication::processEvents();
    QScrollBar *rows = table->getTable()->horizontalScrollBar();
    ASSERT_GT(rows->maximum(), 100);
    rows->setValue(100);
    EXPECT_EQ(table->getHeaderStrip()->horizontalScrollBar()->value(), 100);
    // Scrolling the rows moves the header strip by the same amount, which shifts the header's
    // origin 100 pixels left of the table.
    EXPECT_EQ(table->getHeader()->mapTo(table.get(), QPoint(0, 0)).x(), -100);
}

// The checks run in both directions: the bar must show when 40 rows overflow and hide again when
// the count drops back to 2.
TEST_F(TableTest, VerticalScrollBarOnlyWhenRowsOverflow) {
    VaneTableColumnsInfo info;
    info.addColumn(QStringLiteral("Name"), 100, true, 1.0);
    auto table = shown(info, 300);
    QScrollBar *bar = table->getTable()->verticalScrollBar();
    EXPECT_FALSE(bar->isVisible());
    table->getTable()->setRowCount(3);
    QCoreApplication::processEvents();
    EXPECT_FALSE(bar->isVisible());
    table->getTable()->setRowCount(40);
    QCoreApplication::processEvents();
    EXPECT_TRUE(bar->isVisible());
    table->getTable()->setRowCount(2);
    QCoreApplication::processEvents();
    EXPECT_FALSE(bar->isVisible());
}

} // namespace
