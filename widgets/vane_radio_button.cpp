/*
 * Radio button styled at construction with the shared radio-button style sheet.
 */
#include "widgets/vane_radio_button.h"

#include "widgets/style_manager.h"

VaneRadioButton::VaneRadioButton(const QString &text, QWidget *parent)
    : QRadioButton(text, parent) {
    setStyleSheet(getStyleSheet("component.radio_button"));
}
