#pragma once

#include "widgets/vane_sheet.h"

#include <QList>
#include <QMessageBox>
#include <QString>

class QAbstractButton;
class QDialogButtonBox;
class QLabel;
class QPushButton;
class MessageLabel;
class VaneMessageSheetPrivate;

// Captions of a message's affirmative and cancelling button; an empty caption
// keeps the default one.
struct MsgBoxCustomBtnText {
    QString okText;
    QString cancelText;
};

// What the library's message sheet and the application's share: the type's
// icon and buttons, the layout, the private event loop and the keyboard kept
// inside the sheet. exec() runs a private event loop and returns the standard
// button that closed the sheet (Ok 1024, the cancelling Discard button
// 8388608) or 0 after quit().
class VaneMessageSheetBase : public VaneSheet {
    Q_OBJECT
public:
    enum MessageType {
        Processing = 0,
        Information = 1,
        Warning = 2,
        Question = 3,
        Upgrade = 4,
        WarningQuestion = 5,
        Animation = 6,
    };

    // Where the sheets' looks part.
    struct Layout {
        int topMargin;
        int buttonGap;
        bool framedRows;
        bool tooltipFontOnInformativeText;
    };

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
    VaneMessageSheetBase(const Layout &layout, QWidget *parent);
    void initialize(int type, const MsgBoxCustomBtnText &captions = MsgBoxCustomBtnText());
    // Work in progress: an animation file (any format QMovie reads) in place
    // of the icon, no buttons.
    void initializeAnimation(const QString &movieFile);
    // With wrap, the text goes into a paragraph of 24px line height.
    void setMessageText(const QString &text, bool wrap);
    void blockWindowButton();
    void growWindowToFit();

    bool eventFilter(QObject *object, QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool focusNextPrevChild(bool next) override;

private:
    friend class VaneMessageSheetPrivate;
    void restrictedFocus(QObject *object, int key);

    VaneMessageSheetPrivate *d;
    bool m_blockWindowButton = true;
};

// The library's in-window message box.
class VaneMessageSheet : public VaneMessageSheetBase {
    Q_OBJECT
public:
    VaneMessageSheet(MessageType type, QWidget *parent);
    VaneMessageSheet(MessageType type, const QString &text, QWidget *parent);
    VaneMessageSheet(MessageType type, const QString &text, const QString &informativeText,
                     QWidget *parent);
    VaneMessageSheet(MessageType type, const QString &text, const MsgBoxCustomBtnText &buttonTexts,
                     QWidget *parent);
    // Work in progress: the text beside an animation file (any format QMovie
    // reads), no buttons; closed by the program.
    VaneMessageSheet(const QString &text, const QString &movieFile, QWidget *parent);

    void setText(const QString &text);
    void showSheetWithBlock();
};

// One message in one call: with a parent as a masked sheet over the parent's
// window, otherwise as a styled message box. The title shows only on the box.
void showInfoMsg(const QString &title, const QString &text, QWidget *parent = nullptr);
void showWarningMsg(const QString &title, const QString &text, QWidget *parent = nullptr);
void showWarningMsg(const QString &title, const QString &text, const QString &informativeText,
                    QWidget *parent);
int showConfirmMsgCustomBtn(const QString &title, const QString &text,
                            const MsgBoxCustomBtnText &buttonTexts, QWidget *parent = nullptr);
int showConfirmMsg(const QString &title, const QString &text, QWidget *parent = nullptr);
void showUpgradingMsg(const QString &title, const QString &text, QWidget *parent = nullptr);
