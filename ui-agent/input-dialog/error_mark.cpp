/*
 * Toggles a line edit's error look through its "error" property and a re-polish.
 */
#include "ui-agent/input-dialog/error_mark.h"

#include <QLineEdit>
#include <QStyle>

void setErrorMark(QLineEdit *field, bool error) {
    field->setProperty("error", error);
    field->style()->polish(field);
    field->update();
}
