/*
 * Builds the menu-bar icon and keeps its menu in step with the link state. The constructor sets a
 * mask icon, wires signals to the hub, and schedules one link-information request after a scaled
 * delay. setState creates the menu on Linked and tears it down on NotLinked. Its status label is
 * the one widget later updated, through setServiceStatus and the dark-mode callback.
 * disableUserInput finds two entries by their catalogue text.
 */
#include "ui-agent/tray/system_tray.h"

#include "macsim/clock.h"
#include "macsim/nscomp_plugin.h"
#include "ui-agent/common/global_connecter.h"
#include "ui-agent/common/str_table.h"
#include "ui-agent/tray/sub_menu.h"
#include "widgets/dpi_info.h"
#include "widgets/image_manager.h"
#include "widgets/style_manager.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QTimer>
#include <QWidgetAction>

#include <chrono>

namespace {

// Passed through macsim::scaled before use, so the real wait depends on that clock.
constexpr auto kFirstRequestDelay = std::chrono::milliseconds(1000);
constexpr int kStatusLineHeight = 21;

// Catalogue rows of the menu.
constexpr int kRowAbout = 0;
constexpr int kRowHelp = 1;
constexpr int kRowEditConnection = 3;
constexpr int kRowLogout = 4;
constexpr int kRowExit = 5;
constexpr int kRowViewStatus = 6;
constexpr int kRowAppName = 9;
constexpr int kRowExportLogs = 191;
constexpr int kRowTroubleshoot = 237;

// Catalogue rows of the status line.
constexpr int kRowBackingUp = 99;
constexpr int kRowComplete = 100;
constexpr int kRowError = 101;
constexpr int kRowFailed = 102;
constexpr int kRowIdle = 103;
constexpr int kRowPartialSuccess = 104;
constexpr int kRowPaused = 105;
constexpr int kRowRestoring = 106;
constexpr int kRowCanceled = 39;

// Maps the last backup's status string to a catalogue row, for example cancel to row 39. A missing
// or unknown status gives the idle row.
int lastResultRow(const PObject &content) {
    const std::string result = content["last_backup_result"]["last_backup_status"].asString();
    if (result == "complete") {
        return kRowComplete;
    }
    if (result == "partial_success") {
        return kRowPartialSuccess;
    }
    if (result == "cancel") {
        return kRowCanceled;
    }
    if (result == "failure") {
        return kRowFailed;
    }
    return kRowIdle;
}

} // namespace

SystemTray::SystemTray(QObject *parent) : QSystemTrayIcon(parent) {
    // Paired with stopDarkModeDetection in the destructor.
    NSCompPlugin::startDarkModeDetection(this);
    // A mask icon: the menu bar draws it in its own colour.
    QIcon icon(getGlobalImage("icon_tray"));
    icon.setIsMask(true);
    setIcon(icon);
    setToolTip(StrTable::LoadStr(kRowAppName));

    GlobalConnecter *hub = GlobalConnecter::getInstance();
    connect(this, &SystemTray::sigGetConnectionInfo, hub, &GlobalConnecter::sigGetConnectionInfo);
    connect(this, &SystemTray::sigShowMainWindow, hub, &GlobalConnecter::sigShowMainWindow);
    connect(this, &QSystemTrayIcon::activated, this, &SystemTray::slotIconActivated);
    connect(hub, &GlobalConnecter::sigShowMessage, this, &SystemTray::slotShowMessage);

    const auto delay =
        std::chrono::duration_cast<std::chrono::milliseconds>(macsim::scaled(kFirstRequestDelay));
    // Fires once, with this icon as context, so it is dropped if the icon is destroyed first.
    QTimer::singleShot(static_cast<int>(delay.count()), this, &SystemTray::sigGetConnectionInfo);
}

SystemTray::~SystemTray() {
    NSCompPlugin::stopDarkModeDetection();
    // The menu has no parent, so the icon frees it itself. After NotLinked the pointer is null and
    // the delete does nothing.
    delete m_menu;
}

void SystemTray::setState(State state) {
    m_state = state;
    // Only the two transitions act: Linked twice keeps the same menu, NotLinked with no menu does
    // nothing, and any other value is merely stored.
    if (state == Linked && m_menu == nullptr) {
        buildMenu();
    } else if (state == NotLinked && m_menu != nullptr) {
        // deleteLater defers destruction to the event loop. The label pointer is cleared too,
        // because the label belongs to the status action inside this menu.
        m_menu->clear();
        m_menu->deleteLater();
        m_menu = nullptr;
        m_statusLabel = nullptr;
        setContextMenu(nullptr);
    }
}

void SystemTray::buildMenu() {
    // The icon does not own its menu: the tray deletes it.
    m_menu = new QMenu;
    GlobalConnecter *hub = GlobalConnecter::getInstance();

    // Filled from the status already held, so a status set before linking shows at once.
    m_statusLabel = new QLabel(getStatusString());
    m_statusLabel->setObjectName(QStringLiteral("status_widget_name"));
    m_statusLabel->setFixedHeight(
        static_cast<int>(kStatusLineHeight * DPIinfo::getInstance().getDPI()));
    auto *statusLine = new QWidgetAction(m_menu);
    statusLine->setDefaultWidget(m_statusLabel);
    m_menu->addAction(statusLine);
    updateTitleStyle();
    m_menu->addSeparator();

    // Each entry only forwards triggered to an argument-less hub signal. Its text is the catalogue
    // row, which disableUserInput later matches.
    auto addEntry = [hub](QMenu *menu, int row, void (GlobalConnecter::*signal)()) {
        QAction *action = menu->addAction(StrTable::LoadStr(row));
        connect(action, &QAction::triggered, hub, signal);
    };
    addEntry(m_menu, kRowViewStatus, &GlobalConnecter::sigShowMainWindow);
    addEntry(m_menu, kRowEditConnection, &GlobalConnecter::sigShowEditConnectionWindow);
    addEntry(m_menu, kRowLogout, &GlobalConnecter::sigLogoutService);
    m_menu->addSeparator();
    addEntry(m_menu, kRowAbout, &GlobalConnecter::sigShowAboutWindow);

    // Parented to the main menu, so it is freed with it, and SubMenu's showEvent places it against
    // that menu.
    auto *troubleshoot = new SubMenu(StrTable::LoadStr(kRowTroubleshoot), m_menu);
    troubleshoot->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Maximum);
    addEntry(troubleshoot, kRowHelp, &GlobalConnecter::sigShowHelpWindow);
    troubleshoot->addSeparator();
    addEntry(troubleshoot, kRowExportLogs, &GlobalConnecter::sigShowExportLogWindow);
    m_menu->addMenu(troubleshoot);

    addEntry(m_menu, kRowExit, &GlobalConnecter::sigExitApplication);
    setContextMenu(m_menu);
}

void SystemTray::setServiceStatus(ServiceStatus status, const PObject &content) {
    m_status = status;
    m_content = content;
    if (m_statusLabel != nullptr) {
        m_statusLabel->setText(getStatusString());
    }
}

QString SystemTray::getStatusString() const {
    // Only the low 16 bits choose the category; for example, 0x10002 and 0x2 give the same line.
    // Any unlisted category falls back to the idle row.
    switch (serviceStatusCategory(m_status & 0xFFFF)) {
    case kCategoryIdle:
        // Idle shows the last backup's result rather than a fixed word.
        return StrTable::LoadStr(lastResultRow(m_content));
    case kCategoryBackingUp:
        return StrTable::LoadStr(kRowBackingUp);
    case kCategoryRestoring:
        return StrTable::LoadStr(kRowRestoring);
    case kCategoryPausedByWindow:
        return StrTable::LoadStr(kRowPaused);
    case kCategoryError:
        return StrTable::LoadStr(kRowError);
    default:
        return StrTable::LoadStr(kRowIdle);
    }
}

// Nothing to change before the menu exists. Entries inside the troubleshoot submenu are not in
// this list, so only top-level entries can match.
void SystemTray::disableUserInput(bool disable) {
    if (m_menu == nullptr) {
        return;
    }
    const QString edit = StrTable::LoadStr(kRowEditConnection);
    const QString logout = StrTable::LoadStr(kRowLogout);
    for (QAction *action : m_menu->actions()) {
        if (action->text() == edit || action->text() == logout) {
            action->setEnabled(!disable);
        }
    }
}

void SystemTray::updateTitleStyle() {
    if (m_statusLabel != nullptr) {
        // Does nothing before the menu is built; otherwise it picks the light or dark title style
        // from the current system mode.
        m_statusLabel->setStyleSheet(
            getStyleSheet(isDarkMode() ? "tray_title_dark" : "tray_title_light"));
    }
}

void SystemTray::darkModeChangeCallback() {
    updateTitleStyle();
}

bool SystemTray::isDarkMode() const {
    return NSCompPlugin::isDarkMode();
}

void SystemTray::slotIconActivated(QSystemTrayIcon::ActivationReason) {
    // macOS opens the menu by itself; a click needs nothing more.
}

void SystemTray::slotShowMessage(const QString &title, const QString &message) {
    showMessage(title, message, QSystemTrayIcon::Information, 0);
}
