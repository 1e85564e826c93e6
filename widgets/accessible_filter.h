#pragma once

#include <QList>
#include <QWidget>

// Which widgets of a tree a keyboard user should reach: every widget whose
// focus policy is at least the level (compared as integers), except the
// filter widgets themselves (their children still count).
class AccessibleFilter {
public:
    AccessibleFilter() = default;
    AccessibleFilter(const QList<QWidget *> &widgets, Qt::FocusPolicy level)
        : m_filterWidgets(widgets), m_focusLevel(level) {}

    QList<QWidget *> filterWidgets() const { return m_filterWidgets; }
    Qt::FocusPolicy focusLevel() const { return m_focusLevel; }
    void setFilterWidgets(const QList<QWidget *> &widgets);
    void setFocusLevel(Qt::FocusPolicy level) { m_focusLevel = level; }

private:
    QList<QWidget *> m_filterWidgets;
    Qt::FocusPolicy m_focusLevel = Qt::NoFocus;
};

// The visible widgets under root (root included) that the filter lets
// through, parents before their children, siblings in child order. A null or
// hidden root gives an empty list.
QList<QWidget *> accessibleList(QWidget *root, AccessibleFilter filter);
// The same walk, taking every widget whose focus policy is not NoFocus.
QList<QWidget *> accessibleList(QWidget *root, QList<QWidget *> filterWidgets);
void adjustFocusPolicy(Qt::FocusPolicy policy, QList<QWidget *> widgets);
