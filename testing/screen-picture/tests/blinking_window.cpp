// A window of a known size with a focused text field whose caret blinks, as
// the desktop app's first window has: what the picture tool's test takes
// pictures of. Shows the window after the milliseconds given (default 0)
// and prints "shown" once it has been painted.
// Usage: vane-blinking-window [delay ms]

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kWidth = 360;
constexpr int kHeight = 140;

// Tells the test once the window's first paint is done.
class FirstPaint : public QObject {
public:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::Paint && !m_told) {
            m_told = true;
            // After the paint: the picture is on the screen once it returns.
            QTimer::singleShot(0, [] {
                std::printf("shown\n");
                std::fflush(stdout);
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool m_told = false;
};

} // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    const int delay = argc > 1 ? std::atoi(argv[1]) : 0;
    QWidget window;
    window.setFixedSize(kWidth, kHeight);
    auto *layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QStringLiteral("Server address")));
    auto *field = new QLineEdit(QStringLiteral("backup.example"));
    layout->addWidget(field);
    FirstPaint firstPaint;
    window.installEventFilter(&firstPaint);
    QTimer::singleShot(delay, [&] {
        window.show();
        window.activateWindow();
        field->setFocus();
    });
    return QApplication::exec();
}
