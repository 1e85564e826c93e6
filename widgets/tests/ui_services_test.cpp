/*
 * Tests the shared services behind the widgets. DPIinfo derives a scale factor from the screen at
 * 72 dots per inch and multiplies the px lengths in style sheets. UIPathManager stores paths by
 * key and warns when a path is overwritten or a key is missing. ComponentStrings falls back to the
 * key when a string is missing. The library's warnings pass through a logging category that a host
 * can switch off; MessageCapture records them.
 */
#include "testing/support/gui/gui_test.h"
#include "widgets/component_strings.h"
#include "widgets/dpi_info.h"
#include "widgets/ui_path_manager.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopWidget>
#include <QLoggingCategory>

namespace {

TEST(DPIinfo, FactorsComeFromTheScreenAt72DotsPerInch) {
    const QWidget *desktop = QApplication::desktop();
    // A screen at 96 logical dots per inch gives 96 / 72 ≈ 1.333.
    EXPECT_DOUBLE_EQ(DPIinfo::getInstance().getDPI(), desktop->logicalDpiX() / 72.0);
    EXPECT_DOUBLE_EQ(DPIinfo::getInstance().getDPR(), desktop->devicePixelRatio());
}

struct ScalingCase {
    const char *input;
    double dpi;
    const char *expected;
};

// Only a number written directly before a lower-case "px" is scaled, also inside url(). The
// fraction is dropped after scaling: 20 × 96/72 = 26.67 gives 26, 3.75 × 2 = 7.5 gives 7, and −5 ×
// 1.5 gives −7. "1000 px", "20PX" and a bare "px" stay unchanged.
TEST(DPIinfo, ScalesEveryPxLengthOfAStyleSheet) {
    const ScalingCase cases[] = {
        {"width: 20px;", 96.0 / 72.0, "width: 26px;"},
        {"margin: 0px 12.5px;", 2.0, "margin: 0px 25px;"},
        {"border: 1000px solid; height: 1000 px;", 1.5, "border: 1500px solid; height: 1000 px;"},
        {"width: 20PX; px; .px", 2.0, "width: 20PX; px; .px"},
        {"image: url(a10px.png);", 2.0, "image: url(a20px.png);"},
        {"left: -5px;", 1.5, "left: -7px;"},
        {"7px", 1.5, "10px"},
        {"12.px 3.75px", 2.0, "24px 7px"},
        {"QLabel { color: #333; }", 2.0, "QLabel { color: #333; }"},
        {"", 2.0, ""},
    };
    for (const ScalingCase &c : cases) {
        // Each case sets its own factor first, so the cases do not depend on the screen or on one
        // another.
        DPIinfo::getInstance().overrideForTest(c.dpi, 1.0);
        EXPECT_EQ(DPIinfo::getInstance().getScaledStyleSheet(QString::fromUtf8(c.input)),
                  QString::fromUtf8(c.expected))
            << c.input << " at " << c.dpi;
    }
}

// The paths manager is a single instance, so "resource_path" may already be set from elsewhere;
// only the second set in this test is certain to warn.
TEST(UIPathManager, KeepsTheLastPathOfAKeyAndWarnsOnOverwriteAndMiss) {
    vanegui::MessageCapture messages;
    UIPathManager &paths = UIPathManager::getInstance();
    paths.setPath(QStringLiteral("resource_path"), QStringLiteral("/first"));
    EXPECT_TRUE(messages.warnings().isEmpty());
    paths.setPath(QStringLiteral("resource_path"), QStringLiteral("/second"));
    EXPECT_EQ(paths.getPath(QStringLiteral("resource_path")), QStringLiteral("/second"));
    ASSERT_EQ(messages.warnings().size(), 1);
    EXPECT_EQ(messages.warnings()[0], QStringLiteral("Existing path is \"/second\" with key "
                                                     "\"resource_path\" but overwrite it now"));

    // Keys are compared case-sensitively: "Resource_path" misses, returns an empty string and adds
    // one warning.
    EXPECT_EQ(paths.getPath(QStringLiteral("Resource_path")), QString());
    ASSERT_EQ(messages.warnings().size(), 2);
    EXPECT_EQ(messages.warnings()[1], QStringLiteral("Cannot find path by key \"Resource_path\""));
}

TEST(ComponentStrings, MissingKeyShowsTheKeyAndASecondInstallReplacesTheFirst) {
    vanegui::MessageCapture messages;
    ComponentStrings &strings = ComponentStrings::getInstance();
    strings.installStrings({{QStringLiteral("ok"), QStringLiteral("OK")},
                            {QStringLiteral("today"), QStringLiteral("Today")}});
    EXPECT_EQ(strings.getString(QStringLiteral("ok")), QStringLiteral("OK"));
    EXPECT_TRUE(messages.warnings().isEmpty());

    // A second install replaces the whole set, so "ok" from the first one is gone.
    strings.installStrings({{QStringLiteral("cancel"), QStringLiteral("Cancel")}});
    EXPECT_EQ(strings.getString(QStringLiteral("cancel")), QStringLiteral("Cancel"));
    EXPECT_EQ(strings.getString(QStringLiteral("ok")), QStringLiteral("ok"));
    // A missing key is warned about on every lookup, giving two identical warnings.
    EXPECT_EQ(strings.getString(QStringLiteral("ok")), QStringLiteral("ok"));
    const QString missing = QStringLiteral("Cannot find key in ComponentStrings \"ok\"");
    EXPECT_EQ(messages.warnings(), QStringList({missing, missing}));
}

// The rule "debug.message=false" silences the library's messages; after the rules are cleared, the
// same lookup warns, so exactly one warning is recorded.
TEST(DebugMessage, AHostSilencesTheLibraryWithOneFilterRule) {
    vanegui::MessageCapture messages;
    QLoggingCategory::setFilterRules(QStringLiteral("debug.message=false"));
    UIPathManager::getInstance().getPath(QStringLiteral("nothing"));
    QLoggingCategory::setFilterRules(QString());
    UIPathManager::getInstance().getPath(QStringLiteral("nothing"));
    EXPECT_EQ(messages.warnings().size(), 1);
}

} // namespace
