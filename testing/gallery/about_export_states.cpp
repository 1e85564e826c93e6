// Gallery states of the about box and the log export window, as the
// application shows them from its menu.

#include "testing/gallery/gallery.h"

#include "ui-agent/about/about_window.h"
#include "ui-agent/common/str_table.h"
#include "ui-agent/export-log/export_log_window.h"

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
