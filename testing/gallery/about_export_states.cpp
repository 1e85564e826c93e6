// Gallery states of the about box and the log export window, as the
// application shows them from its menu.

#include "testing/gallery/gallery.h"

#include "ui-agent/about/about_window.h"
#include "ui-agent/common/str_table.h"
#include "ui-agent/export-log/export_log_window.h"
#include "widgets/browser_settings.h"
#include "widgets/help_window.h"

#include <QTest>
#include <QUrl>

#include <QUrl>
#include <cstdio>

namespace {

const gallery::GalleryState about("about_window", [] {
    StrTable::InitStrTable();
    return static_cast<QWidget *>(new AboutWindow(true));
});

const gallery::GalleryState exportLogs("export_log_window", [] {
    StrTable::InitStrTable();
    return static_cast<QWidget *>(new ExportLogWindow);
});

} // namespace

namespace {

// Help with its service out of reach and no local page: the window says so.
const gallery::GalleryState helpOffline("help_window_offline", [] {
    BrowserSettings::setHelpServiceAddress(QUrl(QStringLiteral("http://127.0.0.1:9")));
    HelpContext context;
    context.lang = QStringLiteral("enu");
    context.link = QStringLiteral("halcyraagent.html");
    context.offlineRoot = QStringLiteral("/nonexistent/help");
    auto *window = new HelpWindow(context, nullptr);
    window->resize(700, 500);
    if (!QTest::qWaitFor([window] { return !window->offlineFolder().isEmpty(); }, 15000)) {
        std::fprintf(stderr, "help_window_offline: the help service never failed\n");
    }
    return static_cast<QWidget *>(window);
});

} // namespace
