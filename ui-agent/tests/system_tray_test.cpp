/*
 * Exercises the tray icon inside a sandboxed simulated Mac and a temporary resource folder. Each
 * test builds a SystemTray, moves it between NotLinked and Linked with setState, and inspects the
 * context menu, the status label and the signals sent to the GlobalConnecter hub. Before any tray
 * exists, the fixture writes a two-section style file and points the path, image and style
 * managers at it, so the title styles resolve to two known label colours. Status captions are
 * compared against StrTable rows, which the suite loads once.
 */
#include "ui-agent/tray/system_tray.h"

#include "macsim/nscomp_plugin.h"
#include "testing/support/gui/gui_test.h"
#include "testing/support/temp_dir.h"
#include "ui-agent/common/global_connecter.h"
#include "ui-agent/common/str_table.h"
#include "widgets/image_manager.h"
#include "widgets/style_manager.h"
#include "widgets/ui_path_manager.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QWidgetAction>

#include <memory>

namespace {

// The two rules differ, so the appearance test can tell by substring which section the label
// received.
const char kDarkStyle[] = "QLabel { color: #FFFFFF; }";
const char kLightStyle[] = "QLabel { color: #000000; }";

// A tray in a sandbox of its own: the simulated Mac's defaults live under
// HALCYRA_ROOT, and the two title styles come from a style file of the test.
class SystemTrayTest : public ::testing::Test {
protected:
    // Loaded once per suite because tests compare label text against StrTable::LoadStr rows.
    static void SetUpTestSuite() { StrTable::InitStrTable(); }

    void SetUp() override {
        const QString folder = QString::fromStdString(m_dir.path());
        QFile styles(folder + QStringLiteral("/agent.stylesheet"));
        ASSERT_TRUE(styles.open(QIODevice::WriteOnly));
        // Each section header is followed by its rule on one line; these are the dark and light
        // title sections the appearance test looks for on the status label.
        styles.write(QByteArray("== tray_title_dark ==\n") + kDarkStyle +
                     "\n== tray_title_light ==\n" + kLightStyle + "\n");
        styles.close();
        // Both paths resolve into the temporary folder, so the managers read the style file
        // written above.
        UIPathManager::getInstance().setPath(QStringLiteral("resource_path"), folder);
        UIPathManager::getInstance().setPath(QStringLiteral("user_data_path"), folder);
        ImageManager::getInstance().initialize(ImageManager::LoadOnFirstUse);
        // Initialized after close(), so the whole file is on disk when it is parsed.
        StyleManager::getInstance().initialize({styles.fileName()});
    }

    // Returns the label embedded as the first menu entry. It returns null when there is no menu,
    // the menu is empty, or the first entry is not a widget action holding a QLabel, so callers
    // assert before use.
    static QLabel *statusLine(SystemTray &tray) {
        QMenu *menu = tray.contextMenu();
        if (menu == nullptr || menu->actions().isEmpty()) {
            return nullptr;
        }
        auto *line = qobject_cast<QWidgetAction *>(menu->actions().first());
        return line == nullptr ? nullptr : qobject_cast<QLabel *>(line->defaultWidget());
    }

    vanetest::TempDir m_dir;
    // Declared after m_dir so the path exists when the variable is set; members are destroyed in
    // reverse, so the variable is restored before the directory goes.
    vanetest::ScopedEnv m_root{"HALCYRA_ROOT", m_dir.path()};
    // The test's resources hold no artwork: the icon's warning is expected.
    vanegui::MessageCapture m_messages;
};

TEST_F(SystemTrayTest, AsksForTheLinkInformationOnceOneSecondAfterItIsMade) {
    QSignalSpy asked(GlobalConnecter::getInstance(), &GlobalConnecter::sigGetConnectionInfo);
    QElapsedTimer clock;
    clock.start();
    SystemTray tray;
    tray.setState(SystemTray::Linked);
    ASSERT_TRUE(asked.wait(3000));
    // The 950 ms floor allows for timer slack below one second; the later 300 ms wait checks that
    // no repeat request arrives.
    EXPECT_GE(clock.elapsed(), 950);
    // Nothing more follows.
    QTest::qWait(300);
    EXPECT_EQ(asked.count(), 1);
}

// Menu lifecycle: no menu before linking or while NotLinked, one menu kept across repeated Linked
// states, and deletion on unlink.
TEST_F(SystemTrayTest, BuildsOneMenuWhileLinkedAndDropsItWhenUnlinked) {
    SystemTray tray;
    EXPECT_EQ(tray.toolTip(), "Norvane Halcyra Agent");
    EXPECT_EQ(tray.contextMenu(), nullptr);
    tray.setState(SystemTray::NotLinked);
    EXPECT_EQ(tray.contextMenu(), nullptr);

    tray.setState(SystemTray::Linked);
    QMenu *menu = tray.contextMenu();
    ASSERT_NE(menu, nullptr);
    // A second Linked must not rebuild the menu; pointer identity shows it is the same one.
    tray.setState(SystemTray::Linked);
    EXPECT_EQ(tray.contextMenu(), menu);

    // The entries in order: status line, separator, three actions, separator,
    // About, the submenu, Exit.
    QStringList layout;
    for (QAction *action : menu->actions()) {
        layout << (action->isSeparator() ? QStringLiteral("-") : action->text());
    }
    EXPECT_EQ(layout, (QStringList{QString(), "-", "View backup status", "Edit connection",
                                   "Log out", "-", "About", "Troubleshoot", "Exit"}));
    QLabel *line = statusLine(tray);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->objectName(), "status_widget_name");
    // Index 7 is Troubleshoot in the layout above.
    QMenu *submenu = menu->actions().at(7)->menu();
    ASSERT_NE(submenu, nullptr);
    ASSERT_EQ(submenu->actions().size(), 3);
    EXPECT_EQ(submenu->actions().at(0)->text(), "Help");
    EXPECT_TRUE(submenu->actions().at(1)->isSeparator());
    EXPECT_EQ(submenu->actions().at(2)->text(), "Export logs");

    // The menu's deletion is deferred, so posted DeferredDelete events must be flushed before the
    // QPointer reads null.
    QPointer<QMenu> dropped(menu);
    tray.setState(SystemTray::NotLinked);
    EXPECT_EQ(tray.contextMenu(), nullptr);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(dropped.isNull());

    // A status handed in while there was no menu shows in the next one.
    PObject content;
    content["last_backup_result"]["last_backup_status"] = "failure";
    // The status is kept while there is no menu and applied when the next menu is built.
    tray.setServiceStatus(0x2000, content);
    tray.setState(SystemTray::Linked);
    ASSERT_NE(statusLine(tray), nullptr);
    EXPECT_EQ(statusLine(tray)->text(), "Failed");
}

TEST_F(SystemTrayTest, EachEntryEmitsItsHubSignalOnce) {
    SystemTray tray;
    tray.setState(SystemTray::Linked);
    QMenu *menu = tray.contextMenu();
    ASSERT_NE(menu, nullptr);
    QMenu *submenu = menu->actions().at(7)->menu();
    ASSERT_NE(submenu, nullptr);
    GlobalConnecter *hub = GlobalConnecter::getInstance();
    struct Case {
        QAction *action;
        void (GlobalConnecter::*signal)();
    };
    // Indices follow the layout: 2 to 4 are the three actions, 6 is About and 8 is Exit; submenu
    // indices 0 and 2 skip its separator.
    const Case cases[] = {
        {menu->actions().at(2), &GlobalConnecter::sigShowMainWindow},
        {menu->actions().at(3), &GlobalConnecter::sigShowEditConnectionWindow},
        {menu->actions().at(4), &GlobalConnecter::sigLogoutService},
        {menu->actions().at(6), &GlobalConnecter::sigShowAboutWindow},
        {submenu->actions().at(0), &GlobalConnecter::sigShowHelpWindow},
        {submenu->actions().at(2), &GlobalConnecter::sigShowExportLogWindow},
        {menu->actions().at(8), &GlobalConnecter::sigExitApplication},
    };
    for (const Case &c : cases) {
        // A fresh spy per case keeps counts from accumulating, and exactly one emission rules out
        // duplicate connections.
        QSignalSpy spy(hub, c.signal);
        c.action->trigger();
        EXPECT_EQ(spy.count(), 1) << c.action->text().toStdString();
    }
}

TEST_F(SystemTrayTest, StatusLineNamesTheCategory) {
    auto withResult = [](const char *result) {
        PObject content;
        content["last_backup_result"]["last_backup_status"] = result;
        content["last_backup_result"]["last_success_time"] = 1765620000ULL;
        return content;
    };
    struct Case {
        unsigned status;
        PObject content;
        int row;
    };
    // Each row is the StrTable row the caption must equal. Under 0x2000 the result string picks
    // the row, and matching is case-sensitive: "Complete" gets row 103, the same as empty content.
    // 0x13000 truncated to 16 bits is 0x3000 and expects row 99, like 0x3001.
    const Case cases[] = {
        {0x2000, withResult("complete"), 100},
        {0x2000, withResult("partial_success"), 104},
        {0x2000, withResult("cancel"), 39},
        {0x2000, withResult("failure"), 102},
        {0x2000, withResult("Complete"), 103},
        {0x2000, PObject(), 103},
        {0x3001, PObject(), 99},
        {0x4000, PObject(), 106},
        {0x5000, PObject(), 105},
        {0xF005, PObject(), 101},
        {0x0000, PObject(), 103},
        {0x1003, PObject(), 103},
        {0x6000, PObject(), 103},
        {0xE000, PObject(), 103},
        // Only the low 16 bits count.
        {0x13000, PObject(), 99},
    };
    SystemTray tray;
    tray.setState(SystemTray::Linked);
    // One tray is reused across all cases, so each call must replace the previous caption both in
    // getStatusString and on the live label.
    for (const Case &c : cases) {
        tray.setServiceStatus(static_cast<ServiceStatus>(c.status), c.content);
        const QString expected = StrTable::LoadStr(c.row);
        EXPECT_EQ(tray.getStatusString(), expected) << std::hex << c.status;
        ASSERT_NE(statusLine(tray), nullptr);
        EXPECT_EQ(statusLine(tray)->text(), expected) << std::hex << c.status;
    }
}

TEST_F(SystemTrayTest, DisablingUserInputTouchesOnlyEditConnectionAndLogOut) {
    SystemTray tray;
    tray.disableUserInput(true); // no menu yet: nothing to do
    tray.setState(SystemTray::Linked);
    QMenu *menu = tray.contextMenu();
    ASSERT_NE(menu, nullptr);
    auto enabledEntries = [menu] {
        QStringList enabled;
        for (QAction *action : menu->actions()) {
            if (!action->isSeparator() && action->isEnabled()) {
                enabled << action->text();
            }
        }
        return enabled;
    };
    // Only Edit connection and Log out switch off; the status line counts as enabled because it is
    // not a separator, and its text is empty.
    tray.disableUserInput(true);
    EXPECT_EQ(enabledEntries(),
              (QStringList{QString(), "View backup status", "About", "Troubleshoot", "Exit"}));
    // Re-enabling restores the full set of enabled entries.
    tray.disableUserInput(false);
    EXPECT_EQ(enabledEntries(), (QStringList{QString(), "View backup status", "Edit connection",
                                             "Log out", "About", "Troubleshoot", "Exit"}));
}

TEST_F(SystemTrayTest, FlippingTheAppearanceRestylesTheStatusLine) {
    // With the simulated style cleared, the tray reports light mode and the label carries the
    // light rule.
    ASSERT_TRUE(macsim::setInterfaceStyle(nullptr));
    SystemTray tray;
    tray.setState(SystemTray::Linked);
    QLabel *line = statusLine(tray);
    ASSERT_NE(line, nullptr);
    EXPECT_FALSE(tray.isDarkMode());
    EXPECT_TRUE(line->styleSheet().contains(kLightStyle));

    // The same label object is checked again without being fetched anew, so the tray must restyle
    // its existing widget when the appearance changes.
    ASSERT_TRUE(macsim::setInterfaceStyle("Dark"));
    EXPECT_TRUE(tray.isDarkMode());
    EXPECT_TRUE(line->styleSheet().contains(kDarkStyle));

    ASSERT_TRUE(macsim::setInterfaceStyle("Light"));
    EXPECT_TRUE(line->styleSheet().contains(kLightStyle));
}

TEST_F(SystemTrayTest, AGoneTrayNoLongerObservesTheAppearance) {
    {
        SystemTray tray;
        tray.setState(SystemTray::Linked);
    }
    // Would reach the deleted tray if it still observed.
    EXPECT_TRUE(macsim::setInterfaceStyle("Dark"));
    // The plugin reports no dark mode here even though the style was just set to Dark.
    EXPECT_FALSE(NSCompPlugin::isDarkMode());
}

} // namespace
