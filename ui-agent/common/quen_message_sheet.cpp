#include "ui-agent/common/quen_message_sheet.h"

namespace {

// The application's look: the rows framed in widgets of their own, a tighter
// top margin, more room above the buttons and the tooltip font on the
// informative text.
const VaneMessageSheetBase::Layout applicationLayout{14, 28, true, true};

} // namespace

QuenMessageSheet::QuenMessageSheet(MessageType type, QWidget *parent)
    : VaneMessageSheetBase(applicationLayout, parent) {
    initialize(type);
    setBlockWindowButton(true);
}

QuenMessageSheet::QuenMessageSheet(MessageType type, const QString &text, QWidget *parent)
    : QuenMessageSheet(type, parent) {
    setText(text, true);
}

QuenMessageSheet::QuenMessageSheet(MessageType type, const QString &text,
                                   const QString &informativeText, QWidget *parent)
    : QuenMessageSheet(type, parent) {
    setText(text, true);
    setInformativeText(informativeText);
}

QuenMessageSheet::QuenMessageSheet(MessageType type, const QString &text,
                                   const MsgBoxCustomBtnText &buttonTexts, QWidget *parent)
    : VaneMessageSheetBase(applicationLayout, parent) {
    initialize(type, buttonTexts);
    setBlockWindowButton(true);
    setText(text, true);
}

QuenMessageSheet::QuenMessageSheet(const QString &text, const QString &movieFile, QWidget *parent)
    : VaneMessageSheetBase(applicationLayout, parent) {
    initializeAnimation(movieFile);
    setBlockWindowButton(true);
    setText(text, true);
}

void QuenMessageSheet::setText(const QString &text, bool wrap) {
    setMessageText(text, wrap);
}
