#pragma once

#include <QObject>
#include <QPointer>
#include <QSize>

class QScrollArea;
class QWidget;
class QWindow;

// Keeps a window of a fixed size reachable on a screen smaller than it: the
// window lays out its content in a body inside a frameless scroll area. The
// room is the screen's available area (without docks and panels) less the
// window's frame. While the window's fixed size fits that room the body is
// the window, as if the area were not there; a larger one shrinks to the
// room and the body keeps the designed size and scrolls only in the
// direction that lacks room (the window widens by the scroll bar's width
// where it can, so that the other direction need not scroll). The window is
// moved inside the available area when it is shown and once the window
// manager's frame around it is known.
class VaneScreenFit : public QObject {
    Q_OBJECT
public:
    // How the body takes a window smaller than its design.
    enum Content {
        ScrollDesign,  // keeps the designed size and scrolls
        ShrinkToWindow // follows the window (content that scrolls by itself)
    };

    // Gives `window` its scroll area and returns the body, in which the
    // window lays out what it shows. The fit follows every later fixed size.
    static QWidget *install(QWidget *window, Content content = ScrollDesign);

    // The window's fit, or null when it has none.
    static VaneScreenFit *of(const QWidget *window);

    QScrollArea *scrollArea() const { return m_area; }
    QWidget *body() const { return m_body; }
    // The size the window's owner fixed, before any fit to the screen;
    // invalid while the window has no fixed size.
    QSize designedSize() const;
    // Fixes the window to this size, or to the screen's available area when
    // that is smaller (a sheet that needs a higher window goes through here,
    // so the window's own design is not lost).
    void setDesignedSize(const QSize &size);

protected:
    bool eventFilter(QObject *object, QEvent *event) override;

private:
    VaneScreenFit(QWidget *window, QScrollArea *area, QWidget *body, Content content);
    void fit();
    void apply(const QSize &fixed);
    void keepOnScreen();
    void watchPlatformWindow();
    bool refitForNewFrame();
    // The frame around the shown window, (0, 0) while it has none.
    QSize shownFrame() const;
    // The frame the window has or, before it has one, is expected to get.
    QSize frameExtent() const;

    QWidget *m_window;
    QPointer<QWindow> m_handle; // the platform window whose showing is watched
    QScrollArea *m_area;
    QWidget *m_body;
    Content m_content;
    QSize m_designed;
    QSize m_applied;
    QSize m_placedFrame{0, 0}; // the window's frame when it was last placed
    bool m_fitting = false;
};
