/*
 * Runs a subclass's check and, only when it fails, the subclass's failure display. It also turns
 * Return, Enter and Escape into the OK and Cancel signals.
 */
#include "ui-agent/input-dialog/user_input_widget.h"

#include <QKeyEvent>

UserInputWidget::UserInputWidget(QWidget *parent) : QWidget(parent) {}

bool UserInputWidget::validate() {
    const bool valid = internalValidate();
    if (!valid) {
        performValidateFail();
    }
    return valid;
}

void UserInputWidget::keyPressEvent(QKeyEvent *event) {
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        emit sigEnterPressed();
        break;
    case Qt::Key_Escape:
        emit sigEscPressed();
        break;
    default:
        break;
    }
}
