/*
 * A proxy style that answers 0 to two hints and passes every other hint to the base style; install
 * parents one instance to each box, so it goes when the box does.
 */
#include "widgets/dialog_button_box_style.h"

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QIcon>

void DialogButtonBoxStyle::install(QDialogButtonBox *box) {
    if (box == nullptr) {
        return;
    }
    auto *style = new DialogButtonBoxStyle;
    style->setParent(box);
    box->setStyle(style);
    for (QAbstractButton *button : box->buttons()) {
        button->setIcon(QIcon());
    }
}

int DialogButtonBoxStyle::styleHint(StyleHint hint, const QStyleOption *option,
                                    const QWidget *widget, QStyleHintReturn *returnData) const {
    if (hint == QStyle::SH_DialogButtonLayout ||
        hint == QStyle::SH_DialogButtonBox_ButtonsHaveIcons) {
        // For SH_DialogButtonLayout, 0 is QDialogButtonBox::WinLayout; for the icon hint, 0 means
        // buttons carry no icons.
        return 0;
    }
    return QProxyStyle::styleHint(hint, option, widget, returnData);
}
