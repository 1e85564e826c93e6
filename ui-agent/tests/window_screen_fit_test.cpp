#include "testing/support/gui/screen_fit_check.h"
#include "ui-agent/common/connection_info.h"
#include "ui-agent/common/quen_message_sheet.h"
#include "ui-agent/common/service_status_manager.h"
#include "ui-agent/common/ui_dialogs.h"
#include "ui-agent/export-log/export_log_window.h"
#include "ui-agent/input-dialog/edit_connection_widget.h"
#include "ui-agent/input-dialog/input_account_widget.h"
#include "ui-agent/main-window/main_window.h"
#include "ui-agent/privilege-wizard/privilege_wizard.h"
#include "ui-agent/tests/input_form_fixture.h"
#include "ui-agent/wizard/wizard.h"
#include "widgets/browser_window.h"
#include "widgets/html_text_browser.h"
#include "widgets/vane_button.h"

#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTest>

#include <functional>
#include <memory>

namespace inputform {
namespace {

int fitAtFactor(int points) {
    return static_cast<int>(points * DPIinfo::getInstance().getDPI());
}

// A window as the core makes it (fixed to its designed size) and the part
// the user must reach: the button that moves it on, or the page it shows.
struct ScreenFitWindow {
    std::unique_ptr<QWidget> window;
    QWidget *button = nullptr;
};

ScreenFitWindow fitLinkWizard() {
    auto *wizard = new Wizard(nullptr);
    wizard->setFixedSize(fitAtFactor(620), fitAtFactor(410));
    return {std::unique_ptr<QWidget>(wizard), wizard->findChild<VaneButton *>("primary")};
}

ScreenFitWindow fitPrivilegeWizard() {
    auto *wizard = new PrivilegeWizard(4, nullptr);
    wizard->setFixedSize(fitAtFactor(800), fitAtFactor(540));
    wizard->setPages(true, false, false, false);
    wizard->showFirstPage();
    wizard->hide();
    return {std::unique_ptr<QWidget>(wizard), wizard->footerButton()};
}

// The about box's page window, as the about box makes it; it has no button
// of its own: its page is what must stay in view.
ScreenFitWindow fitBrowser() {
    auto *window = new BrowserWindow(nullptr);
    window->setFixedSize(fitAtFactor(960), fitAtFactor(720));
    return {std::unique_ptr<QWidget>(window), window->findChild<HtmlTextBrowser *>()};
}

ScreenFitWindow fitExportLog() {
    auto *window = new ExportLogWindow(nullptr);
    return {std::unique_ptr<QWidget>(window), window->exportButton()};
}

// Scrolls every scroll area around the widget so that it shows, as a user
// would with the scroll bars.
void fitScrollTo(QWidget *widget) {
    for (QWidget *w = widget->parentWidget(); w != nullptr; w = w->parentWidget()) {
        if (auto *area = qobject_cast<QScrollArea *>(w)) {
            area->ensureWidgetVisible(widget, 0, 0);
        }
    }
    QCoreApplication::processEvents();
}

QRect fitOnScreen(const QWidget *w) {
    return QRect(w->mapToGlobal(QPoint(0, 0)), w->size());
}

// The test screen is 800 x 600: at factor 2 the wizards and the export
// window are larger than it (the about box's page window at either factor).
// Each shrinks to the screen's available area, lies inside it, scrolls only
// in a direction that lacks room, and its button can be scrolled into view
// there. At factor 1 the windows smaller than the screen keep their designed
// size.
TEST_F(InputFormTest, AWindowLargerThanTheScreenShrinksToItAndItsButtonStaysReachable) {
    const struct {
        const char *name;
        std::function<ScreenFitWindow()> make;
        QSize designed;
        bool pageScrollsItself;
    } windows[] = {
        {"link wizard", fitLinkWizard, {620, 410}, false},
        {"privilege wizard", fitPrivilegeWizard, {800, 540}, false},
        {"log export", fitExportLog, {480, 220}, false},
        {"about box's page", fitBrowser, {960, 720}, true},
    };
    for (double factor : {1.0, 2.0}) {
        for (const auto &w : windows) {
            SCOPED_TRACE(std::string(w.name) + " at factor " + std::to_string(factor));
            DPIinfo::getInstance().overrideForTest(factor, 1.0);
            ScreenFitWindow made = w.make();
            QWidget *window = made.window.get();
            ASSERT_NE(made.button, nullptr);
            window->move(40, 30);
            window->show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
            const QRect screen = window->screen()->availableGeometry();
            const QSize designed(fitAtFactor(w.designed.width()), fitAtFactor(w.designed.height()));
            if (w.pageScrollsItself) {
                // Its page follows the window: the window only shrinks.
                const QSize frame = window->frameGeometry().size() - window->size();
                EXPECT_EQ(window->size(), designed.boundedTo(screen.size() - frame));
            } else {
                EXPECT_TRUE(vanegui::fitsItsScreen(window, designed));
            }
            if (factor == 1.0 && w.designed.width() < 700) {
                EXPECT_EQ(window->size(), designed);
            }
            EXPECT_TRUE(screen.contains(window->frameGeometry()))
                << "window " << window->frameGeometry().x() << "," << window->frameGeometry().y()
                << " " << window->width() << "x" << window->height();
            fitScrollTo(made.button);
            const QRect button = fitOnScreen(made.button);
            EXPECT_TRUE(fitOnScreen(window).contains(button))
                << "button at " << button.x() << "," << button.y();
            EXPECT_TRUE(screen.contains(button));
            EXPECT_TRUE(made.button->isVisible());
        }
    }
}

MainWindow *fitMainWindow(unsigned status, const PObject &content, bool folded) {
    vaneui::ConnectionInfo link;
    link.address = QStringLiteral("backup-nas.branch-office.example.com:5510-and-a-long-tail");
    link.username = QStringLiteral("ann.example");
    ServiceStatusManager::getInstance()->setConnectionInfo(link);
    auto *window = new MainWindow;
    window->updateStatus(static_cast<ServiceStatus>(status), content);
    LogData log;
    log.id = 1;
    log.time = 1765620000ULL;
    log.type = vanenvk::LogType(5001);
    log.event = R"({"server_ip":"192.168.10.20","username":"ann.example"})";
    window->insertLog({log});
    if (folded) {
        window->slotExpandBtnClicked();
    }
    return window;
}

UserInputDialog *fitProxyDialog(bool manual) {
    vaneui::ProxyInfo proxy;
    proxy.use_proxy = manual;
    proxy.active_auth = manual;
    auto *dialog = new UserInputDialog(new ProxySettingWidget(proxy, nullptr), nullptr);
    dialog->setDescription(QString());
    dialog->setFixedSize(620, 410);
    return dialog;
}

// Every window a linked user opens fits the 800 x 600 test screen at factor
// 1, even where a layout asks for more width than the window's design (the
// main window's activity table and status, the proxy form): each shows its
// whole content at its designed size, with no scroll bar.
TEST_F(InputFormTest, AWindowWhoseDesignFitsTheScreenShowsWholeWithoutScrollBars) {
    struct ForgetTheLink {
        ~ForgetTheLink() { ServiceStatusManager::getInstance()->clearConnectionInfo(); }
    } forget;
    PObject completed;
    completed["last_backup_result"]["last_backup_status"] = "complete";
    completed["last_backup_result"]["last_success_time"] = 1765620000ULL;
    completed["next_backup_time"] = 1765706400ULL;
    PObject transfer = completed;
    transfer["transfer"]["progress"] = 1500000ULL;
    transfer["transfer"]["total"] = 9000000ULL;
    transfer["transfer"]["speed"] = 2048;
    transfer["total_progress"] = 42ULL;
    PObject failed;
    failed["error"]["code"] = 53253;
    const struct {
        const char *name;
        std::function<QWidget *()> make;
        QSize designed;
    } windows[] = {
        {"main window, idle", [&] { return fitMainWindow(0x2000, completed, false); }, {720, 485}},
        {"main window, backing up",
         [&] { return fitMainWindow(0x3000, transfer, false); },
         {720, 485}},
        {"main window, paused",
         [&] { return fitMainWindow(0x5000, PObject(), false); },
         {720, 485}},
        {"main window, error", [&] { return fitMainWindow(0xF000, failed, false); }, {720, 485}},
        {"main window, folded", [&] { return fitMainWindow(0x2000, completed, true); }, {720, 205}},
        {"proxy dialog, no proxy", [] { return fitProxyDialog(false); }, {620, 410}},
        {"proxy dialog, manual", [] { return fitProxyDialog(true); }, {620, 410}},
        {"account dialog",
         [] { return new UserInputDialog(new InputAccountWidget(nullptr), nullptr); },
         {500, 200}},
        {"edit dialog",
         [] {
             vaneui::ConnectionInfo link;
             link.address = QStringLiteral("nas.example");
             link.username = QStringLiteral("alice");
             auto *dialog = new UserInputDialog(new EditConnectionWidget(link, nullptr), nullptr);
             dialog->setFixedSize(500, 250);
             return dialog;
         },
         {500, 250}},
    };
    for (const auto &w : windows) {
        SCOPED_TRACE(w.name);
        std::unique_ptr<QWidget> window(w.make());
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        EXPECT_EQ(window->size(), w.designed);
        EXPECT_TRUE(vanegui::fitsItsScreen(window.get(), w.designed));
    }
}

// A sheet taller than a wizard that fits the screen grows the wizard while it
// is up; on a screen that holds only part of the wizard the window stays on
// the screen. Either way the wizard has its own design back afterwards.
TEST_F(InputFormTest, ASheetOverAFittedWindowLeavesItsDesignIntact) {
    QString tall;
    for (int i = 0; i < 12; ++i) {
        tall += QStringLiteral("<p>A paragraph of a long explanation, line %1.</p>").arg(i);
    }
    for (double factor : {1.0, 2.0}) {
        SCOPED_TRACE(factor);
        DPIinfo::getInstance().overrideForTest(factor, 1.0);
        ScreenFitWindow made = fitLinkWizard();
        QWidget *window = made.window.get();
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        const QSize before = window->size();
        const QRect screen = window->screen()->availableGeometry();
        int heightWhileShown = 0;
        vanegui::whenShown<QuenMessageSheet>([&](QuenMessageSheet *sheet) {
            heightWhileShown = window->height();
            sheet->button(QMessageBox::Ok)->click();
        });
        showMsgSheet(QString(), tall, MsgBoxCustomBtnText(), window, VaneMessageSheet::Information);
        if (factor == 1.0) {
            EXPECT_GT(heightWhileShown, before.height());
        }
        EXPECT_LE(heightWhileShown, screen.height());
        EXPECT_EQ(window->size(), before);
        // The design is kept: the content still scrolls to the Connect button.
        fitScrollTo(made.button);
        EXPECT_TRUE(fitOnScreen(window).contains(fitOnScreen(made.button)));
    }
}

} // namespace
} // namespace inputform
