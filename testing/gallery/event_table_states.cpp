// Gallery state of the main window's activity list: rows of several kinds of
// entry, among them one cut to the column, one with a help link and one of a
// type that has no text.

#include "testing/gallery/gallery.h"

#include "ui-agent/common/str_table.h"
#include "ui-agent/event-table-widget/event_table_widget.h"
#include "widgets/dpi_info.h"

#include <QVector>

namespace {

LogData entry(int id, int type, const char *event) {
    LogData log;
    log.id = id;
    log.time = 1765620000u + unsigned(id) * 97u;
    log.type = vanenvk::LogType(type);
    log.event = event;
    return log;
}

const gallery::GalleryState eventTable("event_table_rows", [] {
    StrTable::InitStrTable();
    auto *table = new EventTableWidget;
    const double dpi = DPIinfo::getInstance().getDPI();
    table->resize(int(700 * dpi), int(360 * dpi));
    table->insertLogs({
        entry(1, 1000, ""),
        entry(2, 1101, R"({"task_name":"Daily <b>Mac</b>"})"),
        entry(3, 1115, R"({"task_name":"Daily","trigger_event":1})"),
        entry(4, 7012, R"({"volume_name":"Macintosh HD - Data","cbt":true})"),
        entry(5, 7004, R"({"volume_name":"Data","error_code":"22"})"),
        entry(6, 4242, R"({"task_name":"no text for this type"})"),
        entry(7, 7019, R"({"error_code":4106})"),
        entry(8, 7106, R"({"inode_number":1234567,"volume_name":"Data"})"),
        entry(9, 5001, R"({"server_ip":"192.168.10.20","username":"ann"})"),
        entry(10, 6018, R"({"path":"/Users/ann/Documents/report.pdf","error_code":"5"})"),
        entry(
            11, 1201,
            R"({"destination":"/Users/ann/Restored files from the backup of last Monday night"})"),
    });
    return table;
});

} // namespace
