// vane-screen-picture: waits until a program's window is shown on the X
// screen and has settled, and saves it as a PNG, cut to the window.
// Usage: vane-screen-picture <file.png> <pid> [seconds to settle, default 20]
// The window is found in the X window tree by the process id its toolkit
// records on it (_NET_WM_PID), so it does not matter whether the window was
// up before this program started. It waits for the window as long as the
// process lives (up to five minutes); the seconds count from the window's
// appearance.
// Exits with 1 when the process ended first, the window did not settle in
// time or the file cannot be written.

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QRect>
#include <QScreen>
#include <QThread>

#include <xcb/xcb.h>

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Grabs are this far apart: a few to each blink of a text field's caret.
constexpr int kPollMs = 100;
// A picture that has not changed for this long (caret aside) has finished
// drawing: twice a caret's blink, well past the flushes of one repaint.
constexpr qint64 kSettledMs = 1000;
// A caret is a thin upright bar; a difference that fits in such a box is
// the caret blinking, not the window drawing.
constexpr int kCaretMaxWidth = 3;
constexpr int kCaretMaxHeight = 48;
// A program that runs this long without showing a window is stuck.
constexpr qint64 kAppearLimitMs = 300 * 1000;

template <typename T> using XcbReply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T> XcbReply<T> own(T *reply) {
    return XcbReply<T>(reply, &std::free);
}

class WindowFinder {
public:
    explicit WindowFinder(pid_t pid) : m_pid(pid) {
        m_connection = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(m_connection) == 0) {
            m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
            auto atom = own(xcb_intern_atom_reply(
                m_connection,
                xcb_intern_atom(m_connection, 1, std::strlen("_NET_WM_PID"), "_NET_WM_PID"),
                nullptr));
            m_pidAtom = atom ? atom->atom : xcb_atom_t{XCB_ATOM_NONE};
        }
    }
    ~WindowFinder() { xcb_disconnect(m_connection); }
    WindowFinder(const WindowFinder &) = delete;
    WindowFinder &operator=(const WindowFinder &) = delete;

    bool usable() const {
        return xcb_connection_has_error(m_connection) == 0 && m_pidAtom != XCB_ATOM_NONE;
    }

    // The largest window of the process shown on the screen, in root
    // coordinates; null while there is none. A window manager puts the
    // program's window into a frame of its own, so the search goes a few
    // levels down.
    QRect largestShownWindow() {
        QRect best;
        search(m_root, 0, best);
        return best;
    }

private:
    void search(xcb_window_t parent, int depth, QRect &best) {
        auto tree =
            own(xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, parent), nullptr));
        if (!tree) {
            return;
        }
        const xcb_window_t *children = xcb_query_tree_children(tree.get());
        const std::vector<xcb_window_t> windows(
            children, children + xcb_query_tree_children_length(tree.get()));
        for (const xcb_window_t window : windows) {
            auto attributes = own(xcb_get_window_attributes_reply(
                m_connection, xcb_get_window_attributes(m_connection, window), nullptr));
            // Menus and tool tips (override-redirect) are not the window.
            if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE ||
                attributes->override_redirect != 0) {
                continue;
            }
            if (ownedByTheProcess(window)) {
                const QRect area = rootArea(window);
                if (area.width() * area.height() > best.width() * best.height()) {
                    best = area;
                }
            } else if (depth < 2) {
                search(window, depth + 1, best);
            }
        }
    }

    bool ownedByTheProcess(xcb_window_t window) {
        auto property = own(xcb_get_property_reply(
            m_connection,
            xcb_get_property(m_connection, 0, window, m_pidAtom, XCB_ATOM_CARDINAL, 0, 1),
            nullptr));
        if (!property || property->format != 32 ||
            xcb_get_property_value_length(property.get()) != 4) {
            return false;
        }
        uint32_t value = 0;
        std::memcpy(&value, xcb_get_property_value(property.get()), sizeof value);
        return static_cast<pid_t>(value) == m_pid;
    }

    QRect rootArea(xcb_window_t window) {
        auto geometry = own(
            xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, window), nullptr));
        auto origin = own(xcb_translate_coordinates_reply(
            m_connection, xcb_translate_coordinates(m_connection, window, m_root, 0, 0), nullptr));
        if (!geometry || !origin) {
            return QRect();
        }
        return QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
    }

    pid_t m_pid;
    xcb_connection_t *m_connection = nullptr;
    xcb_window_t m_root = XCB_WINDOW_NONE;
    xcb_atom_t m_pidAtom = XCB_ATOM_NONE;
};

bool processLives(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

QImage grab(QScreen *screen, const QRect &area) {
    return screen->grabWindow(0, area.x(), area.y(), area.width(), area.height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

// Equal, or differing only inside a caret-sized box.
bool sameButTheCaret(const QImage &a, const QImage &b) {
    if (a.size() != b.size()) {
        return false;
    }
    int left = a.width();
    int top = a.height();
    int right = -1;
    int bottom = -1;
    for (int y = 0; y < a.height(); ++y) {
        const auto *one = reinterpret_cast<const QRgb *>(a.constScanLine(y));
        const auto *other = reinterpret_cast<const QRgb *>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            if (one[x] != other[x]) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
                if (right - left >= kCaretMaxWidth || bottom - top >= kCaretMaxHeight) {
                    return false;
                }
            }
        }
    }
    return true;
}

// A window mapped but not painted yet shows the screen's background through
// it: one colour on a plain background (xvfb-run's screen is started with a
// black one).
bool painted(const QImage &picture) {
    const QRgb first = picture.pixel(0, 0);
    for (int y = 0; y < picture.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(picture.constScanLine(y));
        if (std::any_of(line, line + picture.width(), [first](QRgb p) { return p != first; })) {
            return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char **argv) {
    QGuiApplication app(argc, argv);
    if (argc < 3 || std::atoi(argv[2]) <= 0) {
        std::fprintf(stderr, "usage: vane-screen-picture <file.png> <pid> [seconds]\n");
        return 2;
    }
    const pid_t pid = static_cast<pid_t>(std::atoi(argv[2]));
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 20;
    QScreen *screen = QGuiApplication::primaryScreen();
    WindowFinder finder(pid);
    if (screen == nullptr || !finder.usable()) {
        std::fprintf(stderr, "no X screen\n");
        return 1;
    }

    // A cold start may take long: the window is waited for as long as the
    // program runs, short of its being stuck.
    QElapsedTimer sinceStart;
    sinceStart.start();
    QRect area;
    while ((area = finder.largestShownWindow()).isEmpty()) {
        if (!processLives(pid)) {
            std::fprintf(stderr, "process %ld ended before its window appeared\n", long(pid));
            return 1;
        }
        if (sinceStart.elapsed() > kAppearLimitMs) {
            std::fprintf(stderr, "process %ld showed no window within %lld s\n", long(pid),
                         kAppearLimitMs / 1000);
            return 1;
        }
        QThread::msleep(kPollMs);
    }

    QElapsedTimer sinceShown;
    sinceShown.start();
    QImage reference;
    QElapsedTimer sinceChange;
    sinceChange.start();
    while (sinceShown.elapsed() < qint64(seconds) * 1000) {
        if (!processLives(pid)) {
            std::fprintf(stderr, "process %ld ended before its window settled\n", long(pid));
            return 1;
        }
        const QRect now = finder.largestShownWindow();
        if (!now.isEmpty()) {
            area = now;
        }
        const QImage picture = grab(screen, area);
        if (!sameButTheCaret(picture, reference)) {
            reference = picture;
            sinceChange.restart();
        } else if (sinceChange.elapsed() >= kSettledMs && painted(picture)) {
            if (!picture.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
                std::fprintf(stderr, "cannot write %s\n", argv[1]);
                return 1;
            }
            return 0;
        }
        QThread::msleep(kPollMs);
    }
    std::fprintf(stderr, "the window did not settle within %d s of its appearance\n", seconds);
    return 1;
}
