/*
 * Places a submenu so it overlaps its parent menu by four scaled points, on whichever side it
 * opened, before QMenu shows it.
 */
#include "ui-agent/tray/sub_menu.h"

#include "widgets/dpi_info.h"

SubMenu::SubMenu(const QString &title, QWidget *parent) : QMenu(title, parent) {}

void SubMenu::showEvent(QShowEvent *event) {
    QWidget *parentMenu = parentWidget();
    if (parentMenu != nullptr) {
        const int overlap = static_cast<int>(4 * DPIinfo::getInstance().getDPI());
        const QPoint own = mapToGlobal(QPoint(0, 0));
        const QPoint parentPos = parentMenu->mapToGlobal(QPoint(0, 0));
        // Parent at x 500, width 200, overlap 8, and submenu opened right: the submenu goes to
        // 692.
        const int x = own.x() < parentPos.x() ? parentPos.x() - width() + overlap
                                              : parentPos.x() + parentMenu->width() - overlap;
        move(x, pos().y());
    }
    QMenu::showEvent(event);
}
