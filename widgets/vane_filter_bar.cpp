/*
 * A search field whose left end holds a drop-down icon button with a menu, and a menu that moves
 * itself back inside its screen's available area. Return emits the field's text as the keyword,
 * and the Down key opens the button's menu. Sizes are given in design pixels and multiplied by the
 * DPI factor.
 */
#include "widgets/vane_filter_bar.h"

#include "widgets/dpi_info.h"
#include "widgets/style_manager.h"
#include "widgets/vane_icon_button.h"

#include <QApplication>
#include <QDesktopWidget>
#include <QKeyEvent>
#include <QScreen>

namespace {

// Truncates toward zero, e.g. 34 design pixels at a factor of 1.5 give 51.
int scaled(int designPixels) {
    return static_cast<int>(designPixels * DPIinfo::getInstance().getDPI());
}

} // namespace

VaneFilterBar::VaneFilterBar(QWidget *parent) : QLineEdit(parent) {
    setAttribute(Qt::WA_MacShowFocusRect, false);
    m_dropDown = new VaneIconButton(QStringLiteral("bt_search_dropdown"));
    m_dropDown->setFocusPolicy(Qt::NoFocus);
    m_dropDown->setParent(this);
    m_dropDown->setStyleSheet(getStyleSheet("component.filter_search_button"));
    m_dropDown->move(scaled(4), scaled(2));
    // Otherwise the text cursor of the field shows over the button.
    m_dropDown->setCursor(Qt::ArrowCursor);
    m_dropDown->setFixedSize(scaled(34), scaled(24));
    setStyleSheet(getStyleSheet("component.lineedit") +
                  getStyleSheet("component.filter_bar_padding"));
    setFixedHeight(scaled(28));
    connect(this, &QLineEdit::returnPressed, this, &VaneFilterBar::slotKeywordChange);
}

void VaneFilterBar::setMenu(QMenu *menu) {
    m_dropDown->setMenu(menu);
}

void VaneFilterBar::slotKeywordChange() {
    emit sigKeywordChanged(text());
}

void VaneFilterBar::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Down) {
        if (m_dropDown->menu() != nullptr) {
            m_dropDown->showMenu();
        }
        // Down is consumed even when no menu is set, so the field never sees it.
        return;
    }
    QLineEdit::keyPressEvent(event);
}

VaneMenu::VaneMenu(QWidget *parent) : QMenu(parent) {}

QPoint VaneMenu::keptInside(QPoint position, QSize size, const QRect &available) {
    QPoint kept = position;
    // right() is the last pixel column, so a 200 wide menu at x 900 in an area ending at 1023
    // moves to x 823.
    if (position.x() + size.width() > available.right()) {
        kept.setX(available.right() - size.width());
    }
    if (position.y() + size.height() > available.bottom()) {
        kept.setY(available.bottom() - size.height());
    }
    return kept;
}

void VaneMenu::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    QScreen *screen = nullptr;
    // With several screens, the screen under the menu's top-left corner is used; with one screen,
    // or when no screen lies there, the widget's own screen is used.
    if (QGuiApplication::primaryScreen() != nullptr &&
        QGuiApplication::primaryScreen()->virtualSiblings().size() > 1) {
        screen = QGuiApplication::screenAt(pos());
    }
    if (screen == nullptr) {
        screen = this->screen();
    }
    if (screen == nullptr) {
        return;
    }
    const QPoint kept = keptInside(pos(), size(), screen->availableGeometry());
    if (kept != pos()) {
        move(kept);
    }
}
