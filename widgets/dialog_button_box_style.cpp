#include "widgets/dialog_button_box_style.h"

int DialogButtonBoxStyle::styleHint(StyleHint hint, const QStyleOption *option,
                                    const QWidget *widget, QStyleHintReturn *returnData) const {
    if (hint == QStyle::SH_DialogButtonLayout) {
        return 0;
    }
    return QProxyStyle::styleHint(hint, option, widget, returnData);
}
