#include "widgets/vane_label.h"

#include "widgets/style_manager.h"

VaneLabel::VaneLabel(QWidget *parent, Qt::WindowFlags flags) : QLabel(parent, flags) {
    setStyleSheet(getStyleSheet("component.label"));
}

VaneLabel::VaneLabel(const QString &text, QWidget *parent, Qt::WindowFlags flags)
    : QLabel(text, parent, flags) {
    setStyleSheet(getStyleSheet("component.label"));
}

void VaneLabel::resizeEvent(QResizeEvent *event) {
    QLabel::resizeEvent(event);
    if (wordWrap() && sizePolicy().verticalPolicy() == QSizePolicy::Minimum) {
        // Zero first, so that the height may shrink again when the label widens.
        setMinimumHeight(0);
        setMinimumHeight(heightForWidth(width()));
    }
}
