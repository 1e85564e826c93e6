// The windows on a desktop as a user has it: a virtual X screen with a window
// manager that frames every window and keeps a panel along the bottom of the
// screen (testing/support/gui/with-window-manager), at the display factor
// VANE_FIT_FACTOR. Each window lies whole inside what the panel leaves, frame
// and all, scrolls only in a direction that lacks room, and the button the
// user needs can be scrolled into view. Pictures of the whole screen (as the
// window opens, and scrolled to its button where it scrolls) go to
// <build>/screenshots/window-manager/<width>x<height>-f<factor>.

#include "testing/support/build_paths.h"
#include "testing/support/gui/gui_test.h"
#include "testing/support/gui/screen_fit_check.h"
#include "ui-agent/common/connection_info.h"
#include "ui-agent/common/service_status_manager.h"
#include "ui-agent/common/str_table.h"
#include "ui-agent/input-dialog/edit_connection_widget.h"
#include "ui-agent/input-dialog/user_input_dialog.h"
#include "ui-agent/main-window/main_window.h"
#include "ui-agent/privilege-wizard/privilege_wizard.h"
#include "ui-agent/wizard/wizard.h"
#include "widgets/dpi_info.h"
#include "widgets/image_manager.h"
#include "widgets/style_manager.h"
#include "widgets/ui_path_manager.h"
#include "widgets/vane_button.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

namespace {

double factor() {
    const char *set = std::getenv("VANE_FIT_FACTOR");
    return set != nullptr ? std::atof(set) : 1.0;
}

int scaled(int points) {
    return static_cast<int>(points * DPIinfo::getInstance().getDPI());
}

std::string text(const QRect &r) {
    return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) +
           "x" + std::to_string(r.height());
}

QRect onScreen(const QWidget *w) {
    return QRect(w->mapToGlobal(QPoint(0, 0)), w->size());
}

QWidget *okButton(QWidget *dialog) {
    for (VaneButton *b : dialog->findChildren<VaneButton *>()) {
        if (b->text() == StrTable::LoadStr(17)) {
            return b;
        }
    }
    return nullptr;
}

// A window as the application makes it, fixed to its design, and the
// button the user must reach in it.
struct Made {
    std::unique_ptr<QWidget> window;
    QWidget *button = nullptr;
};

class WindowManagerFitTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { StrTable::InitStrTable(); }

    void SetUp() override {
        ASSERT_EQ(QGuiApplication::platformName(), QLatin1String("xcb"))
            << "runs on an X screen: testing/support/gui/with-window-manager";
        QScreen *screen = QGuiApplication::primaryScreen();
        // The window manager may still be starting: its panel shows as the
        // part of the screen that windows may not use.
        ASSERT_TRUE(QTest::qWaitFor(
            [screen] { return screen->availableGeometry().height() < screen->size().height(); },
            10000))
            << "no panel on the screen: is the window manager running?";
        ASSERT_TRUE(m_userData.isValid());
        // The application's start-up as far as the windows need it.
        UIPathManager &paths = UIPathManager::getInstance();
        paths.setPath(QStringLiteral("resource_path"), QStringLiteral(VANE_RESOURCE_DIR));
        paths.setPath(QStringLiteral("user_data_path"), m_userData.path());
        ImageManager::getInstance().initialize(ImageManager::LoadOnFirstUse);
        StyleManager::getInstance().initialize(
            {QStringLiteral(VANE_RESOURCE_DIR "/agent.stylesheet"),
             QStringLiteral(VANE_RESOURCE_DIR "/component.business.stylesheet")});
        DPIinfo::getInstance().overrideForTest(factor(), 1.0);
        vaneui::ConnectionInfo link;
        link.address = QStringLiteral("backup-nas.branch-office.example.com:5510");
        link.username = QStringLiteral("ann.example");
        ServiceStatusManager::getInstance()->setConnectionInfo(link);
    }

    void TearDown() override { ServiceStatusManager::getInstance()->clearConnectionInfo(); }

    void picture(const char *name) {
        QScreen *screen = QGuiApplication::primaryScreen();
        const QString folder =
            QString::fromStdString(vanetest::buildDir() + "/screenshots/window-manager/") +
            QStringLiteral("%1x%2-f%3")
                .arg(screen->size().width())
                .arg(screen->size().height())
                .arg(factor());
        QDir().mkpath(folder);
        const QString path = folder + QLatin1Char('/') + QLatin1String(name) + ".png";
        EXPECT_TRUE(screen->grabWindow(0).save(path, "PNG")) << path.toStdString();
    }

    QTemporaryDir m_userData;
    // The artwork's warnings are not what this test is about.
    vanegui::MessageCapture m_messages;
};

TEST_F(WindowManagerFitTest, EveryWindowLiesInWhatThePanelLeavesWithItsButtonReachable) {
    const struct {
        const char *name;
        std::function<Made()> make;
        QSize designed;
    } windows[] = {
        // First: its frame is not known before it is shown.
        {"link_wizard",
         [] {
             auto *wizard = new Wizard(nullptr);
             wizard->setFixedSize(scaled(620), scaled(410));
             vaneui::ConnectionInfo info;
             info.address = QStringLiteral("nas.example");
             wizard->showConnectionPage(info, PObject());
             return Made{std::unique_ptr<QWidget>(wizard),
                         wizard->findChild<VaneButton *>(QStringLiteral("primary"))};
         },
         {620, 410}},
        {"main_window",
         [] {
             auto *window = new MainWindow;
             PObject content;
             content["last_backup_result"]["last_backup_status"] = "complete";
             window->updateStatus(static_cast<ServiceStatus>(0x2000), content);
             return Made{std::unique_ptr<QWidget>(window),
                         window->findChild<QPushButton *>(QStringLiteral("portal_button"))};
         },
         {720, 485}},
        {"edit_dialog",
         [] {
             vaneui::ConnectionInfo link;
             link.address = QStringLiteral("nas.example");
             link.username = QStringLiteral("alice");
             auto *dialog = new UserInputDialog(new EditConnectionWidget(link, nullptr), nullptr);
             dialog->setWindowTitle(StrTable::LoadStr(240));
             dialog->setFixedSize(scaled(500), scaled(250));
             return Made{std::unique_ptr<QWidget>(dialog), okButton(dialog)};
         },
         {500, 250}},
        {"privilege_wizard",
         [] {
             auto *wizard = new PrivilegeWizard(4, nullptr);
             wizard->setFixedSize(scaled(800), scaled(540));
             wizard->setPages(true, false, false, false);
             // Shows the wizard, as the application does: the show below
             // finds it shown. Hidden and shown again at once, the wizard's
             // second map could cross its unmap at the window manager and
             // stay unframed.
             wizard->showFirstPage();
             return Made{std::unique_ptr<QWidget>(wizard), wizard->footerButton()};
         },
         {800, 540}},
    };
    for (const auto &w : windows) {
        SCOPED_TRACE(w.name);
        Made made = w.make();
        QWidget *window = made.window.get();
        ASSERT_NE(made.button, nullptr);
        const QSize designed(scaled(w.designed.width()), scaled(w.designed.height()));
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window, 5000));
        ASSERT_TRUE(QTest::qWaitFor(
            [window] { return !window->windowHandle()->frameMargins().isNull(); }, 15000))
            << "the window manager never framed the window";
        // The window manager answers the fit's new size and place in its
        // own time.
        const QRect available = window->screen()->availableGeometry();
        (void)QTest::qWaitFor(
            [&] { return available.contains(window->windowHandle()->frameGeometry()); }, 2000);
        QTest::qWait(100);
        EXPECT_TRUE(vanegui::fitsItsScreen(window, designed));
        picture(w.name);

        for (QWidget *p = made.button->parentWidget(); p != nullptr; p = p->parentWidget()) {
            if (auto *area = qobject_cast<QScrollArea *>(p)) {
                area->ensureWidgetVisible(made.button, 0, 0);
            }
        }
        QCoreApplication::processEvents();
        const QRect button = onScreen(made.button);
        EXPECT_TRUE(made.button->isVisible());
        EXPECT_TRUE(onScreen(window).contains(button)) << "button at " << text(button);
        EXPECT_TRUE(available.contains(button)) << "button at " << text(button);
        if (onScreen(window).size() != designed) {
            picture((std::string(w.name) + "_scrolled_to_button").c_str());
        }
    }
}

} // namespace
