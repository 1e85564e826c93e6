#pragma once

#include "widgets/vane_message_sheet.h"

// The application's own message sheet, for texts that carry links and custom
// button captions. exec() runs a private event loop and returns the standard
// button that closed it (Ok 1024, the cancelling Discard 8388608) or 0 after
// quit(). While it runs it keeps the window open and the keyboard inside.
class QuenMessageSheet : public VaneMessageSheetBase {
    Q_OBJECT
public:
    QuenMessageSheet(MessageType type, const QString &text, const MsgBoxCustomBtnText &captions,
                     QWidget *parent);
    QuenMessageSheet(MessageType type, QWidget *parent);
    QuenMessageSheet(MessageType type, const QString &text, QWidget *parent);
    QuenMessageSheet(MessageType type, const QString &text, const QString &informativeText,
                     QWidget *parent);
    QuenMessageSheet(const QString &text, const QString &animationPath, QWidget *parent);

    // With wrap, the text goes into a paragraph of 24px line height.
    void setText(const QString &text, bool wrap);
};
