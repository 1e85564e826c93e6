#pragma once

#include <QColor>
#include <QItemDelegate>
#include <QRect>
#include <QTreeWidget>
#include <QTreeWidgetItem>

#include <cstdint>

class QKeyEvent;
class QMouseEvent;

// A file-system tree: selected and hovered rows as rounded coloured bars,
// rows that cannot be checked drawn disabled, right clicks and key presses
// reported to the owner before the tree handles them.
class VaneTreeWidget : public QTreeWidget {
    Q_OBJECT
public:
    explicit VaneTreeWidget(QWidget *parent = nullptr);

    // Invalid colours (the default) paint no bar.
    void setBackgroundColor(QColor selected, QColor hover);
    void updateScrollArea(QTreeWidgetItem *item);

signals:
    void sigMouseRightClickEvent(QMouseEvent *event);
    void sigKeyPressEvent(QKeyEvent *event);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void drawRow(QPainter *painter, const QStyleOptionViewItem &option,
                 const QModelIndex &index) const override;

private:
    QColor m_selectedColor;
    QColor m_hoverColor;
};

// The rectangle of the check box an ItemDelegate drew last.
extern QRect g_check_rect;

// Fixed-height rows and a rename editor that only takes valid file names;
// Escape in a watched editor is reported.
class ItemDelegate : public QItemDelegate {
    Q_OBJECT
public:
    ItemDelegate();

    bool eventFilter(QObject *object, QEvent *event) override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    void setEditorData(QWidget *editor, const QModelIndex &index) const override;

    // The pattern of a valid file name as the rename editor accepts it.
    static QString fileNamePattern();

signals:
    void sigKeyPressed(QKeyEvent *event);

protected:
    void drawCheck(QPainter *painter, const QStyleOptionViewItem &option, const QRect &rect,
                   Qt::CheckState state) const override;
};

// A tree item that never sorts after the item marked "home" when compared
// with it.
class FileSystemTreeWidgetItem : public QTreeWidgetItem {
public:
    FileSystemTreeWidgetItem();

    // Throws std::bad_cast for any other kind of item.
    bool operator<(const QTreeWidgetItem &other) const override;

    QString marker;

private:
    // Reserved for owners; nothing here gives them a meaning.
    std::uint64_t m_reserved1 = 0;
    std::uint64_t m_reserved2 = 0;
    std::uint64_t m_reserved3 = 0;
};
