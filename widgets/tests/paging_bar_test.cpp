/*
 * Tests the paging model's arithmetic and the VanePagingBar widget that drives it. Each fixture
 * test builds a bar over a fixture-owned model of 50 rows per page and shows it. It then sets item
 * counts and pages through the model or the bar, and reads the result back from the buttons'
 * captions and enabled states, the model's page, and spies on sigPageChanged and sigRefresh. The
 * cases fix which changes announce a page (clicks and reset) and which stay silent (setPage and
 * count changes).
 */
#include "testing/support/gui/gui_test.h"
#include "widgets/dpi_info.h"
#include "widgets/tests/library_fixture.h"
#include "widgets/vane_button.h"
#include "widgets/vane_icon_button.h"
#include "widgets/vane_paging_bar.h"

#include <gtest/gtest.h>

#include <QLabel>

#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <memory>

namespace {

// The page count is the item count divided by the limit, rounded up, and never below one: 0 items
// give 1 page, 51 give 2, 101 give 3.
TEST(VanePagingModel, PageCountRoundsUpAndIsAtLeastOne) {
    struct Case {
        int items;
        int limit;
        int pages;
    } cases[] = {{0, 50, 1}, {1, 50, 1}, {50, 50, 1}, {51, 50, 2}, {100, 50, 2}, {101, 50, 3}};
    for (const Case &c : cases) {
        VanePagingModel model(c.limit);
        model.setItemCount(c.items);
        EXPECT_EQ(model.pageCount(), c.pages) << c.items << " at " << c.limit;
    }
    VanePagingModel model(50);
    model.setItemCount(101);
    model.setNowPage(3);
    // The start item is zero-based: page 3 at 50 rows starts at (3 - 1) × 50 = 100.
    EXPECT_EQ(model.startItem(), 100);
    EXPECT_EQ(model.rowLimit(), 50);
}

class PagingBarTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        // The bar holds a pointer to model. Because model is declared before bar, it is built
        // first and destroyed after the bar.
        bar = std::make_unique<VanePagingBar>(&model);
    }

    // The five page buttons in row order, and the four arrows.
    QList<VaneButton *> pageButtons() const {
        // findChildren gives no layout order, so the buttons are sorted by x to match the screen.
        // Slot 2 is then the middle one.
        QList<VaneButton *> buttons = bar->findChildren<VaneButton *>();
        std::sort(buttons.begin(), buttons.end(),
                  [](VaneButton *a, VaneButton *b) { return a->x() < b->x(); });
        return buttons;
    }
    VaneIconButton *arrow(const char *tipKey) const {
        for (VaneIconButton *b : bar->findChildren<VaneIconButton *>()) {
            if (b->toolTip() == QLatin1String(tipKey)) {
                return b;
            }
        }
        ADD_FAILURE() << "no arrow " << tipKey;
        return nullptr;
    }
    VaneIconButton *refresh() const {
        for (VaneIconButton *b : bar->findChildren<VaneIconButton *>()) {
            // A missing refresh button yields nullptr without a failure, so its test asserts on it
            // first.
            if (b->accessibleName() == QLatin1String("pagebar_refresh")) {
                return b;
            }
        }
        return nullptr;
    }
    QString texts() const {
        QStringList t;
        for (VaneButton *b : pageButtons()) {
            // A disabled button's caption is wrapped in parentheses, so "( )" is a disabled slot
            // whose caption is one space.
            t << (b->isEnabled() ? b->text() : QStringLiteral("(%1)").arg(b->text()));
        }
        return t.join(QLatin1Char('|'));
    }
    // first, prev 5, next 5, last: 1 for enabled.
    QString arrows() const {
        QString a;
        for (const char *key : {"first_page", "prev_5_pages", "next_5_pages", "last_page"}) {
            a += arrow(key)->isEnabled() ? QLatin1Char('1') : QLatin1Char('0');
        }
        return a;
    }
    void show() {
        // A real size and an exposed window give the buttons geometry before x positions and
        // clicks are used. The ASSERT leaves only show, not the calling test.
        bar->resize(700, 40);
        bar->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(bar.get()));
    }

    VanePagingModel model{50};
    std::unique_ptr<VanePagingBar> bar;
};

TEST_F(PagingBarTest, FreshBarShowsOnlyTheMiddleOne) {
    EXPECT_EQ(model.nowPage(), 1);
    EXPECT_EQ(model.itemCount(), 0);
    ASSERT_EQ(pageButtons().size(), 5);
    show();
    QStringList t;
    for (VaneButton *b : pageButtons()) {
        t << b->text();
    }
    // A fresh bar shows page 1 in the middle slot and empty captions in the other four.
    EXPECT_EQ(t.join(QLatin1Char('|')), QStringLiteral("||1||"));
}

TEST_F(PagingBarTest, SetPageFillsTheButtonsAroundTheCurrentPage) {
    show();
    // The current page sits in the middle slot, and slots outside 1 to pageCount are disabled: 500
    // items make 10 pages, so page 5 shows 3 to 7. The arrows read first, prev 5, next 5, last.
    // The first two are on only above page 1, and the last two only below the last page.
    struct Case {
        int items;
        int page;
        const char *texts;
        const char *arrows;
    } cases[] = {
        {101, 1, "( )|( )|1|2|3", "0011"}, {101, 2, "( )|1|2|3|( )", "1111"},
        {101, 3, "1|2|3|( )|( )", "1100"}, {0, 1, "( )|( )|1|( )|( )", "0000"},
        {500, 5, "3|4|5|6|7", "1111"},
    };
    // One spy spans all cases: setPage moves the model without emitting.
    QSignalSpy changed(bar.get(), &VanePagingBar::sigPageChanged);
    for (const Case &c : cases) {
        model.setItemCount(c.items);
        bar->setPage(c.page);
        EXPECT_EQ(texts(), QLatin1String(c.texts)) << c.items << " page " << c.page;
        EXPECT_EQ(arrows(), QLatin1String(c.arrows)) << c.items << " page " << c.page;
        EXPECT_EQ(model.nowPage(), c.page);
    }
    EXPECT_EQ(changed.count(), 0);
}

TEST_F(PagingBarTest, FivePageJumpsStopAtTheEnds) {
    show();
    // Jumps clamp at the ends. 200 items make 4 pages, so next 5 from 2 lands on 4 and prev 5 from
    // 4 on 1. With 10 pages, 9 - 5 = 4 and 2 + 5 = 7.
    struct Case {
        int items;
        int from;
        const char *arrow;
        int to;
    } cases[] = {
        {200, 2, "next_5_pages", 4}, {200, 4, "prev_5_pages", 1}, {500, 9, "prev_5_pages", 4},
        {500, 2, "next_5_pages", 7}, {500, 4, "last_page", 10},   {500, 7, "first_page", 1},
    };
    for (const Case &c : cases) {
        bar->setItemCount(c.items);
        bar->setPage(c.from);
        // The spy starts after setPage, so only the click's single signal is counted.
        QSignalSpy changed(bar.get(), &VanePagingBar::sigPageChanged);
        QTest::mouseClick(arrow(c.arrow), Qt::LeftButton);
        EXPECT_EQ(model.nowPage(), c.to) << c.arrow << " from " << c.from;
        EXPECT_EQ(changed.count(), 1) << c.arrow;
    }
}

TEST_F(PagingBarTest, ShrinkingTheCountKeepsThePageSilently) {
    show();
    bar->setItemCount(500);
    bar->setPage(8);
    QSignalSpy changed(bar.get(), &VanePagingBar::sigPageChanged);
    // 120 items make 3 pages, yet page 8 stays. Its slots 6 to 10 all lie past the end and are
    // disabled, and only the backward arrows stay on.
    bar->setItemCount(120);
    EXPECT_EQ(model.nowPage(), 8);
    EXPECT_EQ(texts(), QStringLiteral("( )|( )|( )|( )|( )"));
    EXPECT_EQ(arrows(), QStringLiteral("1100"));
    EXPECT_EQ(changed.count(), 0);
}

TEST_F(PagingBarTest, EveryPageClickAnnouncesOnceAlsoTheCurrentOne) {
    show();
    bar->setItemCount(500);
    bar->setPage(5);
    QSignalSpy changed(bar.get(), &VanePagingBar::sigPageChanged);
    // Clicking the page already shown still emits once.
    QTest::mouseClick(pageButtons()[2], Qt::LeftButton);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(model.nowPage(), 5);
    QTest::mouseClick(pageButtons()[4], Qt::LeftButton);
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(model.nowPage(), 7);
    // The buttons recentre on 7, and the start item becomes (7 - 1) × 50 = 300.
    EXPECT_EQ(texts(), QStringLiteral("5|6|7|8|9"));
    EXPECT_EQ(model.startItem(), 300);
    // reset returns to page 1 and, unlike setPage, emits.
    bar->reset();
    EXPECT_EQ(changed.count(), 3);
    EXPECT_EQ(model.nowPage(), 1);
}

TEST_F(PagingBarTest, RefreshButtonAnnouncesRefreshOnly) {
    show();
    QSignalSpy refreshed(bar.get(), &VanePagingBar::sigRefresh);
    QSignalSpy changed(bar.get(), &VanePagingBar::sigPageChanged);
    ASSERT_NE(refresh(), nullptr);
    QTest::mouseClick(refresh(), Qt::LeftButton);
    EXPECT_EQ(refreshed.count(), 1);
    EXPECT_EQ(changed.count(), 0);
}

TEST_F(PagingBarTest, FooterLabelsTwoThenOne) {
    show();
    // Each footer entry pairs a text with a width. The 90 given to the second label becomes its
    // width.
    bar->setFooterInfos({{QStringLiteral("120 items"), 0}, {QStringLiteral("3 selected"), 90}});
    QList<QLabel *> labels = bar->findChildren<QLabel *>();
    ASSERT_EQ(labels.size(), 2);
    EXPECT_EQ(labels[1]->width(), 90);
    bar->setFooterText(QStringLiteral("7 items"));
    QCoreApplication::processEvents();
    int visible = 0;
    for (QLabel *label : bar->findChildren<QLabel *>()) {
        if (label->isVisible()) {
            ++visible;
            EXPECT_EQ(label->text(), QStringLiteral("7 items"));
        }
    }
    EXPECT_EQ(visible, 1);
    // The dropped label is hidden, not reused for a later second text.
    bar->setFooterInfos({{QStringLiteral("a"), 0}, {QStringLiteral("b"), 0}});
    // A third label is created instead of the hidden one being shown again.
    EXPECT_EQ(bar->findChildren<QLabel *>().size(), 3);
}

TEST_F(PagingBarTest, FirstLabelMadeWithoutRefreshTakesTheRightmostStyle) {
    // This bar hides refresh before any label exists, while withRefresh makes its label first and
    // hides the button afterwards.
    bar->setRefreshButtonHidden(true);
    bar->setFooterInfos({{QStringLiteral("a"), 0}, {QStringLiteral("b"), 0}});
    VanePagingModel other(10);
    VanePagingBar withRefresh(&other);
    withRefresh.setFooterText(QStringLiteral("c"));
    withRefresh.setRefreshButtonHidden(true);
    QList<QLabel *> hidden = bar->findChildren<QLabel *>();
    QList<QLabel *> shown = withRefresh.findChildren<QLabel *>();
    ASSERT_EQ(hidden.size(), 2);
    ASSERT_EQ(shown.size(), 1);
    EXPECT_TRUE(styledAs(*hidden[0], "component.paging_bar_rightmost_label"));
    EXPECT_TRUE(styledAs(*hidden[1], "component.paging_bar_label"));
    // Hiding the refresh button later restyles nothing.
    EXPECT_TRUE(styledAs(*shown[0], "component.paging_bar_label"));
    EXPECT_TRUE(styledAs(*bar->findChild<QWidget *>(QStringLiteral("PAGINGBARBORDER")),
                         "component.paging_bar_border"));
}

} // namespace
