/*
 * Helpers shared by widget tests: a pinned font, reset hooks, a reset of the widget library's
 * singletons, capture of Qt messages, and a watcher that acts on the first shown widget matching a
 * test's predicate. A test registers whenShownIf before the code that shows a window, since the
 * watcher only sees Show events delivered after it exists.
 */
#include "testing/support/gui/gui_test.h"

#include "widgets/component_strings.h"
#include "widgets/dpi_info.h"
#include "widgets/image_manager.h"
#include "widgets/style_manager.h"
#include "widgets/ui_path_manager.h"
#include "widgets/vane_locale.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontDatabase>
#include <QPointer>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <vector>

// Qt's platform plugins never free their screen objects, and the X platform's
// D-Bus connection lives until exit; under the leak checker that would fail
// every GUI program at exit. (Here, since every GUI program links this file.)
extern "C" const char *__lsan_default_suppressions() {
    // One suppression pattern per line, read by the leak checker at start-up.
    return "leak:libqoffscreen.so\nleak:libqxcb.so\nleak:libdbus-1.so\n";
}

namespace vanegui {

namespace {

const char kFontFile[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

std::vector<std::function<void()>> &hooks() {
    // A function-local static, so hooks added from other files' static initializers find it built.
    static std::vector<std::function<void()>> all;
    return all;
}

class ShowWatcher;
// Watchers still waiting; a test's leftovers are dropped when it ends.
std::vector<ShowWatcher *> &pendingWatchers() {
    static std::vector<ShowWatcher *> all;
    return all;
}

// Watches every widget's Show event until the first match, then removes
// itself and queues the action into the loop that delivered the event.
class ShowWatcher : public QObject {
public:
    ~ShowWatcher() override {
        auto &pending = pendingWatchers();
        pending.erase(std::remove(pending.begin(), pending.end(), this), pending.end());
    }
    ShowWatcher(std::function<bool(QWidget *)> match, std::function<void(QWidget *)> action,
                int timeoutMs)
        : m_match(std::move(match)), m_action(std::move(action)) {
        // An application-wide filter sees Show events of every widget, not only those of one
        // window.
        qApp->installEventFilter(this);
        m_timer.setSingleShot(true);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this, timeoutMs] {
            ADD_FAILURE() << "no matching widget was shown within " << timeoutMs << " ms";
            // Closing every window ends the wait rather than leaving the test blocked.
            QApplication::closeAllWindows();
            deleteLater();
        });
        m_timer.start(timeoutMs);
        pendingWatchers().push_back(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        // m_fired keeps the action to one run, since deleteLater leaves the watcher alive until
        // the loop returns.
        if (event->type() == QEvent::Show && watched->isWidgetType() && !m_fired) {
            auto *widget = static_cast<QWidget *>(watched);
            if (m_match(widget)) {
                m_fired = true;
                m_timer.stop();
                qApp->removeEventFilter(this);
                QPointer<QWidget> target(widget);
                // Copied because the watcher is deleted before the queued call runs; the QPointer
                // turns null if the widget is destroyed meanwhile.
                auto action = m_action;
                // Queued with zero delay so the action runs after the Show event finishes, inside
                // whichever loop is running, such as a dialog's own.
                QTimer::singleShot(0, qApp, [target, action] {
                    if (target) {
                        action(target);
                    } else {
                        ADD_FAILURE() << "the shown widget was gone before it could be handled";
                    }
                });
                deleteLater();
            }
        }
        // Never consumes the event: the widget still receives its Show.
        return false;
    }

private:
    std::function<bool(QWidget *)> m_match;
    std::function<void(QWidget *)> m_action;
    QTimer m_timer;
    bool m_fired = false;
};

} // namespace

QFont fixedFont() {
    QFont font(QStringLiteral("DejaVu Sans"));
    // A pixel size keeps text metrics the same whatever the screen's DPI.
    font.setPixelSize(13);
    return font;
}

bool installFixedFont() {
    if (QFontDatabase::addApplicationFont(QString::fromLatin1(kFontFile)) < 0) {
        return false;
    }
    QApplication::setFont(fixedFont());
    return true;
}

void addResetHook(std::function<void()> hook) {
    hooks().push_back(std::move(hook));
}

void runResetHooks() {
    // Runs hooks in reverse order of registration, so one added later, which may depend on earlier
    // state, is undone first.
    for (auto it = hooks().rbegin(); it != hooks().rend(); ++it) {
        (*it)();
    }
}

void resetWidgetLibrary() {
    UIPathManager::getInstance().resetForTest();
    ComponentStrings::getInstance().resetForTest();
    DPIinfo::getInstance().resetForTest();
    ImageManager::getInstance().resetForTest();
    StyleManager::getInstance().resetForTest();
    VaneLocale::getInstance().resetForTest();
    // Override cursors stack, so each pushed one must be popped.
    while (QGuiApplication::overrideCursor()) {
        QGuiApplication::restoreOverrideCursor();
    }
    QApplication::closeAllWindows();
}

namespace {

struct CapturedMessage {
    QtMsgType type;
    QString category;
    QString text;
};

std::vector<CapturedMessage> *g_captured = nullptr;

void captureMessage(QtMsgType type, const QMessageLogContext &context, const QString &text) {
    // Messages without a category are filed under "default".
    g_captured->push_back(
        {type, QString::fromUtf8(context.category ? context.category : "default"), text});
}

} // namespace

MessageCapture::MessageCapture() {
    // Only one capture may exist at a time: the handler writes into the single global list.
    Q_ASSERT(g_captured == nullptr);
    g_captured = new std::vector<CapturedMessage>;
    m_previousHandler = qInstallMessageHandler(captureMessage);
}

MessageCapture::~MessageCapture() {
    // The old handler comes back before the list is freed, so no message reaches a deleted list.
    qInstallMessageHandler(m_previousHandler);
    delete g_captured;
    g_captured = nullptr;
}

QStringList MessageCapture::warnings(const char *category) const {
    QStringList found;
    for (const CapturedMessage &m : *g_captured) {
        // Matches warnings only, and only of exactly this category.
        if (m.type == QtWarningMsg && m.category == QLatin1String(category)) {
            found << m.text;
        }
    }
    return found;
}

void whenShownIf(std::function<bool(QWidget *)> match, std::function<void(QWidget *)> action,
                 int timeoutMs) {
    // Owns itself: the watcher deletes itself after it fires or times out.
    new ShowWatcher(std::move(match), std::move(action), timeoutMs);
}

QString toolTipAsShown(const QString &toolTip) {
    // Qt guesses rich text the same way when showing a tooltip: plain text comes back unchanged,
    // while "<b>Copy</b>" becomes "Copy".
    if (!Qt::mightBeRichText(toolTip)) {
        return toolTip;
    }
    QTextDocument document;
    document.setHtml(toolTip);
    return document.toPlainText();
}

} // namespace vanegui
