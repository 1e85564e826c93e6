/*
 * These tests check dark mode detection through NSCompPlugin. startDarkModeDetection registers a
 * tray object whose darkModeChangeCallback is called on changes. isDarkMode answers from the
 * AppleInterfaceStyle of the global preferences domain, kept under a temporary root, and answers
 * false whenever no detector runs. stopDarkModeDetection removes the detector again, and every
 * test ends by calling it.
 */
#include "macsim/ns_distributed_notification_center.h"
#include "macsim/ns_user_defaults.h"
#include "macsim/nscomp_plugin.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// This struct stands in for a tray, and changes counts the calls to darkModeChangeCallback.
struct CountingTray {
    int changes = 0;
    void darkModeChangeCallback() { ++changes; }
};

class DarkModeTest : public ::testing::Test {
protected:
    // Detection is held in static plugin state, so stopping it here keeps one test's detector from
    // carrying into the next.
    void TearDown() override { NSCompPlugin::stopDarkModeDetection(); }

    // The Library/Preferences folders are created under the temp root before writing; mkdir
    // failing on a folder that already exists is ignored.
    void writeGlobalDomain(const std::string &content) {
        ::mkdir((m_dir.path() + "/Library").c_str(), 0755);
        ::mkdir((m_dir.path() + "/Library/Preferences").c_str(), 0755);
        ASSERT_TRUE(vanetest::writeFile(macsim::persistentDomainPath(NSGlobalDomain), content));
    }

    vanetest::TempDir m_dir;
    // This member is declared after m_dir, and members are built in declaration order, so the temp
    // folder exists before its path is exported.
    vanetest::ScopedEnv m_root{"HALCYRA_ROOT", m_dir.path()};
};

TEST_F(DarkModeTest, ReadsTheStyleOfTheGlobalDomain) {
    struct Case {
        const char *file; // nullptr: no file at all
        bool dark;
    };
    // Only a string value equal to Dark in any letter case counts. Other words, non-strings, a
    // missing key, a non-object document, unparseable text and a missing file all mean light.
    const Case cases[] = {
        {R"({"AppleInterfaceStyle": "Dark"})", true},
        {R"({"AppleInterfaceStyle": "dARK", "AppleLanguages": ["en"]})", true},
        {R"({"AppleInterfaceStyle": "Light"})", false},
        {R"({"AppleInterfaceStyle": "Darker"})", false},
        {R"({"AppleInterfaceStyle": 1})", false},
        {R"({"AppleLanguages": ["en"]})", false},
        {R"(["AppleInterfaceStyle", "Dark"])", false},
        {"not json", false},
        {nullptr, false},
    };
    CountingTray tray;
    NSCompPlugin::startDarkModeDetection(&tray);
    for (const Case &c : cases) {
        if (c.file != nullptr) {
            writeGlobalDomain(c.file);
        } else {
            std::remove(macsim::persistentDomainPath(NSGlobalDomain).c_str());
        }
        // The file is rewritten or removed without setInterfaceStyle while one detector keeps
        // running, so isDarkMode has to follow each change.
        EXPECT_EQ(NSCompPlugin::isDarkMode(), c.dark) << (c.file ? c.file : "no file");
    }
}

TEST_F(DarkModeTest, NoDetectorMeansLight) {
    writeGlobalDomain(R"({"AppleInterfaceStyle": "Dark"})");
    EXPECT_FALSE(NSCompPlugin::isDarkMode());
    CountingTray tray;
    NSCompPlugin::startDarkModeDetection(&tray);
    EXPECT_TRUE(NSCompPlugin::isDarkMode());
    NSCompPlugin::stopDarkModeDetection();
    EXPECT_FALSE(NSCompPlugin::isDarkMode());
}

TEST_F(DarkModeTest, FlippingTheAppearanceReachesTheObservingTrayOnly) {
    auto &center = NSDistributedNotificationCenter::defaultCenter();
    CountingTray first;
    CountingTray second;
    NSCompPlugin::startDarkModeDetection(&first);
    // The first change to Dark reaches the observing tray exactly once.
    ASSERT_TRUE(macsim::setInterfaceStyle("Dark"));
    EXPECT_TRUE(NSCompPlugin::isDarkMode());
    EXPECT_EQ(first.changes, 1);

    // Starting again replaces the detector: one observer, the new tray.
    NSCompPlugin::startDarkModeDetection(&second);
    EXPECT_EQ(center.observerCount(kAppleInterfaceThemeChangedNotification), 1u);
    // A null style clears dark mode. Only the replacing tray is called, so the first tray's count
    // stays at 1.
    ASSERT_TRUE(macsim::setInterfaceStyle(nullptr));
    EXPECT_FALSE(NSCompPlugin::isDarkMode());
    EXPECT_EQ(first.changes, 1);
    EXPECT_EQ(second.changes, 1);

    NSCompPlugin::stopDarkModeDetection();
    EXPECT_EQ(center.observerCount(kAppleInterfaceThemeChangedNotification), 0u);
    // After stopping, no observer remains, so a further change calls neither tray.
    ASSERT_TRUE(macsim::setInterfaceStyle("Dark"));
    EXPECT_EQ(second.changes, 1);
}

TEST_F(DarkModeTest, SettingTheStyleKeepsTheDomainsOtherValues) {
    writeGlobalDomain(R"({"AppleLanguages": ["de", "en"]})");
    // setInterfaceStyle changes only the style key, and the AppleLanguages array already in the
    // file survives.
    ASSERT_TRUE(macsim::setInterfaceStyle("Dark"));
    const Json::Value domain =
        NSUserDefaults::standardUserDefaults().persistentDomainForName(NSGlobalDomain);
    EXPECT_EQ(domain["AppleInterfaceStyle"].asString(), "Dark");
    EXPECT_EQ(domain["AppleLanguages"][0].asString(), "de");
}

} // namespace
