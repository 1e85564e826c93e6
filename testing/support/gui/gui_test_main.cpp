// main() of every GUI test program.

#include "testing/support/gui/gui_test.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace vanegui {
void resetWidgetLibrary();

namespace {

QString g_settingsFolder;

class ResetAfterEachTest : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo &) override { runResetHooks(); }
};

} // namespace

QString settingsFolder() {
    return g_settingsFolder;
}

} // namespace vanegui

int main(int argc, char **argv) {
    // Fixed before anything reads them: no display, one time zone. A program
    // that takes pictures of a real X screen (under xvfb-run) names its
    // platform in VANE_GUI_PLATFORM instead.
    const char *platform = std::getenv("VANE_GUI_PLATFORM");
    setenv("QT_QPA_PLATFORM", platform != nullptr && *platform != '\0' ? platform : "offscreen", 1);
    setenv("TZ", "UTC", 1);
    tzset();

    QTemporaryDir runtime;
    if (!runtime.isValid()) {
        std::fprintf(stderr, "cannot create a temporary folder\n");
        return 1;
    }
    QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    setenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()).constData(), 1);

    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("vanetest"));
    QApplication::setApplicationName(QStringLiteral("gui-tests"));
    // Settings of the run stay in its own folder, never in the user's.
    vanegui::g_settingsFolder = runtime.path() + QStringLiteral("/settings");
    QDir().mkpath(vanegui::g_settingsFolder);
    for (auto format : {QSettings::NativeFormat, QSettings::IniFormat}) {
        for (auto scope : {QSettings::UserScope, QSettings::SystemScope}) {
            QSettings::setPath(format, scope, vanegui::g_settingsFolder);
        }
    }
    if (!vanegui::installFixedFont()) {
        std::fprintf(stderr, "the fixed test font is missing: run scripts/deps.sh\n");
        return 1;
    }

    testing::InitGoogleTest(&argc, argv);
    vanegui::addResetHook(vanegui::resetWidgetLibrary);
    testing::UnitTest::GetInstance()->listeners().Append(new vanegui::ResetAfterEachTest);
    return RUN_ALL_TESTS();
}
