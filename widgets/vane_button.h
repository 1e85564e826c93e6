#pragma once

#include <QPushButton>

// Selects the style section of a VaneButton; other values leave it unstyled.
enum VaneButtonType {
    VaneButtonApply = 0,
    VaneButtonCancel = 1,
    VaneButtonSelectPaging = 2,
    VaneButtonNonselectPaging = 3,
    VaneButtonDefault = 4,
    VaneButtonRed = 5,
};

class VaneButton : public QPushButton {
    Q_OBJECT
public:
    VaneButton(const QString &text, int type);
};
