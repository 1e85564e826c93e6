/*
 * A mask fills its parent's window with a translucent color and holds the sheet in a row layout.
 * Two filters keep it in step: one on the sheet shows and hides the mask with the sheet, and one
 * on the parent refits the mask's size on each resize.
 */
#include "widgets/vane_mask.h"

#include <QEvent>
#include <QHBoxLayout>

VaneMaskPrivate::VaneMaskPrivate(VaneMask *owner, QColor overlay)
    : QObject(owner), color(overlay), mask(owner) {}

void VaneMaskPrivate::init(QWidget *held) {
    auto *row = new QHBoxLayout(mask);
    QPalette palette = mask->palette();
    palette.setBrush(QPalette::All, QPalette::Window, QBrush(color));
    mask->setPalette(palette);
    // Without auto fill, the palette's window brush would not be painted.
    mask->setAutoFillBackground(true);
    // Adding the sheet to the layout makes the mask its parent.
    row->addWidget(held, 0);
    sheet = held;
}

VaneMask::VaneMask(QWidget *sheet, QWidget *parent, QColor color)
    : QFrame(parent), d(new VaneMaskPrivate(this, color)) {
    d->init(sheet);
    resize();
    sheet->installEventFilter(this);
    // The resize filter is a child of the mask, so it is deleted with the mask.
    parent->installEventFilter(new ParentEventFilterWidget(this, parent));
}

QWidget *VaneMask::createMask(QWidget *sheet, QWidget *parent, QColor color) {
    if (sheet == nullptr) {
        return nullptr;
    }
    if (parent == nullptr) {
        // Falls back to the sheet's parent widget; a parent that is not a widget also gives null.
        parent = qobject_cast<QWidget *>(sheet->parent());
        if (parent == nullptr) {
            return nullptr;
        }
    }
    new VaneMask(sheet, parent, color);
    return sheet;
}

void VaneMask::resize() {
    setFixedSize(window()->size());
}

bool VaneMask::eventFilter(QObject *object, QEvent *event) {
    if (object == d->sheet) {
        if (event->type() == QEvent::ShowToParent) {
            show();
        } else if (event->type() == QEvent::HideToParent) {
            hide();
        }
    }
    return QFrame::eventFilter(object, event);
}

ParentEventFilterWidget::ParentEventFilterWidget(VaneMask *mask, QWidget *parent)
    : QObject(mask), m_mask(mask), m_parent(parent) {}

bool ParentEventFilterWidget::eventFilter(QObject *object, QEvent *event) {
    if (object == m_parent && event->type() == QEvent::Resize) {
        m_mask->resize();
    }
    return QObject::eventFilter(object, event);
}
