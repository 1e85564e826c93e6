// The harness that every desktop test stands on.

#include "testing/support/gui/gui_test.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QFontInfo>
#include <QMessageBox>
#include <QTimeZone>

namespace {

// QFontInfo reports the font actually resolved, so this checks the family and the 13-pixel size
// the harness got, not just the ones it asked for.
TEST(GuiHarness, RunsOffscreenInUtcWithTheFixedFont) {
    EXPECT_EQ(QGuiApplication::platformName(), QStringLiteral("offscreen"));
    EXPECT_EQ(QTimeZone::systemTimeZoneId(), QByteArray("UTC"));
    const QFontInfo font(QApplication::font());
    EXPECT_EQ(font.family(), QStringLiteral("DejaVu Sans"));
    EXPECT_EQ(font.pixelSize(), 13);
}

TEST(GuiHarness, WhenShownAnswersDialogsInsideTheirOwnEventLoops) {
    QDialog outer;
    int innerResult = -1;
    // The outer dialog opens an inner one from its own loop; both are answered.
    vanegui::whenShownIf([&](QWidget *w) { return w == &outer; },
                         [&](QWidget *) {
                             // Registered inside the outer dialog's callback, so it fires within
                             // the inner box's exec, a loop nested in the outer one.
                             vanegui::whenShown<QMessageBox>(
                                 [](QMessageBox *box) { box->done(QMessageBox::Ok); });
                             QMessageBox inner(QMessageBox::Information, QStringLiteral("t"),
                                               QStringLiteral("inner"), QMessageBox::Ok, &outer);
                             innerResult = inner.exec();
                             // Accepted only after the inner exec has returned with Ok.
                             outer.accept();
                         });
    EXPECT_EQ(outer.exec(), QDialog::Accepted);
    EXPECT_EQ(innerResult, QMessageBox::Ok);
}

} // namespace
