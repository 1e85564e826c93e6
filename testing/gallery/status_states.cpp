// Gallery states of what a linked user sees: the main window in the daemon's
// main states and folded, the database-upgrade dialog, and the menu-bar menu.

#include "testing/gallery/gallery.h"

#include "ui-agent/common/connection_info.h"
#include "ui-agent/common/service_status_manager.h"
#include "ui-agent/common/str_table.h"
#include "ui-agent/main-window/main_window.h"
#include "ui-agent/tray/system_tray.h"
#include "ui-agent/update-status/update_status_dialog.h"

#include <QLabel>
#include <QMenu>
#include <QVector>

namespace {

// 2025-12-13 10:00 and 2025-12-14 10:00 UTC.
constexpr unsigned long long kLastTime = 1765620000ULL;
// Exactly 86400 seconds, one day, after kLastTime.
constexpr unsigned long long kNextTime = 1765706400ULL;

LogData entry(int id, int type, const char *event) {
    LogData log;
    log.id = id;
    // Entries run from one hour before kLastTime in steps of five minutes. Id 1 lands 55 minutes
    // before it and id 3 lands 45 minutes before it.
    log.time = kLastTime - 3600 + unsigned(id) * 300u;
    log.type = vanenvk::LogType(type);
    log.event = event;
    return log;
}

// The link goes into the shared ServiceStatusManager instance before the window is built. That
// instance outlives the window, so each state overwrites the link the previous state stored.
MainWindow *mainWindow(unsigned status, const PObject &content) {
    StrTable::InitStrTable();
    vaneui::ConnectionInfo link;
    link.address = QStringLiteral("backup-nas.branch-office.example.com:5510-and-a-long-tail");
    link.username = QStringLiteral("ann.example");
    ServiceStatusManager::getInstance()->setConnectionInfo(link);
    auto *window = new MainWindow;
    // The status number is cast as it is to ServiceStatus. The content is the status payload the
    // window reads its details from.
    window->updateStatus(static_cast<ServiceStatus>(status), content);
    window->insertLog({
        entry(1, 1101, R"({"task_name":"Daily Mac"})"),
        entry(2, 1115, R"({"task_name":"Daily Mac","trigger_event":1})"),
        entry(3, 5001, R"({"server_ip":"192.168.10.20","username":"ann.example"})"),
    });
    return window;
}

// A finished backup whose last success is kLastTime, with the next run one day later.
PObject completed() {
    PObject content;
    content["last_backup_result"]["last_backup_status"] = "complete";
    content["last_backup_result"]["last_success_time"] = kLastTime;
    content["next_backup_time"] = kNextTime;
    return content;
}

const gallery::GalleryState idle("main_window_idle_completed",
                                 [] { return mainWindow(0x2000, completed()); });

const gallery::GalleryState backingUp("main_window_backing_up", [] {
    // The transfer is 1500000 of 9000000, one sixth, while total_progress is set to 42 on its own.
    // The two numbers are separate fields and are not derived from each other.
    PObject content = completed();
    content["transfer"]["progress"] = 1500000ULL;
    content["transfer"]["total"] = 9000000ULL;
    content["transfer"]["speed"] = 2048;
    content["total_progress"] = 42ULL;
    return mainWindow(0x3000, content);
});

const gallery::GalleryState certificateChanged("main_window_error_53253", [] {
    PObject content;
    content["error"]["code"] = 53253;
    return mainWindow(0xF000, content);
});

const gallery::GalleryState paused("main_window_paused",
                                   [] { return mainWindow(0x5000, PObject()); });

const gallery::GalleryState folded("main_window_folded", [] {
    MainWindow *window = mainWindow(0x2000, completed());
    // Starts from the idle state and then folds the window.
    window->slotExpandBtnClicked();
    return window;
});

UpdateStatusDialog *updateDialog(int row, bool ok) {
    StrTable::InitStrTable();
    auto *dialog = new UpdateStatusDialog;
    dialog->setText(StrTable::LoadStr(row));
    // The flag is passed straight to hideOkButton. The error state passes true and the updating
    // state passes false.
    dialog->hideOkButton(ok);
    return dialog;
}

const gallery::GalleryState updateError("update_dialog_error",
                                        [] { return updateDialog(113, true); });
const gallery::GalleryState updating("update_dialog_updating",
                                     [] { return updateDialog(114, false); });

// The menu as the menu bar would open it, drawn into a picture: the icon
// itself needs a system tray, which a bare X server has not.
const gallery::GalleryState trayMenu("tray_menu", [] {
    StrTable::InitStrTable();
    // The label is passed as the tray's parent and is the widget the gallery shows. The menu is
    // polished and sized before it is grabbed, so the picture has the menu's natural size. The
    // tray is set to linked, backing up and with input disabled, which decides the entries that
    // are drawn.
    auto *holder = new QLabel;
    auto *tray = new SystemTray(holder);
    tray->setState(SystemTray::Linked);
    tray->setServiceStatus(0x3000, PObject());
    tray->disableUserInput(true);
    QMenu *menu = tray->contextMenu();
    menu->ensurePolished();
    menu->adjustSize();
    holder->setPixmap(menu->grab());
    holder->adjustSize();
    return holder;
});

} // namespace
