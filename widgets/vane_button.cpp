/*
 * Builds flat, fixed-size push buttons whose look comes from a style section that sectionOf picks
 * from the type number.
 */
#include "widgets/vane_button.h"

#include "widgets/style_manager.h"

namespace {

const char *sectionOf(int type) {
    switch (type) {
    case VaneButtonApply:
        return "component.apply_button";
    case VaneButtonCancel:
        return "component.cancel_button";
    case VaneButtonSelectPaging:
        return "component.select_paging_button";
    case VaneButtonNonselectPaging:
        return "component.nonselect_paging_button";
    case VaneButtonDefault:
        return "component.default_button";
    case VaneButtonRed:
        return "component.red_button";
    default:
        return nullptr;
    }
}

} // namespace

VaneButton::VaneButton(const QString &text, int type) : QPushButton(text) {
    setFlat(true);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Only the six VaneButtonType values name a section; any other number gives null, so the
    // button keeps no style sheet.
    if (const char *section = sectionOf(type)) {
        setStyleSheet(getStyleSheet(section));
    }
}
