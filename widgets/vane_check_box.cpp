/*
 * Check box styled from the shared checkbox section when it is built.
 */
#include "widgets/vane_check_box.h"

#include "widgets/style_manager.h"

VaneCheckBox::VaneCheckBox(const QString &text, QWidget *parent) : QCheckBox(text, parent) {
    setStyleSheet(getStyleSheet("component.checkbox"));
}
