/*
 * Wraps a QCalendarWidget in a QAbstractItemView so a combo box can use it as its popup, and
 * restyles the calendar by finding its inner widgets through the object names Qt gives them. The
 * constructor builds the calendar and a Today button, then fixes the navigation bar, the month
 * names, a weekday header table and the tab chain, and filters Tab keys on the year, date-table
 * and Today widgets. A clicked or activated date, or Today, emits sigDateSelect; VaneDateSelector
 * takes that signal, shows the date as its only item and closes the popup. The item-view overrides
 * return empty values.
 */
#include "widgets/vane_calander_view.h"

#include "widgets/component_strings.h"
#include "widgets/dpi_info.h"
#include "widgets/image_manager.h"
#include "widgets/style_manager.h"
#include "widgets/vane_button.h"
#include "widgets/vane_countdown_message_box.h"

#include <QAction>
#include <QCalendarWidget>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QSpinBox>
#include <QTableView>
#include <QTableWidget>
#include <QTextCharFormat>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace {

int scaled(int designPixels) {
    return static_cast<int>(designPixels * DPIinfo::getInstance().getDPI());
}

QString text(const char *key) {
    return ComponentStrings::getInstance().getString(QString::fromLatin1(key));
}

// Twelve keys in calendar order, so month number m reads index m - 1 in monthName.
const char *const kMonthKeys[] = {"month_jan", "month_feb", "month_mar", "month_apr",
                                  "month_may", "month_jun", "month_jul", "month_aug",
                                  "month_sep", "month_oct", "month_nov", "month_dec"};
// Starts at Sunday to match setFirstDayOfWeek(Qt::Sunday); handleWeekdayHeader puts entry c in
// column c.
const char *const kWeekdayKeys[] = {"sunday",   "monday", "tuesday", "wednesday",
                                    "thursday", "friday", "saturday"};

} // namespace

template <class T> T *VaneCalanderView::part(const char *name) const {
    // Qt's private names: a Qt that names them otherwise leaves the part
    // unstyled rather than crashing.
    return m_calendar->findChild<T *>(QString::fromLatin1(name));
}

VaneCalanderView::VaneCalanderView(QWidget *parent) : QAbstractItemView(parent) {
    auto *layout = new QVBoxLayout(this);
    // VaneButtonCancel gives Today the cancel button's style section.
    auto *today = new VaneButton(text("today"), VaneButtonCancel);
    today->setFixedHeight(scaled(24));
    // Once the layout below makes it this view's child, handleTabOrder finds it under this name.
    today->setObjectName(QStringLiteral("qt_calendar_today_button"));

    m_calendar = new QCalendarWidget(this);
    m_calendar->setFirstDayOfWeek(Qt::Sunday);
    layout->addWidget(m_calendar);
    layout->addWidget(today, 0, Qt::AlignHCenter);

    setSelectionMode(QAbstractItemView::NoSelection);
    // Qt's weekday and week-number headers are turned off; handleWeekdayHeader adds its own row of
    // day letters instead.
    m_calendar->setHorizontalHeaderFormat(QCalendarWidget::NoHorizontalHeader);
    m_calendar->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);

    // Weekends in black, not red.
    QTextCharFormat weekend = m_calendar->weekdayTextFormat(Qt::Saturday);
    weekend.setForeground(QBrush(Qt::black, Qt::SolidPattern));
    m_calendar->setWeekdayTextFormat(Qt::Saturday, weekend);
    // The Saturday format, recoloured, serves for Sunday too.
    m_calendar->setWeekdayTextFormat(Qt::Sunday, weekend);

    setAccessibleName(text("accessible_calendar"));

    handleNavigationBar();
    handleWeekdayHeader();
    handleTabOrder();

    // A part that Qt names otherwise comes back null and is skipped; the filter turns Tab and
    // Backtab on the others into moves along the chain set by handleTabOrder.
    for (QWidget *watched : {static_cast<QWidget *>(part<QToolButton>("qt_calendar_yearbutton")),
                             static_cast<QWidget *>(part<QSpinBox>("qt_calendar_yearedit")),
                             static_cast<QWidget *>(part<QTableView>("qt_calendar_calendarview")),
                             static_cast<QWidget *>(today)}) {
        if (watched != nullptr) {
            watched->installEventFilter(this);
        }
    }

    // activated covers Enter and double-click, clicked a single click; both report the date.
    connect(m_calendar, &QCalendarWidget::activated, this, &VaneCalanderView::sigDateSelect);
    connect(m_calendar, &QCalendarWidget::clicked, this, &VaneCalanderView::sigDateSelect);
    connect(today, &QPushButton::clicked, this, &VaneCalanderView::selectToday);
    // Keeps the month button's caption in the library's month names as the page turns.
    connect(m_calendar, &QCalendarWidget::currentPageChanged, this, &VaneCalanderView::pageChanged);
}

// Gives the four navigation buttons focus so the tab chain can stop on them, swaps the month
// arrows for library images with accessible names, evens out the bar's title colours and swallows
// mouse presses, releases and double-clicks sent to the bar itself, then renames the month menu.
void VaneCalanderView::handleNavigationBar() {
    auto *prev = part<QToolButton>("qt_calendar_prevmonth");
    auto *next = part<QToolButton>("qt_calendar_nextmonth");
    for (QToolButton *button : {prev, next, part<QToolButton>("qt_calendar_monthbutton"),
                                part<QToolButton>("qt_calendar_yearbutton")}) {
        if (button != nullptr) {
            button->setFocusPolicy(Qt::StrongFocus);
        }
    }
    const double dpr = DPIinfo::getInstance().getDPR();
    // The icon size is the pixmap size over the device pixel ratio, rounded: a 24 by 24 pixmap at
    // ratio 2 shows as 12 by 12, so high-DPI art is not drawn at double size.
    const auto setArrow = [dpr](QToolButton *button, const char *key, const char *image) {
        if (button == nullptr) {
            return;
        }
        button->setAccessibleName(text(key));
        const QPixmap pixmap = getGlobalImage(image);
        button->setIcon(QIcon(pixmap));
        button->setIconSize(QSize(static_cast<int>(std::lround(pixmap.width() / dpr)),
                                  static_cast<int>(std::lround(pixmap.height() / dpr))));
    };
    setArrow(prev, "accessible_calendar_prev_month", "bt_pagebar_backend");
    setArrow(next, "accessible_calendar_next_month", "bt_pagebar_nextend");
    if (auto *yearEdit = part<QSpinBox>("qt_calendar_yearedit")) {
        // Drops the macOS focus ring around the year spin box.
        yearEdit->setAttribute(Qt::WA_MacShowFocusRect, false);
    }
    if (auto *bar = part<QWidget>("qt_calendar_navigationbar")) {
        bar->setAutoFillBackground(false);
        // Qt writes the month and year titles in the highlight's text colour,
        // meant for the highlight it fills the bar with; without that fill
        // they take the bar's own text colour.
        QPalette titles = bar->palette();
        for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
            titles.setColor(group, QPalette::HighlightedText,
                            titles.color(group, QPalette::WindowText));
        }
        bar->setPalette(titles);
        // Parented to the bar, so it goes with it.
        bar->installEventFilter(new MouseButtonFilter(bar));
    }
    handleMonthMenu();
}

// The names load before the null check, so monthName works even when the month button cannot be
// found.
void VaneCalanderView::handleMonthMenu() {
    m_monthNames.clear();
    for (const char *key : kMonthKeys) {
        m_monthNames.append(text(key));
    }
    auto *monthButton = part<QToolButton>("qt_calendar_monthbutton");
    if (monthButton == nullptr) {
        return;
    }
    if (QMenu *menu = monthButton->menu()) {
        for (QAction *action : menu->actions()) {
            // The action's data is read as a month number; a number outside 1 to 12 gives an empty
            // caption through monthName.
            action->setText(monthName(action->data().toInt()).left(3));
        }
    }
    // Captions the button with the month of the current date.
    monthButton->setText(monthName(QDate::currentDate().month()));
}

// Months count from 1: 1 reads index 0 and 12 reads index 11; 0, 13 or a list still empty give an
// empty string.
QString VaneCalanderView::monthName(int month) const {
    if (month < 1 || month > m_monthNames.size()) {
        return QString();
    }
    return m_monthNames[month - 1];
}

void VaneCalanderView::handleWeekdayHeader() {
    // Starts with zero rows and seven columns; the one row for day letters is inserted below.
    m_weekdayHeader = new QTableWidget(0, 7);
    m_weekdayHeader->setFocusPolicy(Qt::NoFocus);
    m_weekdayHeader->setObjectName(QStringLiteral("qt_calendar_weekdayview"));
    m_weekdayHeader->horizontalHeader()->setStyleSheet(getStyleSheet("component.table_header"));
    m_weekdayHeader->setStyleSheet(getStyleSheet("component.table"));
    m_weekdayHeader->setFixedHeight(scaled(30));
    m_weekdayHeader->horizontalHeader()->hide();
    m_weekdayHeader->verticalHeader()->hide();
    m_weekdayHeader->insertRow(0);
    for (int c = 0; c < 7; ++c) {
        // Only the first letter of each day's name shows, so two days whose names share a first
        // letter show the same letter.
        auto *item = new QTableWidgetItem(text(kWeekdayKeys[c]).left(1));
        item->setTextAlignment(Qt::AlignCenter);
        m_weekdayHeader->setItem(0, c, item);
    }
    m_weekdayHeader->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_weekdayHeader->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    m_weekdayHeader->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_weekdayHeader->setSelectionMode(QAbstractItemView::NoSelection);
    m_weekdayHeader->setFrameShape(QFrame::NoFrame);
    m_weekdayHeader->setShowGrid(false);
    // Date cells and header cells share an unscaled default of 30 pixels, though the header's
    // Stretch mode then spreads its columns over the full width.
    if (auto *dates = part<QTableView>("qt_calendar_calendarview")) {
        dates->horizontalHeader()->setDefaultSectionSize(30);
    }
    m_weekdayHeader->horizontalHeader()->setDefaultSectionSize(30);
    m_weekdayHeader->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    // Position 1 puts the row after the first item of Qt's column layout.
    if (auto *column = qobject_cast<QVBoxLayout *>(m_calendar->layout())) {
        column->insertWidget(1, m_weekdayHeader);
    } else {
        // Qt lays its calendar out otherwise: keep the header with it anyway.
        m_weekdayHeader->setParent(m_calendar);
    }
}

// Links the parts into one ring that starts and ends at this view, skipping null parts. The
// previous != widget check keeps a widget from being linked to itself, as when every part is
// missing and only this remains twice.
void VaneCalanderView::handleTabOrder() {
    QWidget *chain[] = {this,
                        part<QToolButton>("qt_calendar_prevmonth"),
                        part<QToolButton>("qt_calendar_nextmonth"),
                        part<QToolButton>("qt_calendar_monthbutton"),
                        part<QToolButton>("qt_calendar_yearbutton"),
                        part<QSpinBox>("qt_calendar_yearedit"),
                        part<QTableView>("qt_calendar_calendarview"),
                        findChild<QPushButton *>(QStringLiteral("qt_calendar_today_button")),
                        this};
    QWidget *previous = nullptr;
    for (QWidget *widget : chain) {
        if (widget == nullptr) {
            continue;
        }
        if (previous != nullptr && previous != widget) {
            setTabOrder(previous, widget);
        }
        previous = widget;
    }
}

// Tab and Backtab from a watched part are handled here and return true, so the part does not also
// act on them; every other event passes on.
bool VaneCalanderView::eventFilter(QObject *, QEvent *event) {
    if (event->type() != QEvent::KeyPress) {
        return false;
    }
    const int key = static_cast<QKeyEvent *>(event)->key();
    if (key != Qt::Key_Tab && key != Qt::Key_Backtab) {
        return false;
    }
    focusNextPrevChild(key == Qt::Key_Tab);
    // Set the current date again so it shows highlighted in the table.
    auto *dates = part<QTableView>("qt_calendar_calendarview");
    if (dates != nullptr && dates->hasFocus() && dates->currentIndex().isValid()) {
        const QModelIndex current = dates->currentIndex();
        dates->setCurrentIndex(QModelIndex());
        dates->setCurrentIndex(current);
    }
    return true;
}

void VaneCalanderView::setCurrentPage(int year, int month) {
    m_calendar->setCurrentPage(year, month);
}

void VaneCalanderView::setMinimumDate(const QDate &date) {
    m_calendar->setMinimumDate(date);
}

void VaneCalanderView::setMaximumDate(const QDate &date) {
    m_calendar->setMaximumDate(date);
}

// Announced directly, since setSelectedDate emits neither clicked nor activated.
void VaneCalanderView::selectToday() {
    const QDate today = QDate::currentDate();
    m_calendar->setSelectedDate(today);
    emit sigDateSelect(today);
}

// The year is unused: only the month caption follows the page.
void VaneCalanderView::pageChanged(int, int month) {
    if (auto *monthButton = part<QToolButton>("qt_calendar_monthbutton")) {
        monthButton->setText(monthName(month));
    }
}

// Captions the month button from the chosen action's month number.
void VaneCalanderView::slotMonthTriggered(QAction *action) {
    if (auto *monthButton = part<QToolButton>("qt_calendar_monthbutton")) {
        monthButton->setText(monthName(action->data().toInt()));
    }
}

// The calendar draws itself, so the item-view overrides here and below return empty rectangles,
// regions and indexes, zero offsets, and report every index hidden.
QRect VaneCalanderView::visualRect(const QModelIndex &) const {
    return QRect();
}

void VaneCalanderView::scrollTo(const QModelIndex &, ScrollHint) {}

QModelIndex VaneCalanderView::indexAt(const QPoint &) const {
    return QModelIndex();
}

QModelIndex VaneCalanderView::moveCursor(CursorAction, Qt::KeyboardModifiers) {
    return QModelIndex();
}

int VaneCalanderView::horizontalOffset() const {
    return 0;
}

int VaneCalanderView::verticalOffset() const {
    return 0;
}

bool VaneCalanderView::isIndexHidden(const QModelIndex &) const {
    return true;
}

void VaneCalanderView::setSelection(const QRect &, QItemSelectionModel::SelectionFlags) {}

QRegion VaneCalanderView::visualRegionForSelection(const QItemSelection &) const {
    return QRegion();
}

// Replaces the combo's list view with the calendar, so the popup shows dates, and seeds the one
// item with the placeholder and an invalid QDate as its data.
VaneDateSelector::VaneDateSelector(QString placeholder, QWidget *parent)
    : QComboBox(parent), m_placeholder(std::move(placeholder)) {
    m_view = new VaneCalanderView;
    setView(m_view);
    // A release inside the calendar must neither close the popup nor pick
    // an item.
    m_view->installEventFilter(new MouseReleaseFilter(m_view));
    // Filtered on the viewport as well, where item-view mouse events arrive.
    m_view->viewport()->installEventFilter(new MouseReleaseFilter(m_view));
    insertItem(0, m_placeholder, QDate());
    connect(m_view, &VaneCalanderView::sigDateSelect, this, &VaneDateSelector::dateSelect);
    m_view->setFixedSize(scaled(280), scaled(260));
    setFixedHeight(scaled(32));
    // The menu section is appended to the selector's own, making one sheet for both.
    setStyleSheet(getStyleSheet("component.date_selector") + getStyleSheet("component.menu"));
}

// Keeps the combo at one item. An invalid date puts the placeholder back and leaves the page and
// popup as they are; a valid one becomes the text as yyyy-MM-dd with the date as data, turns the
// calendar to its month and closes the popup.
void VaneDateSelector::dateSelect(QDate date) {
    clear();
    if (!date.isValid()) {
        insertItem(0, m_placeholder, QDate());
        return;
    }
    insertItem(0, date.toString(QStringLiteral("yyyy-MM-dd")), date);
    setCurrentIndex(0);
    m_view->setCurrentPage(date.year(), date.month());
    update();
    hidePopup();
}

// Returns to the placeholder and to the page of today's month.
void VaneDateSelector::clearDate() {
    clear();
    insertItem(0, m_placeholder, QDate());
    setCurrentIndex(0);
    const QDate today = QDate::currentDate();
    m_view->setCurrentPage(today.year(), today.month());
}
