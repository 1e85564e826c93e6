#pragma once

#include "widgets/vane_message_sheet.h"
#include "widgets/vane_sheet.h"

#include <QMessageBox>

class QAbstractButton;
class QPushButton;
class QuenMessageSheetPrivate;

// The application's own message sheet, for texts that carry links and custom
// button captions. exec() runs a private event loop and returns the standard
// button that closed it (Ok 1024, the cancelling Discard 8388608) or 0 after
// quit(). While it runs it keeps the window open and the keyboard inside.
class QuenMessageSheet : public VaneSheet {
    Q_OBJECT
public:
    // The numbers of the library's message sheet.
    using MessageType = VaneMessageSheet::MessageType;

    QuenMessageSheet(MessageType type, const QString &text, const MsgBoxCustomBtnText &captions,
                     QWidget *parent);
    QuenMessageSheet(MessageType type, QWidget *parent);
    QuenMessageSheet(MessageType type, const QString &text, QWidget *parent);
    QuenMessageSheet(MessageType type, const QString &text, const QString &informativeText,
                     QWidget *parent);
    QuenMessageSheet(const QString &text, const QString &animationPath, QWidget *parent);

    // With wrap, the text goes into a paragraph of 24px line height.
    void setText(const QString &text, bool wrap);
    void setInformativeText(const QString &text);
    void setIcon(const QPixmap &pixmap);
    void setMessageType(MessageType type);
    void setBlockWindowButton(bool block) { m_blockWindowButton = block; }
    QPushButton *button(QMessageBox::StandardButton which) const;
    void setDefaultButton(QPushButton *button);

    int exec();

public slots:
    void showSheet() override;
    void done(int ret);
    void quit() { done(0); }
    void buttonClick(QAbstractButton *which);

protected:
    bool eventFilter(QObject *object, QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void restrictedFocus(QObject *object, int key);

    QuenMessageSheetPrivate *d;
    bool m_blockWindowButton = true;
};
