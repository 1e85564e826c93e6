#include "ui-agent/common/quen_message_sheet.h"
#include "ui-agent/common/ui_dialogs.h"
#include "ui-agent/export-log/export_log_window.h"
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
// Each shrinks to the screen's available area, lies inside it, and its button
// can be scrolled into view there. At factor 1 the windows smaller than the
// screen keep their designed size.
TEST_F(InputFormTest, AWindowLargerThanTheScreenShrinksToItAndItsButtonStaysReachable) {
    const struct {
        const char *name;
        std::function<ScreenFitWindow()> make;
        QSize designed;
    } windows[] = {
        {"link wizard", fitLinkWizard, {620, 410}},
        {"privilege wizard", fitPrivilegeWizard, {800, 540}},
        {"log export", fitExportLog, {480, 220}},
        {"about box's page", fitBrowser, {960, 720}},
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
            // A window that fits with its frame keeps its designed size.
            const QSize frame = window->frameGeometry().size() - window->size();
            const QSize room = screen.size() - frame;
            EXPECT_EQ(window->size(), designed.boundedTo(room));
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
