// vane-screen-picture: waits until something new is drawn on the X screen,
// lets it settle and saves it as a PNG, cut to the part that changed since
// the program started.
// Usage: vane-screen-picture <file.png> [seconds to wait, default 20]
// Exits with 1 when nothing appeared in time or the file cannot be written.

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QRect>
#include <QScreen>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

// The part of the screen that differs from what it showed at first: the
// windows that appeared since.
QRect drawnArea(const QImage &screen, const QImage &before) {
    int left = screen.width();
    int top = screen.height();
    int right = -1;
    int bottom = -1;
    for (int y = 0; y < screen.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(screen.constScanLine(y));
        const auto *old = reinterpret_cast<const QRgb *>(before.constScanLine(y));
        for (int x = 0; x < screen.width(); ++x) {
            if (line[x] != old[x]) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    }
    return right < 0 ? QRect() : QRect(QPoint(left, top), QPoint(right, bottom));
}

QImage grab(QScreen *screen) {
    return screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
}

} // namespace

int main(int argc, char **argv) {
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: vane-screen-picture <file.png> [seconds]\n");
        return 2;
    }
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
    QScreen *screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        std::fprintf(stderr, "no screen\n");
        return 1;
    }
    QDeadlineTimer deadline(seconds * 1000);
    const QImage before = grab(screen);
    QImage last;
    while (!deadline.hasExpired()) {
        QThread::msleep(500);
        QImage now = grab(screen);
        const QRect area = drawnArea(now, before);
        // Two equal pictures in a row: the window has finished drawing.
        if (!area.isNull() && now == last) {
            const QImage picture = now.copy(area);
            if (!picture.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
                std::fprintf(stderr, "cannot write %s\n", argv[1]);
                return 1;
            }
            return 0;
        }
        last = now;
    }
    std::fprintf(stderr, "no window appeared within %d s\n", seconds);
    return 1;
}
