/*
 * Collects the keyboard-reachable widgets of a tree. One recursive walk does the traversal and the
 * visibility check, and each accessibleList overload supplies only the test for a single widget.
 * adjustFocusPolicy gives one policy to every widget of a list such as the walk returns.
 */
#include "widgets/accessible_filter.h"

#include <functional>

namespace {

// Pre-order recursion: a hidden widget returns at once, so its whole subtree is skipped, while a
// widget the test rejects still has its children walked.
QList<QWidget *> walk(QWidget *root, const std::function<bool(QWidget *)> &qualifies) {
    QList<QWidget *> result;
    if (root == nullptr || !root->isVisible()) {
        return result;
    }
    if (qualifies(root)) {
        result.append(root);
    }
    for (QObject *child : root->children()) {
        if (child->isWidgetType()) {
            result.append(walk(static_cast<QWidget *>(child), qualifies));
        }
    }
    return result;
}

} // namespace

void AccessibleFilter::setFilterWidgets(const QList<QWidget *> &widgets) {
    if (widgets != m_filterWidgets) {
        m_filterWidgets = widgets;
    }
}

QList<QWidget *> accessibleList(QWidget *root, AccessibleFilter filter) {
    const QList<QWidget *> excluded = filter.filterWidgets();
    // Because the comparison is on integers, level TabFocus (1) also admits ClickFocus (2),
    // StrongFocus (11) and WheelFocus (15), and the default NoFocus (0) admits every visible
    // widget.
    const int level = static_cast<int>(filter.focusLevel());
    return walk(root, [&](QWidget *w) {
        return static_cast<int>(w->focusPolicy()) >= level && !excluded.contains(w);
    });
}

QList<QWidget *> accessibleList(QWidget *root, QList<QWidget *> filterWidgets) {
    return walk(root, [&](QWidget *w) {
        return w->focusPolicy() != Qt::NoFocus && !filterWidgets.contains(w);
    });
}

void adjustFocusPolicy(Qt::FocusPolicy policy, QList<QWidget *> widgets) {
    for (QWidget *w : widgets) {
        w->setFocusPolicy(policy);
    }
}
