/*
 * Tests the dialog that reports the update status. The fixture reproduces the application's two
 * states. On failure it shows the message with the OK button and removes the minimize hint. While
 * upgrading it hides OK and adds the hint. The message label is found as the word-wrapped QLabel,
 * and OK as the first VaneButton child. The tests cover the defaults, how OK and closing finish
 * the dialog, repeated states, and OK's right margin.
 */
#include "ui-agent/update-status/update_status_dialog.h"

#include "testing/support/gui/gui_test.h"
#include "ui-agent/common/str_table.h"
#include "widgets/dpi_info.h"
#include "widgets/vane_button.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QSignalSpy>
#include <QTest>

namespace {

class UpdateStatusDialogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { StrTable::InitStrTable(); }

    // What the application does for each state of the daemon's status file.
    void showUpgradeFailed() {
        m_dialog.setText(StrTable::LoadStr(113));
        m_dialog.hideOkButton(true);
        m_dialog.setWindowFlags(m_dialog.windowFlags() & ~Qt::WindowMinimizeButtonHint);
        // Changing the window flags of a shown widget hides it in Qt, so show() has to come after
        // setWindowFlags.
        m_dialog.show();
    }
    void showUpgrading() {
        m_dialog.setText(StrTable::LoadStr(114));
        m_dialog.hideOkButton(false);
        m_dialog.setWindowFlags(m_dialog.windowFlags() | Qt::WindowMinimizeButtonHint);
        m_dialog.show();
    }

    QString message() {
        for (QLabel *label : m_dialog.findChildren<QLabel *>()) {
            // The first word-wrapped label is taken as the message. If none is found, the result
            // is an empty string.
            if (label->wordWrap()) {
                return label->text();
            }
        }
        return QString();
    }
    // Takes the first VaneButton child, which these tests rely on being OK.
    VaneButton *okButton() { return m_dialog.findChild<VaneButton *>(); }

    // The test's resources hold no artwork.
    vanegui::MessageCapture m_messages;
    // Sizes below are for a 72-dpi screen; set before the dialog is made.
    struct Screen72Dpi {
        Screen72Dpi() { DPIinfo::getInstance().overrideForTest(1.0, 1.0); }
    } m_screen;
    // Members are built in declaration order, so this comes after m_screen. That way the dialog is
    // built with the 1.0 factor already in place.
    UpdateStatusDialog m_dialog;
};

TEST_F(UpdateStatusDialogTest, IsASmallModalDialogWithTheAppName) {
    EXPECT_EQ(m_dialog.windowTitle(), "Norvane Halcyra Agent");
    // These are the dialog's sizes at factor 1.0.
    EXPECT_EQ(m_dialog.size(), QSize(400, 148));
    EXPECT_EQ(m_dialog.windowModality(), Qt::WindowModal);
    const Qt::WindowFlags flags = m_dialog.windowFlags();
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Dialog);
    EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    ASSERT_NE(okButton(), nullptr);
    EXPECT_EQ(okButton()->text(), "OK");
    EXPECT_EQ(message(), "");
}

TEST_F(UpdateStatusDialogTest, FailedUpgradeOffersOkWhichFinishesTheDialog) {
    QSignalSpy finished(&m_dialog, &QDialog::finished);
    showUpgradeFailed();
    EXPECT_EQ(message(), StrTable::LoadStr(113));
    EXPECT_TRUE(okButton()->isVisible());
    EXPECT_FALSE(m_dialog.windowFlags().testFlag(Qt::WindowMinimizeButtonHint));

    okButton()->click();
    ASSERT_EQ(finished.count(), 1);
    // OK ends the dialog with Rejected, not Accepted.
    EXPECT_EQ(finished.first().first().toInt(), int(QDialog::Rejected));
    EXPECT_FALSE(m_dialog.isVisible());
}

TEST_F(UpdateStatusDialogTest, UpgradingHasNoOkButClosingStillFinishes) {
    QSignalSpy finished(&m_dialog, &QDialog::finished);
    showUpgrading();
    EXPECT_EQ(message(), StrTable::LoadStr(114));
    EXPECT_FALSE(okButton()->isVisible());
    EXPECT_TRUE(m_dialog.windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_TRUE(m_dialog.windowFlags().testFlag(Qt::WindowCloseButtonHint));

    // The next answer repeats the state: nothing changes, nothing ends.
    showUpgrading();
    // The repeat hides and re-shows the dialog through setWindowFlags, and hiding emits no
    // finished.
    EXPECT_EQ(finished.count(), 0);

    m_dialog.close();
    EXPECT_EQ(finished.count(), 1);
}

TEST_F(UpdateStatusDialogTest, OkComesBackAtTheRightEnd) {
    showUpgrading();
    showUpgradeFailed();
    // Geometry is only checked once the window is exposed and laid out.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_dialog));
    VaneButton *ok = okButton();
    EXPECT_TRUE(ok->isVisible());
    // For example, width 400 with OK at x 310 and 80 wide gives a margin of 10.
    const int rightMargin = m_dialog.width() - (ok->x() + ok->width());
    EXPECT_EQ(rightMargin, 10);
}

} // namespace
