#pragma once

#include <QStyledItemDelegate>

// Draws the entries of a choice list; an entry not marked as enabled (no
// mark counts as disabled) is drawn plainly by the application style on a
// dark grey ground, untouched by the list's style sheet, so it reads as
// unavailable.
class DisableItemDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    // Entries carry their enabled mark under this role.
    static constexpr int kEnabledRole = Qt::UserRole + 1;

    explicit DisableItemDelegate(QObject *parent);

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

protected:
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override;
};
