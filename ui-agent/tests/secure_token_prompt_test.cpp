/*
 * Tests the secure-token prompt and the full-disk-access warning inside the input-form fixture.
 * UserVariable sets or removes USER for one scope and restores it afterwards, so the prompt's
 * default account can be checked against both the environment and the passwd entry of the current
 * user.
 */
#include "ui-agent/input-dialog/full_disk_access_warn_widget.h"
#include "ui-agent/input-dialog/secure_token_ask_widget.h"
#include "ui-agent/tests/input_form_fixture.h"

#include <QSignalSpy>

#include <cstdlib>
#include <optional>
#include <pwd.h>
#include <string>
#include <unistd.h>

namespace inputform {
namespace {

// USER as a test needs it; put back afterwards.
class UserVariable {
public:
    // The old value is saved before any change; a null value means USER is removed for the scope.
    explicit UserVariable(const char *value) {
        if (const char *old = std::getenv("USER")) {
            m_old = old;
        }
        if (value != nullptr) {
            setenv("USER", value, 1);
        } else {
            unsetenv("USER");
        }
    }
    // If USER was unset before, it is removed again rather than set to an empty string.
    ~UserVariable() {
        if (m_old) {
            setenv("USER", m_old->c_str(), 1);
        } else {
            unsetenv("USER");
        }
    }

private:
    std::optional<std::string> m_old;
};

using SecureTokenPromptTest = InputFormTest;

// With permission, the account is filled from USER, or from the current uid's passwd entry when
// USER is unset, and the field is disabled. Without permission, the account is empty and editable.
// internalValidate needs only a non-empty account.
TEST_F(SecureTokenPromptTest, TheLoginUsersAccountIsFilledInAndLocked) {
    const passwd *entry = getpwuid(getuid());
    ASSERT_NE(entry, nullptr);
    const struct {
        const char *name;
        bool hasPermission;
        const char *user; // nullptr: not set
        QString account;
        bool editable;
    } cases[] = {
        {"from USER", true, "alice", QStringLiteral("alice"), false},
        {"USER unset", true, nullptr, QString::fromLocal8Bit(entry->pw_name), false},
        {"another admin", false, "alice", QString(), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        UserVariable user(c.user);
        SecureTokenAskWidget prompt(c.hasPermission, nullptr);
        QLineEdit *account = field(&prompt, "account");
        EXPECT_EQ(prompt.getAccount(), c.account);
        EXPECT_EQ(account->isEnabled(), c.editable);
        EXPECT_EQ(field(&prompt, "password")->echoMode(), QLineEdit::Password);
        // The password is the daemon's to judge: only the account is needed.
        EXPECT_EQ(prompt.internalValidate(), !c.account.isEmpty());
    }
}

// validate marks both empty fields. A hand-emitted editingFinished then re-checks only that field.
// validate passes once the account is filled, yet leaves the empty password's mark in place.
TEST_F(SecureTokenPromptTest, EmptyFieldsAreMarkedOnOkAndOnLeavingThem) {
    UserVariable user("alice");
    SecureTokenAskWidget prompt(false, nullptr);
    prompt.show();
    QLineEdit *account = field(&prompt, "account");
    QLineEdit *password = field(&prompt, "password");

    EXPECT_FALSE(prompt.validate());
    EXPECT_TRUE(marked(account));
    EXPECT_TRUE(marked(password));

    QTest::keyClicks(account, QStringLiteral("root"));
    emit account->editingFinished();
    EXPECT_FALSE(marked(account));
    EXPECT_TRUE(marked(password));
    EXPECT_TRUE(prompt.validate()) << "an empty password may be sent";
    EXPECT_TRUE(marked(password));

    QTest::keyClicks(password, QStringLiteral("secret"));
    emit password->editingFinished();
    EXPECT_FALSE(marked(password));
    EXPECT_EQ(prompt.getPassword(), QStringLiteral("secret"));

    account->clear();
    emit account->editingFinished();
    EXPECT_TRUE(marked(account));
}

TEST_F(SecureTokenPromptTest, TheFullDiskAccessWarningAcceptsOkAtOnce) {
    auto *body = new FullDiskAccessWarnWidget(nullptr);
    UserInputDialog dialog(body, nullptr);
    // Connecting sigOkClicked to quit makes one OK click both emit the signal and close the
    // dialog.
    QObject::connect(&dialog, &UserInputDialog::sigOkClicked, &dialog, &UserInputDialog::quit);
    QSignalSpy ok(&dialog, &UserInputDialog::sigOkClicked);
    dialog.show();
    okOf(&dialog)->click();
    EXPECT_EQ(ok.count(), 1);
    EXPECT_FALSE(dialog.isVisible());
    QStringList texts;
    for (QLabel *l : body->findChildren<QLabel *>()) {
        texts << l->text();
    }
    // The warning holds exactly two labels, entries 200 and 204, in that order.
    EXPECT_EQ(texts, (QStringList{StrTable::LoadStr(200), StrTable::LoadStr(204)}));
}

} // namespace
} // namespace inputform
