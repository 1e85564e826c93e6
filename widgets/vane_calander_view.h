#pragma once

#include <QAbstractItemView>
#include <QComboBox>
#include <QDate>
#include <QList>
#include <QString>

class QAction;
class QCalendarWidget;
class QTableWidget;
class QToolButton;

// A month calendar restyled for the library, as an item view so a combo box
// can use it as its popup. The real calendar is a QCalendarWidget inside;
// its parts are reached by Qt's own object names for them.
class VaneCalanderView : public QAbstractItemView {
    Q_OBJECT
public:
    explicit VaneCalanderView(QWidget *parent = nullptr);

    void setCurrentPage(int year, int month);
    void setMinimumDate(const QDate &date);
    void setMaximumDate(const QDate &date);

    void handleNavigationBar();
    void handleWeekdayHeader();
    void handleTabOrder();
    void handleMonthMenu();

    QCalendarWidget *calendar() const { return m_calendar; }

    bool eventFilter(QObject *object, QEvent *event) override;
    QRect visualRect(const QModelIndex &index) const override;
    void scrollTo(const QModelIndex &index, ScrollHint hint = EnsureVisible) override;
    QModelIndex indexAt(const QPoint &point) const override;

signals:
    void sigDateSelect(QDate date);

public slots:
    void selectToday();
    void pageChanged(int, int month);
    void slotMonthTriggered(QAction *action);

protected:
    QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;
    int horizontalOffset() const override;
    int verticalOffset() const override;
    bool isIndexHidden(const QModelIndex &index) const override;
    void setSelection(const QRect &rect, QItemSelectionModel::SelectionFlags command) override;
    QRegion visualRegionForSelection(const QItemSelection &selection) const override;

private:
    template <class T> T *part(const char *name) const;
    QString monthName(int month) const;

    QTableWidget *m_weekdayHeader = nullptr;
    QList<QString> m_monthNames;
    QCalendarWidget *m_calendar;
};

// A drop-down field showing a placeholder or the chosen date as
// "yyyy-MM-dd", with the calendar as its popup.
class VaneDateSelector : public QComboBox {
    Q_OBJECT
public:
    VaneDateSelector(QString placeholder, QWidget *parent = nullptr);

    void clearDate();
    VaneCalanderView *getCalendarView() const { return m_view; }

public slots:
    void dateSelect(QDate date);

private:
    VaneCalanderView *m_view;
    QString m_placeholder;
};
