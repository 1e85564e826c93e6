// Gallery states of the link wizard's summary page: the server's template
// for a PC and for a physical server, with names too long for their rows.

#include "testing/gallery/gallery.h"

#include "lib/protocol/pobject.h"
#include "ui-agent/common/str_table.h"
#include "ui-agent/wizard/summary_widget.h"
#include "widgets/dpi_info.h"

namespace {

int scaled(double points) {
    return static_cast<int>(points * DPIinfo::getInstance().getDPI());
}

PObject integer(int value) {
    PObject v;
    v = value;
    return v;
}

PObject names(std::initializer_list<const char *> values) {
    PObject list;
    list = PObject::array_type();
    for (const char *v : values) {
        list.asArray().push_back(PObject(v));
    }
    return list;
}

PObject longContent(int backupType) {
    PObject content;
    content["server_name"] = "backup-appliance-in-the-third-floor-server-room.corp.example.com";
    content["temp_device"]["user_name"] = "firstname.lastname.with.a.long.suffix@corp.example.com";
    content["temp_device"]["backup_type"] = integer(backupType);
    PObject &t = content["task_template"];
    t["template_name"] = "Default template for the design department's laptops and desktops";
    t["share_name"] = "QuietHarborForWorkshops-Design-Department-Long-Share-Name";
    t["source_type"] = integer(1);
    t["users_permissioned_by_name"] = names({"alice", "bob", "carol.with.a.long.name"});
    t["groups_permissioned_by_name"] = names({"administrators", "design-leads"});
    t["sched_content"] = R"({"schedule_setting_type": 3, "run_weekday": [1, 2, 3, 4, 5],
        "run_hour": 22, "run_min": 0, "screen_lock": true, "log_off": true,
        "enable_backup_window": true})";
    t["retention_policy"] = R"({"keep_all": false})";
    t["enable_app_aware_bkp"] = integer(1);
    t["enable_compress_transfer"] = integer(1);
    t["enable_encrypt_transfer"] = integer(1);
    t["enable_verification"] = integer(0);
    t["storage_compress"] = integer(1);
    t["storage_encrypt"] = integer(1);
    t["pre_post_script_setting"] = R"({"script_exec_mode": 1})";
    t["bandwidth_content"] = R"({"enable": true, "backup_bandwidth_number": 512,
        "backup_bandwidth_base": 0})";
    return content;
}

// Drawn at the Mac's display factor 1, where the application font that the
// page elides with and the style sheets' pixel sizes agree; the factor of the
// gallery's screen is restored once the page is built.
QWidget *summary(int backupType) {
    StrTable::InitStrTable();
    DPIinfo &dpi = DPIinfo::getInstance();
    const double screenDpi = dpi.getDPI();
    const double screenDpr = dpi.getDPR();
    dpi.overrideForTest(1.0, screenDpr);
    auto *page = new SummaryWidget(nullptr);
    page->refresh(longContent(backupType));
    page->setFixedWidth(scaled(620));
    page->adjustSize();
    dpi.overrideForTest(screenDpi, screenDpr);
    return page;
}

const gallery::GalleryState pc("wizard_summary_pc_long_names", [] { return summary(2); });

const gallery::GalleryState server("wizard_summary_physical_server_long_names",
                                   [] { return summary(3); });

} // namespace
