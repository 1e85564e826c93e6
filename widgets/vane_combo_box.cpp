#include "widgets/vane_combo_box.h"

#include "widgets/style_manager.h"

#include <QAbstractItemView>
#include <QStyledItemDelegate>

VaneComboBox::VaneComboBox(QWidget *parent) : QComboBox(parent) {
    // The section leaves two holes: extra rules of the box (none here) and the
    // border of its popup list.
    const QString box = getStyleSheet("component.combobox")
                            .arg(QString(), 0, QLatin1Char(' '))
                            .arg(QStringLiteral("border: none;"), 0, QLatin1Char(' '));
    setStyleSheet(box + getStyleSheet("component.scrollbar"));
    // The default delegate of the popup ignores the style sheet's item rules.
    view()->setItemDelegate(new QStyledItemDelegate(this));
}
