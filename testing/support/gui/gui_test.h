#pragma once

// Support of the GUI test programs. They link gui_test_main.cpp's main, which
// makes the QApplication on the offscreen platform, with TZ=UTC, a fixed font,
// settings in a private temporary folder, and runs the reset hooks after
// every test.

#include <QFont>
#include <QStringList>
#include <QWidget>

#include <functional>

namespace vanegui {

// The font every GUI test sees; sizes in pixels so the screen's DPI has no say.
QFont fixedFont();
// Installs fixedFont() as the application font; false when the font file is
// missing (scripts/deps.sh installs it).
bool installFixedFont();

// Runs after every test, last added first. The widget library's singletons
// are reset by a hook the harness adds itself.
void addResetHook(std::function<void()> hook);
void runResetHooks();

// Folder of the settings written through QSettings during this run.
QString settingsFolder();

// The text a tool tip shows: Qt draws it as markup when Qt::mightBeRichText
// says so, and as it stands otherwise.
QString toolTipAsShown(const QString &toolTip);

// Calls `action` once the first widget accepted by `match` is shown, from
// inside the event loop that shows it, so a modal sheet or dialog that runs
// its own loop in exec() can be answered. When nothing matching shows within
// timeoutMs the test fails and every window is closed.
void whenShownIf(std::function<bool(QWidget *)> match, std::function<void(QWidget *)> action,
                 int timeoutMs = 5000);

template <class T> void whenShown(std::function<void(T *)> action, int timeoutMs = 5000) {
    whenShownIf([](QWidget *w) { return dynamic_cast<T *>(w) != nullptr; },
                [action](QWidget *w) { action(dynamic_cast<T *>(w)); }, timeoutMs);
}

// Collects the messages written through Qt's logging while it lives (one at
// a time), instead of printing them.
class MessageCapture {
public:
    MessageCapture();
    ~MessageCapture();
    MessageCapture(const MessageCapture &) = delete;
    MessageCapture &operator=(const MessageCapture &) = delete;

    // Warnings of one category, each as the text the stream wrote.
    QStringList warnings(const char *category = "debug.message") const;

private:
    QtMessageHandler m_previousHandler;
};

} // namespace vanegui
