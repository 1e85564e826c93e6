// Test main for the desktop application's code: fonts, text layout and
// translators need a QApplication, and a machine without a display still
// has the offscreen platform.
#include <cstdlib>

#include <QApplication>
#include <gtest/gtest.h>

// Qt 5.15's offscreen platform plug-in never frees its screen; the leak
// checker of sanitizer builds would otherwise fail every run for it.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libqoffscreen.so\n"
           "leak:QScreen::QScreen\n"
           "leak:QPlatformScreen::QPlatformScreen\n"
           "leak:QWindowSystemInterface::handleScreenAdded\n";
}

int main(int argc, char **argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
