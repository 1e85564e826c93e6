/*
 * Tests VaneCalanderView, a calendar whose parts are Qt's own QCalendarWidget children found by
 * object name, and VaneDateSelector, a combo box that opens the view as a popup. Before each test,
 * the fixture installs English strings for the day and month keys through ComponentStrings. The
 * tests check the part names, the contrast of the month and year titles, the weekday header, the
 * month menu, the tab order, picking a date, the today button, and that mouse releases neither
 * pick a date nor close the popup.
 */
#include "testing/support/gui/gui_test.h"
#include "widgets/component_strings.h"
#include "widgets/tests/library_fixture.h"
#include "widgets/vane_calander_view.h"
#include "widgets/vane_countdown_message_box.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCalendarWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableView>
#include <QTableWidget>
#include <QTest>
#include <QTextCharFormat>
#include <QToolButton>

namespace {

class CalendarTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        // The later tests compare texts against these strings, so the labels they expect come from
        // here.
        QMap<QString, QString> strings = {
            {QStringLiteral("today"), QStringLiteral("Today")},
            {QStringLiteral("sunday"), QStringLiteral("Sunday")},
            {QStringLiteral("monday"), QStringLiteral("Monday")},
            {QStringLiteral("tuesday"), QStringLiteral("Tuesday")},
            {QStringLiteral("wednesday"), QStringLiteral("Wednesday")},
            {QStringLiteral("thursday"), QStringLiteral("Thursday")},
            {QStringLiteral("friday"), QStringLiteral("Friday")},
            {QStringLiteral("saturday"), QStringLiteral("Saturday")}};
        const char *months[] = {"January",   "February", "March",    "April",
                                "Ma",        "June",     "July",     "August",
                                "September", "October",  "November", "December"};
        const char *keys[] = {"month_jan", "month_feb", "month_mar", "month_apr",
                              "month_may", "month_jun", "month_jul", "month_aug",
                              "month_sep", "month_oct", "month_nov", "month_dec"};
        // keys[i] is paired with months[i], so "month_mar" maps to "March".
        for (int i = 0; i < 12; ++i) {
            strings.insert(QString::fromLatin1(keys[i]), QString::fromLatin1(months[i]));
        }
        ComponentStrings::getInstance().installStrings(strings);
    }

    // Returns null when no child has both this type and this object name.
    template <class T> static T *part(VaneCalanderView &view, const char *name) {
        return view.findChild<T *>(QString::fromLatin1(name));
    }
};

// The other tests rely on these object names from inside QCalendarWidget, so this test fails first
// if one of them is not found.
TEST_F(CalendarTest, QtStillNamesTheCalendarPartsAsExpected) {
    VaneCalanderView view;
    for (const char *name : {"qt_calendar_prevmonth", "qt_calendar_nextmonth",
                             "qt_calendar_monthbutton", "qt_calendar_yearbutton"}) {
        EXPECT_NE(part<QToolButton>(view, name), nullptr) << name;
    }
    EXPECT_NE(part<QSpinBox>(view, "qt_calendar_yearedit"), nullptr);
    EXPECT_NE(part<QWidget>(view, "qt_calendar_navigationbar"), nullptr);
    EXPECT_NE(part<QTableView>(view, "qt_calendar_calendarview"), nullptr);
    EXPECT_NE(part<QPushButton>(view, "qt_calendar_today_button"), nullptr);
    auto *weekdays = part<QTableWidget>(view, "qt_calendar_weekdayview");
    ASSERT_NE(weekdays, nullptr);
    // The weekday header table must be a direct child of the calendar widget.
    EXPECT_EQ(weekdays->parentWidget(), view.calendar()) << "inside the calendar's own column";
}

// The navigation bar paints no highlight behind its month and year: their
// titles must not keep the highlight's white text on the window's own light
// background. The darkest pixel of each title is a glyph of readable contrast.
TEST_F(CalendarTest, TheMonthAndYearTitlesReadOnTheBarsBackground) {
    VaneCalanderView view;
    // Shows March 2024, which gives the month button a known text to check at the end.
    view.setCurrentPage(2024, 3);
    view.resize(280, 260);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    // grab renders the view itself into a pixmap, so other windows on the screen do not affect the
    // pixels.
    const QImage picture = view.grab().toImage();
    for (const char *name : {"qt_calendar_monthbutton", "qt_calendar_yearbutton"}) {
        auto *title = part<QToolButton>(view, name);
        ASSERT_NE(title, nullptr) << name;
        // mapTo gives the title's top-left corner in the view's coordinates, which are also the
        // coordinates of the grabbed image.
        const QRect area(title->mapTo(&view, QPoint(0, 0)), title->size());
        int darkest = 255;
        int background = 0;
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) {
                // qGray maps each pixel to a grey level from 0 (black) to 255 (white), and the
                // loop keeps the lowest one.
                darkest = qMin(darkest, qGray(picture.pixel(x, y)));
            }
        }
        // The background sample, one pixel inside the corner, appears only in the failure message.
        background = qGray(picture.pixel(area.left() + 1, area.top() + 1));
        EXPECT_LT(darkest, 110) << name << ": no dark glyphs, background " << background;
    }
    EXPECT_EQ(part<QToolButton>(view, "qt_calendar_monthbutton")->text(), QStringLiteral("March"));
}

TEST_F(CalendarTest, WeekdayHeaderStartsOnSundayWithOneLetterADay) {
    VaneCalanderView view;
    auto *weekdays = part<QTableWidget>(view, "qt_calendar_weekdayview");
    ASSERT_NE(weekdays, nullptr);
    // One header row with seven columns, one for each day of the week.
    ASSERT_EQ(weekdays->rowCount(), 1);
    ASSERT_EQ(weekdays->columnCount(), 7);
    QString letters;
    for (int c = 0; c < 7; ++c) {
        letters += weekdays->item(0, c)->text();
    }
    // Seven one-letter headings starting on Sunday; Tuesday and Thursday both give T, and Saturday
    // and Sunday both give S.
    EXPECT_EQ(letters, QStringLiteral("SMTWTFS"));
    EXPECT_EQ(view.calendar()->firstDayOfWeek(), Qt::Sunday);
    // Sunday's date text must be black, like the other days, rather than a separate weekend
    // colour.
    EXPECT_EQ(view.calendar()->weekdayTextFormat(Qt::Sunday).foreground().color(),
              QColor(Qt::black));
}

TEST_F(CalendarTest, MonthButtonReadsFullNamesAndItsMenuShortOnes) {
    VaneCalanderView view;
    auto *month = part<QToolButton>(view, "qt_calendar_monthbutton");
    ASSERT_NE(month, nullptr);
    ASSERT_NE(month->menu(), nullptr);
    QStringList entries;
    for (QAction *action : month->menu()->actions()) {
        entries << action->text();
    }
    EXPECT_EQ(entries, (QStringList{"Jan", "Feb", "Mar", "Apr", "Ma", "Jun", "Jul", "Aug", "Sep",
                                    "Oct", "Nov", "Dec"}));
    // The button shows the full month name, while its menu shows the short names checked above.
    view.setCurrentPage(2024, 3);
    EXPECT_EQ(month->text(), QStringLiteral("March"));
    view.setCurrentPage(2024, 11);
    EXPECT_EQ(month->text(), QStringLiteral("November"));
}

TEST_F(CalendarTest, TabAndBacktabCycleThroughTheCalendar) {
    VaneCalanderView view;
    view.show();
    // Key clicks reach the focused widget only in the active window.
    QApplication::setActiveWindow(&view);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    auto *today = part<QPushButton>(view, "qt_calendar_today_button");
    auto *prev = part<QToolButton>(view, "qt_calendar_prevmonth");
    auto *next = part<QToolButton>(view, "qt_calendar_nextmonth");
    auto *year = part<QToolButton>(view, "qt_calendar_yearbutton");
    auto *yearEdit = part<QSpinBox>(view, "qt_calendar_yearedit");
    auto *dates = part<QTableView>(view, "qt_calendar_calendarview");
    ASSERT_TRUE(prev && next && yearEdit && dates && today);

    today->setFocus();
    ASSERT_TRUE(today->hasFocus());
    // Tab from the today button, the last part, wraps back to the view.
    QTest::keyClick(today, Qt::Key_Tab);
    EXPECT_TRUE(view.hasFocus()) << "the cycle closes at the view";
    year->setFocus();
    // Backtab from the year button goes back to the month button.
    QTest::keyClick(year, Qt::Key_Backtab);
    EXPECT_TRUE(part<QToolButton>(view, "qt_calendar_monthbutton")->hasFocus());
    year->setFocus();
    QTest::keyClick(year, Qt::Key_Tab);
    // The year spin box only shows while the year is edited, so Tab skips it.
    EXPECT_TRUE(yearEdit->isVisible() ? yearEdit->hasFocus() : dates->hasFocus());
    dates->setFocus();
    // Tab from the date table moves on to the today button, and Backtab below returns to the
    // table.
    QTest::keyClick(dates, Qt::Key_Tab);
    EXPECT_TRUE(today->hasFocus());
    QTest::keyClick(today, Qt::Key_Backtab);
    EXPECT_TRUE(dates->hasFocus());
}

TEST_F(CalendarTest, PickingADateShowsItAndClosesThePopup) {
    VaneDateSelector selector(QStringLiteral("Any date"));
    selector.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&selector));
    EXPECT_EQ(selector.currentText(), QStringLiteral("Any date"));
    EXPECT_FALSE(selector.currentData().toDate().isValid());
    VaneCalanderView *view = selector.getCalendarView();

    selector.showPopup();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view->window()));
    // 4 March 2024 is selected; Right moves to 5 March, and Return picks it.
    view->calendar()->setSelectedDate(QDate(2024, 3, 4));
    auto *dates = part<QTableView>(*view, "qt_calendar_calendarview");
    ASSERT_NE(dates, nullptr);
    QTest::keyClick(dates, Qt::Key_Right);
    QTest::keyClick(dates, Qt::Key_Return);
    EXPECT_EQ(selector.currentText(), QStringLiteral("2024-03-05"));
    EXPECT_EQ(selector.currentData().toDate(), QDate(2024, 3, 5));
    // The combo box holds a single item whose text and data are replaced on each pick.
    EXPECT_EQ(selector.count(), 1);
    EXPECT_FALSE(view->isVisible()) << "the popup closes";

    // A null date brings the placeholder back and leaves the popup open.
    selector.showPopup();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view->window()));
    // A null date restores the placeholder text but keeps the popup open.
    selector.dateSelect(QDate());
    EXPECT_EQ(selector.currentText(), QStringLiteral("Any date"));
    EXPECT_EQ(selector.count(), 1);
    EXPECT_TRUE(view->isVisible());
    selector.hidePopup();

    selector.dateSelect(QDate(2020, 7, 1));
    // clearDate restores the placeholder and turns the calendar back to the current month and
    // year.
    selector.clearDate();
    EXPECT_EQ(selector.currentText(), QStringLiteral("Any date"));
    EXPECT_EQ(view->calendar()->monthShown(), QDate::currentDate().month());
    EXPECT_EQ(view->calendar()->yearShown(), QDate::currentDate().year());
}

TEST_F(CalendarTest, TodayButtonSelectsToday) {
    VaneCalanderView view;
    QSignalSpy spy(&view, &VaneCalanderView::sigDateSelect);
    // One click gives exactly one sigDateSelect carrying today's date, and it also selects today
    // in the calendar.
    part<QPushButton>(view, "qt_calendar_today_button")->click();
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy[0][0].toDate(), QDate::currentDate());
    EXPECT_EQ(view.calendar()->selectedDate(), QDate::currentDate());
}

} // namespace

namespace {

TEST_F(CalendarTest, MouseReleaseInTheCalendarKeepsThePopupAndTheBarIgnoresClicks) {
    VaneDateSelector selector(QStringLiteral("Any date"));
    selector.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&selector));
    VaneCalanderView *view = selector.getCalendarView();
    selector.showPopup();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view->window()));
    // Releases without a press, sent to both the viewport and the view, must neither pick a date
    // nor close the popup.
    QTest::mouseRelease(view->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    QTest::mouseRelease(view, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    EXPECT_TRUE(view->isVisible());
    EXPECT_EQ(selector.currentText(), QStringLiteral("Any date"));

    auto *bar = part<QWidget>(*view, "qt_calendar_navigationbar");
    ASSERT_NE(bar, nullptr);
    int filters = 0;
    // Counts the MouseButtonFilter children of the navigation bar and feeds each of them a press.
    for (QObject *child : bar->children()) {
        if (auto *filter = dynamic_cast<MouseButtonFilter *>(child)) {
            ++filters;
            QMouseEvent press(QEvent::MouseButtonPress, QPointF(1, 1), Qt::LeftButton,
                              Qt::LeftButton, Qt::NoModifier);
            // true means the filter consumes the press, so it never reaches the bar.
            EXPECT_TRUE(filter->eventFilter(bar, &press));
        }
    }
    EXPECT_EQ(filters, 1) << "the bar swallows its own clicks";
    // A double click on the bar must leave the popup open.
    QTest::mouseDClick(bar, Qt::LeftButton, Qt::NoModifier, QPoint(1, 1));
    EXPECT_TRUE(view->isVisible());
    selector.hidePopup();
}

} // namespace
