#pragma once

#include "ui-agent/input-dialog/user_input_widget.h"

// Tells the user that Full Disk Access is still missing and where to grant
// it; nothing to enter, so OK always passes.
class FullDiskAccessWarnWidget : public UserInputWidget {
    Q_OBJECT
public:
    explicit FullDiskAccessWarnWidget(QWidget *parent);

    bool internalValidate() override { return true; }
    void performValidateFail() override {}
};
