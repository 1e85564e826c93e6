#pragma once

#include "ui-agent/input-dialog/user_input_widget.h"

class QLabel;
class VaneComboBox;

// A dialog body offering numbered values in a combo box; entries added as
// disabled are listed in grey but cannot be chosen. Any choice is valid.
class ComboBoxSelectWidget : public UserInputWidget {
    Q_OBJECT
public:
    ComboBoxSelectWidget(QString caption, QWidget *parent);

    void insertItem(int value, bool enabled, QString text);
    // The current entry's value; 0 when the box is empty.
    int getSelection();

    bool internalValidate() override;
    void performValidateFail() override;

    VaneComboBox *comboBox() const { return m_combo; }

private:
    QLabel *m_caption = nullptr;
    VaneComboBox *m_combo = nullptr;
};
