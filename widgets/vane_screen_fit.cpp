#include "widgets/vane_screen_fit.h"

#include "widgets/style_manager.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

namespace {

constexpr char kFitProperty[] = "vaneScreenFit";

// The part of the window's screen that windows may use (without docks and
// menu bars).
QRect availableArea(const QWidget *window) {
    QScreen *screen = window->screen();
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    return screen != nullptr ? screen->availableGeometry() : QRect();
}

// The title bar and borders that the window manager last put around a
// window of this application: a window about to be shown has no frame yet,
// and one that will get the same is fitted with it from the start.
QSize g_learntFrame;

// How a design takes the room it has: it scrolls only in a direction where
// it is larger than the room, counting the other direction's scroll bar
// when that one scrolls; `bars` holds the width of the vertical bar and the
// height of the horizontal one.
struct Fitted {
    QSize window;
    bool across = false;
    bool down = false;
};

Fitted fitDesign(const QSize &designed, const QSize &room, const QSize &bars) {
    Fitted fitted;
    fitted.across = designed.width() > room.width();
    fitted.down = designed.height() > room.height();
    if (fitted.down && !fitted.across) {
        fitted.across = designed.width() + bars.width() > room.width();
    }
    if (fitted.across && !fitted.down) {
        fitted.down = designed.height() + bars.height() > room.height();
    }
    fitted.window = QSize(
        fitted.across ? room.width() : designed.width() + (fitted.down ? bars.width() : 0),
        fitted.down ? room.height() : designed.height() + (fitted.across ? bars.height() : 0));
    return fitted;
}

} // namespace

VaneScreenFit::VaneScreenFit(QWidget *window, QScrollArea *area, QWidget *body, Content content)
    : QObject(window), m_window(window), m_area(area), m_body(body), m_content(content) {}

QWidget *VaneScreenFit::install(QWidget *window, Content content) {
    if (VaneScreenFit *existing = of(window)) {
        return existing->body();
    }
    auto *area = new QScrollArea(window);
    area->setObjectName(QStringLiteral("screenFitArea"));
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    // The window's own focus chain and keys stay as they were: the area
    // scrolls to the focused widget, it takes no focus itself.
    area->setFocusPolicy(Qt::NoFocus);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    for (QScrollBar *bar : {area->horizontalScrollBar(), area->verticalScrollBar()}) {
        bar->setStyleSheet(getStyleSheet("component.scrollbar"));
    }
    auto *body = new QWidget;
    body->setObjectName(QStringLiteral("screenFitBody"));
    area->setWidget(body);
    // The window's own background shows through: the area only scrolls.
    area->setAutoFillBackground(false);
    area->viewport()->setAutoFillBackground(false);
    body->setAutoFillBackground(false);
    auto *outer = new QVBoxLayout(window);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(area);

    auto *fit = new VaneScreenFit(window, area, body, content);
    window->setProperty(kFitProperty, QVariant::fromValue(static_cast<QObject *>(fit)));
    window->installEventFilter(fit);
    return body;
}

VaneScreenFit *VaneScreenFit::of(const QWidget *window) {
    if (window == nullptr) {
        return nullptr;
    }
    return qobject_cast<VaneScreenFit *>(window->property(kFitProperty).value<QObject *>());
}

bool VaneScreenFit::eventFilter(QObject *object, QEvent *event) {
    if (m_fitting) {
        return QObject::eventFilter(object, event);
    }
    if (object == m_window) {
        switch (event->type()) {
        case QEvent::Show:
            fit();
            keepOnScreen();
            watchPlatformWindow();
            break;
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::ScreenChangeInternal:
            if (!refitForNewFrame() && event->type() != QEvent::Move) {
                fit();
            }
            break;
        default:
            break;
        }
    } else if (object == m_handle && event->type() == QEvent::Expose) {
        // A window manager that keeps the window where it asked to be and
        // puts the frame around it moves nothing: the window only shows.
        refitForNewFrame();
    }
    return QObject::eventFilter(object, event);
}

void VaneScreenFit::watchPlatformWindow() {
    QWindow *handle = m_window->windowHandle();
    if (handle != nullptr && handle != m_handle) {
        handle->installEventFilter(this);
        m_handle = handle;
    }
}

bool VaneScreenFit::refitForNewFrame() {
    // The window manager frames a window after it is shown: the fit and the
    // place made without that frame are redone once it is there.
    if (!m_window->isVisible() || shownFrame() == m_placedFrame) {
        return false;
    }
    fit();
    keepOnScreen();
    return true;
}

void VaneScreenFit::fit() {
    const QSize fixed = m_window->minimumSize();
    if (fixed != m_window->maximumSize()) {
        return; // not a fixed size: the window manager keeps it on the screen
    }
    if (fixed != m_applied) {
        m_designed = fixed; // the owner fixed a new size
    }
    apply(fixed);
}

QSize VaneScreenFit::designedSize() const {
    const QSize fixed = m_window->minimumSize();
    if (fixed != m_window->maximumSize()) {
        return QSize();
    }
    // A size fixed since the last fit, or before the first, is the design.
    if (m_applied.isValid() && fixed != m_applied) {
        return fixed;
    }
    return m_designed.isValid() ? m_designed : fixed;
}

void VaneScreenFit::setDesignedSize(const QSize &size) {
    m_designed = size;
    apply(m_window->minimumSize() == m_window->maximumSize() ? m_window->minimumSize() : QSize());
}

void VaneScreenFit::apply(const QSize &fixed) {
    const QRect area = availableArea(m_window);
    if (m_designed.isEmpty() || area.isEmpty()) {
        return;
    }
    const QSize room = area.size() - frameExtent();
    Fitted fitted;
    if (m_content == ShrinkToWindow) {
        fitted.window = m_designed.boundedTo(room);
    } else {
        const QSize bars(m_area->verticalScrollBar()->sizeHint().width(),
                         m_area->horizontalScrollBar()->sizeHint().height());
        fitted = fitDesign(m_designed, room, bars);
    }
    const QSize applied = fitted.window;
    m_fitting = true;
    // The body is the window's viewport, whatever its content would like:
    // the window's fixed size is its design, and a layout that asks for
    // more than that is squeezed as it always was instead of scrolling. It
    // keeps the designed size only in the direction that lacks room.
    m_body->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    m_body->setMinimumSize(fitted.across ? m_designed.width() : 0,
                           fitted.down ? m_designed.height() : 0);
    m_area->setHorizontalScrollBarPolicy(fitted.across ? Qt::ScrollBarAsNeeded
                                                       : Qt::ScrollBarAlwaysOff);
    m_area->setVerticalScrollBarPolicy(fitted.down ? Qt::ScrollBarAsNeeded
                                                   : Qt::ScrollBarAlwaysOff);
    m_applied = applied;
    if (fixed != applied) {
        const QSize before = m_window->size();
        m_window->setFixedSize(applied);
        // Fitted while Qt hands out the events of a window being shown, the
        // new size would wait for the next show: its children (a sheet's
        // mask) must hear of it now.
        if (m_window->testAttribute(Qt::WA_PendingResizeEvent)) {
            m_window->setAttribute(Qt::WA_PendingResizeEvent, false);
            QResizeEvent resized(m_window->size(), before);
            QCoreApplication::sendEvent(m_window, &resized);
        }
    }
    m_fitting = false;
}

QSize VaneScreenFit::shownFrame() const {
    // The platform's own answer: the widget's frame geometry is brought up
    // to date only when the window moves.
    const QWindow *handle = m_window->windowHandle();
    if (!m_window->isVisible() || handle == nullptr) {
        return QSize(0, 0);
    }
    const QMargins margins = handle->frameMargins();
    return QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

QSize VaneScreenFit::frameExtent() const {
    const QSize shown = shownFrame();
    if (!shown.isNull()) {
        g_learntFrame = shown;
        return shown;
    }
    if (m_window->windowFlags().testFlag(Qt::FramelessWindowHint) || !g_learntFrame.isValid()) {
        return QSize(0, 0);
    }
    return g_learntFrame;
}

void VaneScreenFit::keepOnScreen() {
    if (!m_window->isWindow()) {
        return;
    }
    const QRect area = availableArea(m_window);
    if (area.isEmpty()) {
        return;
    }
    m_placedFrame = shownFrame();
    // On the screen the platform knows where the frame is; the widget learns
    // it only when the window moves. Before, the widget's place is the one
    // the window will show at.
    QWindow *handle = m_window->windowHandle();
    const bool onScreen = handle != nullptr && handle->isExposed();
    const QPoint placed = onScreen ? handle->framePosition() : m_window->frameGeometry().topLeft();
    // A frame still to come is put at the window's place with the window
    // inside it: the room it takes counts already.
    const QSize outer = m_window->size() + frameExtent();
    QPoint topLeft = placed;
    topLeft.setX(qMax(area.left(), qMin(topLeft.x(), area.right() + 1 - outer.width())));
    topLeft.setY(qMax(area.top(), qMin(topLeft.y(), area.bottom() + 1 - outer.height())));
    if (topLeft == placed) {
        return;
    }
    if (onScreen) {
        handle->setFramePosition(topLeft);
    } else {
        m_window->move(topLeft);
    }
}
