#pragma once

#include <QFrame>
#include <QPointer>
#include <QSize>

class QDialogButtonBox;
class QEventLoop;
class QPainter;

// The base of every in-window sheet: a panel with a soft shadow painted into
// a margin around its content. Subclasses decide how the sheet is shown.
class VaneSheet : public QFrame {
    Q_OBJECT
public:
    explicit VaneSheet(QWidget *parent = nullptr);

    // A single widget, centred, as the sheet's whole content.
    void setWidget(QWidget *widget);
    int shadowMargin() const { return m_shadowMargin; }

public slots:
    virtual void showSheet() = 0;

signals:
    void finished(int ret);

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void drawShadow(QPainter &painter);

private:
    int m_shadowMargin;
};

// Enables or disables the close button in the title bar of the widget's
// window. Nothing happens before the window has a native handle, nor on
// systems whose title bar offers no such switch. The last argument is unused.
void SHAPISetCloseButtonOfWindowEnable(QWidget *widget, bool enable, void **handle = nullptr);

// The private event loop of a modal sheet's exec(), with the window's close
// button switched off while it runs when the sheet asks for that.
class SheetEventLoop {
public:
    void blockCloseButton(QWidget *sheet, bool block);
    // A fresh loop each time: a sheet may be run again after it was done.
    int exec(QObject *owner);
    // Ends a running exec() with ret, gives the close button back and the
    // window its former height.
    void exit(QWidget *sheet, bool blocked, int ret);

    // A shown sheet is read whole: a window lower than the sheet needs grows
    // to that height until the sheet is done, instead of squeezing the text
    // under the buttons.
    void growWindowToFit(QWidget *sheet);
    void restoreWindowHeight();

private:
    QEventLoop *m_loop = nullptr;
    void *m_windowHandle = nullptr;
    QPointer<QWidget> m_grownWindow;
    int m_formerHeight = 0;
    int m_formerMinimumHeight = 0;
    int m_formerMaximumHeight = 0;
    QSize m_formerDesign;
};

// The height a sheet needs at its width, with the margins of the layout that
// holds it (the mask's).
int sheetHeightNeeded(const QWidget *sheet);

// The keys of a sheet's window: Return, Enter and Space click the box's Ok
// button, Escape its cancelling Discard button, when the box has it.
void clickSheetButtonForKey(QDialogButtonBox *box, int key);
