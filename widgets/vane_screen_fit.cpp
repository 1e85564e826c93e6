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
    if (object == m_window && !m_fitting) {
        switch (event->type()) {
        case QEvent::Show:
            fit();
            keepOnScreen();
            break;
        case QEvent::Resize:
        case QEvent::ScreenChangeInternal:
            fit();
            break;
        default:
            break;
        }
    }
    return QObject::eventFilter(object, event);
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
    // The title bar and borders, once the window has them, take room too.
    const QSize frame = m_window->isVisible()
                            ? m_window->frameGeometry().size() - m_window->geometry().size()
                            : QSize(0, 0);
    const QSize applied = m_designed.boundedTo(area.size() - frame);
    m_fitting = true;
    // The body keeps the designed size only when it cannot have it: then it
    // scrolls; otherwise the window's layout is as it always was.
    m_body->setMinimumSize(applied == m_designed || m_content == ShrinkToWindow ? QSize(0, 0)
                                                                                : m_designed);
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

void VaneScreenFit::keepOnScreen() {
    if (!m_window->isWindow()) {
        return;
    }
    const QRect area = availableArea(m_window);
    if (area.isEmpty()) {
        return;
    }
    const QRect frame = m_window->frameGeometry();
    QPoint topLeft = frame.topLeft();
    topLeft.setX(qMax(area.left(), qMin(topLeft.x(), area.right() + 1 - frame.width())));
    topLeft.setY(qMax(area.top(), qMin(topLeft.y(), area.bottom() + 1 - frame.height())));
    if (topLeft != frame.topLeft()) {
        m_window->move(topLeft);
    }
}
