/*
 * Tests UserInputDialog holding an InputAccountWidget. build() makes a fresh dialog and looks up
 * its two fields, plus the message sheet whose visibility stands for a running request. The tests
 * check that OK and Return validate, marking only the empty fields. They check that a running
 * request blocks OK and Escape until quitMask(), and that quit() inside the OK handler or during
 * createMask() closes without covering. They also check that an empty description hides its line
 * for good, and that cancel hides the dialog before it signals.
 */
#include "ui-agent/input-dialog/input_account_widget.h"
#include "ui-agent/input-dialog/user_input_dialog.h"
#include "ui-agent/tests/input_form_fixture.h"
#include "widgets/vane_mask.h"
#include "widgets/vane_message_sheet.h"

#include <QApplication>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

namespace inputform {
namespace {

// Counts every showing of a processing sheet or of a mask, however briefly.
class ShowCounter : public QObject {
public:
    // The filter is installed application-wide, so shows anywhere are counted. The destructor
    // removes it, so no filter outlives the counter.
    ShowCounter() { qApp->installEventFilter(this); }
    ~ShowCounter() override { qApp->removeEventFilter(this); }
    int shown = 0;

protected:
    bool eventFilter(QObject *object, QEvent *event) override {
        if (event->type() == QEvent::Show &&
            (qobject_cast<VaneMessageSheet *>(object) || qobject_cast<VaneMask *>(object))) {
            ++shown;
        }
        // Returning false lets every event through unchanged, so the counter only observes.
        return false;
    }
};

class AccountDialogTest : public InputFormTest {
protected:
    void SetUp() override {
        InputFormTest::SetUp();
        build();
    }
    void TearDown() override { delete dialog; }

    // A fresh dialog in place of the last one.
    void build() {
        // Deleting null is a no-op, so the first call from SetUp is fine.
        delete dialog;
        body = new InputAccountWidget(nullptr);
        dialog = new UserInputDialog(body, nullptr);
        user = field(body, "username");
        password = field(body, "password");
        sheet = dialog->findChild<VaneMessageSheet *>();
        ASSERT_NE(sheet, nullptr);
    }

    void showDialog() {
        dialog->show();
        // Activating the dialog lets the key clicks and focus changes below reach its fields.
        QApplication::setActiveWindow(dialog);
        ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
    }

    bool processing() const { return sheet->isVisible(); }

    InputAccountWidget *body = nullptr;
    UserInputDialog *dialog = nullptr;
    QLineEdit *user = nullptr;
    QLineEdit *password = nullptr;
    VaneMessageSheet *sheet = nullptr;
};

TEST_F(AccountDialogTest, OkPassesOnlyBothFieldsFilledAndMarksJustTheEmptyOnes) {
    // Each row gives the inputs, whether OK is accepted, and which fields end marked. For example,
    // "alice" with an empty password is refused with only the password marked.
    const struct {
        const char *user;
        const char *password;
        bool accepted;
        bool userMarked;
        bool passwordMarked;
    } cases[] = {
        {"alice", "", false, false, true},
        {"", "pw", false, true, false},
        {"", "", false, true, true},
        {"alice", "pw", true, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password);
        // A fresh dialog per row, so an earlier row's running request cannot carry over.
        build();
        showDialog();
        // Marks from an earlier refusal must be recomputed, not kept.
        user->setProperty("error", true);
        password->setProperty("error", true);
        QTest::keyClicks(user, QString::fromLatin1(c.user));
        QTest::keyClicks(password, QString::fromLatin1(c.password));
        QSignalSpy ok(dialog, &UserInputDialog::sigOkClicked);

        // validate() must give OK's verdict on its own, without sending the request.
        EXPECT_EQ(body->validate(), c.accepted) << "validate() alone";
        EXPECT_EQ(ok.count(), 0) << "validate() emits nothing";
        QTest::mouseClick(okOf(dialog), Qt::LeftButton);

        EXPECT_EQ(ok.count(), c.accepted ? 1 : 0);
        EXPECT_EQ(processing(), c.accepted);
        // An accepted OK does not close the dialog. It covers it with the sheet instead.
        EXPECT_TRUE(dialog->isVisible());
        // Marks are only checked on refusal.
        if (!c.accepted) {
            EXPECT_EQ(marked(user), c.userMarked);
            EXPECT_EQ(marked(password), c.passwordMarked);
        }
    }
}

TEST_F(AccountDialogTest, LeavingAnEmptiedFieldMarksItAndLeavingItFilledClearsIt) {
    showDialog();
    user->setFocus();
    QTest::keyClicks(user, QStringLiteral("a"));
    // Typing then erasing leaves the field edited yet empty.
    QTest::keyClick(user, Qt::Key_Backspace);
    QTest::keyClick(user, Qt::Key_Tab);
    EXPECT_TRUE(marked(user));
    EXPECT_FALSE(marked(password)) << "not left yet";
    ASSERT_TRUE(password->hasFocus());

    // Backtab returns focus to the user field.
    QTest::keyClick(password, Qt::Key_Backtab);
    QTest::keyClicks(user, QStringLiteral("alice"));
    EXPECT_TRUE(marked(user)) << "recomputed when the field is left";
    QTest::keyClick(user, Qt::Key_Tab);
    EXPECT_FALSE(marked(user));
    EXPECT_EQ(body->getAccount(), QStringLiteral("alice"));
}

TEST_F(AccountDialogTest, ReturnInAFieldActsAsOkAndEscapeAsCancel) {
    showDialog();
    QSignalSpy ok(dialog, &UserInputDialog::sigOkClicked);
    QSignalSpy cancelled(dialog, &UserInputDialog::sigCancelClicked);
    QTest::keyClicks(user, QStringLiteral("alice"));
    QTest::keyClick(user, Qt::Key_Return);
    EXPECT_EQ(ok.count(), 0) << "Return validates like OK";
    EXPECT_TRUE(marked(password));

    QTest::keyClicks(password, QStringLiteral("pw"));
    // Keypad Enter acts like Return.
    QTest::keyClick(password, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(ok.count(), 1);
    EXPECT_TRUE(processing());
    EXPECT_EQ(body->getPassword(), QStringLiteral("pw"));

    // The request runs: neither key may send it again or drop the dialog.
    QTest::keyClick(password, Qt::Key_Return);
    QTest::keyClick(password, Qt::Key_Escape);
    EXPECT_EQ(ok.count(), 1);
    EXPECT_EQ(cancelled.count(), 0);
    EXPECT_TRUE(dialog->isVisible());

    // Ending the request lets Escape cancel again.
    dialog->quitMask();
    QTest::keyClick(user, Qt::Key_Escape);
    EXPECT_EQ(cancelled.count(), 1);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
}

TEST_F(AccountDialogTest, QuitInsideTheOkHandlerClosesWithoutSheetOrMask) {
    ShowCounter counter;
    int handled = 0;
    // The handler calls quit() while OK's signal is still being emitted.
    QObject::connect(dialog, &UserInputDialog::sigOkClicked, dialog, [&] {
        ++handled;
        EXPECT_EQ(body->getAccount(), QStringLiteral("alice"));
        dialog->quit();
    });
    // exec() blocks, so the input is typed once the dialog is shown.
    vanegui::whenShown<UserInputDialog>([&](UserInputDialog *) {
        QTest::keyClicks(user, QStringLiteral("alice"));
        QTest::keyClicks(password, QStringLiteral("pw"));
        QTest::mouseClick(okOf(dialog), Qt::LeftButton);
    });
    EXPECT_EQ(dialog->exec(), QDialog::Rejected);
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(counter.shown, 0);
    EXPECT_FALSE(dialog->isVisible());

    // Once quit, the dialog never covers itself again.
    dialog->createMask();
    EXPECT_EQ(counter.shown, 0);
}

TEST_F(AccountDialogTest, AfterQuitMaskASecondOkValidatesAndCoversTheDialogAgain) {
    showDialog();
    QSignalSpy ok(dialog, &UserInputDialog::sigOkClicked);
    QTest::keyClicks(user, QStringLiteral("alice"));
    QTest::keyClicks(password, QStringLiteral("pw"));
    QTest::mouseClick(okOf(dialog), Qt::LeftButton);
    ASSERT_EQ(ok.count(), 1);
    ASSERT_TRUE(processing());
    // Exactly one mask child exists, and it is shown while the request runs.
    const QList<VaneMask *> masks = dialog->findChildren<VaneMask *>();
    ASSERT_EQ(masks.size(), 1);
    EXPECT_TRUE(masks.first()->isVisible());

    dialog->quitMask();
    EXPECT_FALSE(processing());
    EXPECT_FALSE(masks.first()->isVisible());
    EXPECT_TRUE(dialog->isVisible());

    // The user corrects the input: the emptied password is refused first.
    password->clear();
    QTest::mouseClick(okOf(dialog), Qt::LeftButton);
    EXPECT_EQ(ok.count(), 1);
    EXPECT_TRUE(marked(password));
    EXPECT_FALSE(processing());

    QTest::keyClicks(password, QStringLiteral("pw2"));
    QTest::mouseClick(okOf(dialog), Qt::LeftButton);
    EXPECT_EQ(ok.count(), 2);
    EXPECT_TRUE(processing());
    // The second round reuses the same mask.
    EXPECT_EQ(dialog->findChildren<VaneMask *>().size(), 1) << "one mask serves every round";
}

TEST_F(AccountDialogTest, CreateMaskBlocksUntilTheOwnerEndsIt) {
    showDialog();
    bool coveredMeanwhile = false;
    // The timer fires inside createMask()'s wait. It records whether the sheet covered the dialog,
    // then quitMask() ends the wait.
    QTimer::singleShot(50, dialog, [&] {
        coveredMeanwhile = processing();
        dialog->quitMask();
    });
    dialog->createMask();
    EXPECT_TRUE(coveredMeanwhile);
    EXPECT_FALSE(processing());
    EXPECT_TRUE(dialog->isVisible());

    // quit() also ends the wait, but it hides the dialog as well.
    QTimer::singleShot(50, dialog, [&] { dialog->quit(); });
    dialog->createMask();
    EXPECT_FALSE(processing());
    EXPECT_FALSE(dialog->isVisible());
}

TEST_F(AccountDialogTest, AnEmptyDescriptionHidesTheLineForGood) {
    QLabel *line = nullptr;
    // Finds the description label by its starting text, keeping the last match.
    for (QLabel *l : dialog->findChildren<QLabel *>()) {
        if (l->text() == StrTable::LoadStr(73)) {
            line = l;
        }
    }
    ASSERT_NE(line, nullptr) << "starts with the administrator's prompt";
    showDialog();
    const int bodyTop = body->y();
    EXPECT_TRUE(line->isVisible());

    dialog->setDescription(QString());
    // Lets the layout apply before positions are compared.
    QApplication::processEvents();
    EXPECT_FALSE(line->isVisible());
    EXPECT_LT(body->y(), bodyTop) << "the body moves up";

    // Setting a non-empty description afterwards does not bring the line back.
    dialog->setDescription(QStringLiteral("Another prompt"));
    QApplication::processEvents();
    EXPECT_FALSE(line->isVisible());
}

TEST_F(AccountDialogTest, CancelRejectsThenSignals) {
    showDialog();
    bool hiddenWhenSignalled = false;
    // Records visibility at signal time, which proves the reject happened before the emit.
    QObject::connect(dialog, &UserInputDialog::sigCancelClicked, dialog,
                     [&] { hiddenWhenSignalled = !dialog->isVisible(); });
    QTest::mouseClick(cancelOf(dialog), Qt::LeftButton);
    EXPECT_TRUE(hiddenWhenSignalled);
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
}

} // namespace
} // namespace inputform
