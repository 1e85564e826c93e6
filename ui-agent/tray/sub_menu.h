#pragma once

#include <QMenu>

// The menu-bar menu's submenu: placed to overlap its parent menu a little,
// on whichever side it opens.
class SubMenu : public QMenu {
    Q_OBJECT
public:
    SubMenu(const QString &title, QWidget *parent);

protected:
    void showEvent(QShowEvent *event) override;
};
