/*
 * Draws choice-list entries, switching on the enabled mark that each entry stores under
 * kEnabledRole.
 */
#include "ui-agent/input-dialog/disable_item_delegate.h"

#include <QApplication>

namespace {

bool enabledEntry(const QModelIndex &index) {
    const QVariant mark = index.data(DisableItemDelegate::kEnabledRole);
    // Both a missing mark and a false one count as disabled.
    return mark.isValid() && mark.toBool();
}

} // namespace

DisableItemDelegate::DisableItemDelegate(QObject *parent) : QStyledItemDelegate(parent) {}

void DisableItemDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                                const QModelIndex &index) const {
    if (enabledEntry(index)) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    // The copy goes through the overridden initStyleOption, which picks up the dark grey brush.
    // Passing no widget makes the application style draw it, bypassing the list's style sheet.
    QStyleOptionViewItem copy(option);
    initStyleOption(&copy, index);
    QApplication::style()->drawControl(QStyle::CE_ItemViewItem, &copy, painter, nullptr);
}

QSize DisableItemDelegate::sizeHint(const QStyleOptionViewItem &option,
                                    const QModelIndex &index) const {
    return QStyledItemDelegate::sizeHint(option, index);
}

void DisableItemDelegate::initStyleOption(QStyleOptionViewItem *option,
                                          const QModelIndex &index) const {
    QStyledItemDelegate::initStyleOption(option, index);
    if (!enabledEntry(index)) {
        // Only the brush colour changes; enabled entries keep their default background.
        option->backgroundBrush.setColor(Qt::darkGray);
    }
}
