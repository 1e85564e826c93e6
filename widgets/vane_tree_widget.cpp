/*
 * A tree view with owner-chosen selection and hover bars, plus its item delegate and file-system
 * item. VaneTreeWidget paints a rounded bar under a selected or hovered row, forwards right clicks
 * and key presses as signals, and scrolls sideways to keep an item in view. ItemDelegate fixes row
 * height, limits line edits to file-name characters and records check box rectangles.
 */
#include "widgets/vane_tree_widget.h"

#include "widgets/dpi_info.h"
#include "widgets/style_manager.h"

#include <QCursor>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QRegExpValidator>
#include <QScrollBar>

#include <typeinfo>

// Overwritten by every drawCheck of any ItemDelegate, so it holds the last check box painted.
QRect g_check_rect;

namespace {

double dpi() {
    return DPIinfo::getInstance().getDPI();
}

} // namespace

VaneTreeWidget::VaneTreeWidget(QWidget *parent) : QTreeWidget(parent) {}

// Both colours stay invalid until this is called, and drawRow then paints no bar.
void VaneTreeWidget::setBackgroundColor(QColor selected, QColor hover) {
    m_selectedColor = selected;
    m_hoverColor = hover;
}

void VaneTreeWidget::updateScrollArea(QTreeWidgetItem *item) {
    const int viewWidth = viewport()->width();
    const int value = horizontalScrollBar()->value();
    const int left = visualItemRect(item).left();
    // An item whose left edge shows with 100 scaled pixels to spare stays; otherwise its left edge
    // goes to mid-view. A 400 pixel viewport at value 50 with left 380 moves to 230.
    if (left >= 0 && left + static_cast<int>(100 * dpi()) <= viewWidth) {
        return;
    }
    horizontalScrollBar()->setValue(value + left - viewWidth / 2);
}

void VaneTreeWidget::mousePressEvent(QMouseEvent *event) {
    if (event->button() == Qt::RightButton) {
        // Listeners run before the base class handles the press.
        emit sigMouseRightClickEvent(event);
    }
    QTreeWidget::mousePressEvent(event);
}

void VaneTreeWidget::keyPressEvent(QKeyEvent *event) {
    emit sigKeyPressEvent(event);
    QTreeWidget::keyPressEvent(event);
}

void VaneTreeWidget::focusInEvent(QFocusEvent *) {
    // Set the current item again so its change is signalled once more.
    if (QTreeWidgetItem *current = currentItem()) {
        // A point outside the viewport finds no item, so the current item is cleared first.
        setCurrentItem(itemAt(-1, -1));
        setCurrentItem(current);
    } else {
        setCurrentItem(itemAt(0, 0));
    }
}

void VaneTreeWidget::drawRow(QPainter *painter, const QStyleOptionViewItem &option,
                             const QModelIndex &index) const {
    const bool selected = selectionModel()->isRowSelected(index.row(), index.parent());
    QTreeWidgetItem *item = itemFromIndex(index);
    bool hovered = false;
    if (!selected && item) {
        // Hover is judged from the cursor at paint time, in tree widget coordinates.
        const QPoint cursor = item->treeWidget()->mapFromGlobal(QCursor::pos());
        hovered = option.rect.translated(0, 1).contains(cursor);
    }
    // An invalid colour would paint black: no bar until the owner sets one.
    const QColor &colour = selected ? m_selectedColor : m_hoverColor;
    if ((selected || hovered) && item && colour.isValid()) {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing, true);
        painter->setBrush(QBrush(colour, Qt::SolidPattern));
        painter->setPen(QColor(QStringLiteral("#FFFFFF")));
        const double radius = 3 * dpi();
        // The bar is 3 scaled pixels narrower than the row, with corners of the same radius.
        painter->drawRoundedRect(QRect(option.rect.left(), option.rect.top(),
                                       static_cast<int>(option.rect.width() - 3 * dpi()),
                                       option.rect.height()),
                                 radius, radius, Qt::AbsoluteSize);
        painter->restore();
    }
    QStyleOptionViewItem copy(option);
    if (item && !(item->flags() & Qt::ItemIsUserCheckable)) {
        // Rows that cannot be checked are painted as disabled, whatever their item's own state.
        copy.state &= ~QStyle::State_Enabled;
    }
    QTreeView::drawRow(painter, copy, index);
}

ItemDelegate::ItemDelegate() : QItemDelegate(nullptr) {}

QString ItemDelegate::fileNamePattern() {
    // The first character may be none of dot, backslash, slash, colon, star, question mark, quote,
    // angle brackets or bar; later ones may be dots.
    return QStringLiteral("[^.\\\\/:*?\"<>|][^\\\\/:*?\"<>|]*");
}

bool ItemDelegate::eventFilter(QObject *object, QEvent *event) {
    // Only Escape is reported, and the base filter still handles it.
    if (event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape) {
        emit sigKeyPressed(static_cast<QKeyEvent *>(event));
    }
    return QItemDelegate::eventFilter(object, event);
}

QSize ItemDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const {
    // Rows are 28 pixels high, unscaled; width follows the base hint.
    return QSize(QItemDelegate::sizeHint(option, index).width(), 28);
}

void ItemDelegate::setEditorData(QWidget *editor, const QModelIndex &index) const {
    if (auto *line = qobject_cast<QLineEdit *>(editor)) {
        line->setValidator(new QRegExpValidator(
            QRegExp(fileNamePattern(), Qt::CaseSensitive, QRegExp::RegExp), line));
        line->setStyleSheet(getStyleSheet("component.tree_item"));
        line->setAttribute(Qt::WA_MacShowFocusRect, false);
        line->selectAll();
    }
    QItemDelegate::setEditorData(editor, index);
}

void ItemDelegate::drawCheck(QPainter *painter, const QStyleOptionViewItem &option,
                             const QRect &rect, Qt::CheckState state) const {
    g_check_rect = rect;
    QItemDelegate::drawCheck(painter, option, rect, state);
}

FileSystemTreeWidgetItem::FileSystemTreeWidgetItem() : QTreeWidgetItem(QTreeWidgetItem::Type) {}

bool FileSystemTreeWidgetItem::operator<(const QTreeWidgetItem &other) const {
    // other must be a FileSystemTreeWidgetItem, or the reference cast throws std::bad_cast.
    const auto &item = dynamic_cast<const FileSystemTreeWidgetItem &>(other);
    // No item counts as less than one marked home; other pairs fall to the base comparison.
    if (item.marker == QLatin1String("home")) {
        return false;
    }
    return QTreeWidgetItem::operator<(other);
}
