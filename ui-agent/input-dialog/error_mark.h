#pragma once

class QLineEdit;

// Shows or clears a field's input error. The look comes from the line-edit
// style section, which selects on the dynamic property "error"; it changes
// only after a new polish, so the field is re-polished and repainted here.
void setErrorMark(QLineEdit *field, bool error);
