/*
 * Checks from outside that a shown window with a screen fit lies inside its screen's available
 * area and, in each direction, either shows its content at the designed extent without a scroll
 * bar or fills the room there and scrolls. It lets pending layouts run first, compares the
 * platform's frame with the available area, then runs the same checks on both directions through
 * one table, gathering every fault into a single failure message.
 */
#include "testing/support/gui/screen_fit_check.h"

#include "widgets/vane_screen_fit.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QWidget>
#include <QWindow>

#include <sstream>

namespace vanegui {

namespace {

// Renders a size as width x height, e.g. "800x600", for the failure message.
std::string text(const QSize &s) {
    return std::to_string(s.width()) + "x" + std::to_string(s.height());
}

// Position, then size, e.g. "0,25 800x600".
std::string text(const QRect &r) {
    return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + text(r.size());
}

} // namespace

::testing::AssertionResult fitsItsScreen(const QWidget *window, const QSize &designed) {
    // As the user sees it: once the layouts that a new size asked for ran.
    QCoreApplication::processEvents();
    const VaneScreenFit *fit = VaneScreenFit::of(window);
    if (fit == nullptr) {
        return ::testing::AssertionFailure() << "the window has no screen fit";
    }
    const QScreen *screen =
        window->screen() != nullptr ? window->screen() : QGuiApplication::primaryScreen();
    const QRect available = screen->availableGeometry();
    // The platform's frame: the widget's is brought up to date only when the
    // window moves.
    const QRect frame = window->windowHandle() != nullptr ? window->windowHandle()->frameGeometry()
                                                          : window->frameGeometry();
    // The room is the available area less the frame's margins: available 1280x800 with a 1282x830
    // frame around a 1280x800 window leaves margins of 2x30, so the room is 1278x770.
    const QSize room = available.size() - (frame.size() - window->size());
    const QScrollArea *area = fit->scrollArea();
    const QSize viewport = area->viewport()->size();
    std::ostringstream faults;
    if (!available.contains(frame)) {
        faults << " the frame " << text(frame) << " leaves the available area " << text(available)
               << ";";
    }
    // One row per direction, so the horizontal and vertical checks share one loop.
    const struct {
        const char *name;
        const QScrollBar *bar;
        int designed, room, window, viewport, body;
    } directions[] = {
        {"across", area->horizontalScrollBar(), designed.width(), room.width(), window->width(),
         viewport.width(), fit->body()->width()},
        {"down", area->verticalScrollBar(), designed.height(), room.height(), window->height(),
         viewport.height(), fit->body()->height()},
    };
    for (const auto &d : directions) {
        // A visible bar means the content scrolls: the window must take all the room and the body
        // keep its designed extent.
        if (d.bar->isVisible()) {
            if (d.window != d.room) {
                faults << " it scrolls " << d.name << " in " << d.window << " px of " << d.room
                       << " px of room;";
            }
            if (d.body != d.designed) {
                faults << " its content scrolls " << d.name << " over " << d.body
                       << " px, designed " << d.designed << ";";
            }
        } else if (d.viewport != d.designed || d.body != d.viewport) {
            // Without a bar, both viewport and body must equal the design; anything else is
            // content cut or stretched.
            faults << " " << d.name << " it shows " << d.viewport << " px of content laid out in "
                   << d.body << " px, designed " << d.designed << ";";
        }
    }
    const std::string found = faults.str();
    if (found.empty()) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "designed " << text(designed) << ", window " << text(window->size()) << ", room "
           << text(room) << ":" << found;
}

} // namespace vanegui
