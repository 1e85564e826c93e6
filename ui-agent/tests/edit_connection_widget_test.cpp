/*
 * Drives the connection editor inside the dialog that hosts it, and checks what the editor shows,
 * what it validates and what record it hands back. Each test builds a ConnectionInfo with
 * storedLink and passes it to EditorTest::open. open wraps the editor in a UserInputDialog, waits
 * for the window to become active, and looks up the address, user and password fields and the
 * proxy button through the InputFormTest helpers. The tests then type and click through QTest and
 * read back either widget state or the record from getConnectionInfo. The proxy test registers its
 * whenProxyDialogShown callback before clicking, because it reads the callback's effects as soon
 * as the click returns.
 */
#include "ui-agent/input-dialog/edit_connection_widget.h"
#include "ui-agent/tests/input_form_fixture.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace inputform {
namespace {

using vaneui::ConnectionInfo;

// A link as the daemon reports it: no password, a held proxy password.
ConnectionInfo storedLink(const char *user = "alice") {
    // The record carries both secrets and a held proxy password, so the tests can show that the
    // editor masks or drops each of them.
    ConnectionInfo info;
    info.address = QStringLiteral("nas.lan");
    info.port = 5510;
    info.username = QString::fromLatin1(user);
    // What a record might carry; the editor must show and send none of it.
    info.password = QStringLiteral("s3cret");
    info.otp = QStringLiteral("123456");
    info.proxy.use_proxy = true;
    info.proxy.active_auth = true;
    info.proxy.proxy_ip = QStringLiteral("proxy.lan");
    info.proxy.proxy_port = 3128;
    info.proxy.proxy_username = QStringLiteral("bob");
    // has_proxy_password is set while proxy_password stays empty: the record only says that a
    // password is held, without carrying it.
    info.proxy.has_proxy_password = true;
    return info;
}

// The editor in its dialog, as the application hosts it.
class EditorTest : public InputFormTest {
protected:
    // Called again for each case of a loop: reassigning the unique_ptr destroys the previous
    // dialog before the fields are looked up anew.
    void open(const ConnectionInfo &info) {
        editor = new EditConnectionWidget(info, nullptr);
        dialog = std::make_unique<UserInputDialog>(editor, nullptr);
        dialog->setWindowTitle(StrTable::LoadStr(240));
        dialog->setDescription(StrTable::LoadStr(74));
        dialog->setFixedSize(500, 250);
        dialog->show();
        QApplication::setActiveWindow(dialog.get());
        // An ASSERT inside a void helper returns only from open, not from the test, so the field
        // lookups below are skipped but the calling test goes on.
        ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
        address = field(editor, "address");
        user = field(editor, "username");
        password = field(editor, "password");
        // The static_cast relies on the control with this caption being a button.
        proxyButton = static_cast<QAbstractButton *>(byCaption(editor, 222));
    }

    std::unique_ptr<UserInputDialog> dialog;
    EditConnectionWidget *editor = nullptr;
    QLineEdit *address = nullptr;
    QLineEdit *user = nullptr;
    QLineEdit *password = nullptr;
    QAbstractButton *proxyButton = nullptr;
};

TEST_F(EditorTest, TheAccountIsLockedAndTabGoesAddressUserPasswordProxyButton) {
    open(storedLink());
    EXPECT_TRUE(address->isEnabled());
    EXPECT_EQ(address->text(), QStringLiteral("nas.lan"));
    EXPECT_FALSE(user->isEnabled());
    EXPECT_EQ(user->text(), QStringLiteral("alice"));
    EXPECT_FALSE(password->isEnabled());
    // The field shows a fixed mask of eight stars, not the stored password, and its echo mode
    // hides it anyway.
    EXPECT_EQ(password->text(), QStringLiteral("********")) << "the stored password is never shown";
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);

    // The focus chain still runs through the disabled user and password fields; the Tab check
    // below shows that keyboard focus skips them.
    EXPECT_EQ(address->nextInFocusChain(), user);
    EXPECT_EQ(user->nextInFocusChain(), password);
    EXPECT_EQ(password->nextInFocusChain(), proxyButton);
    // The user meets only the open controls.
    address->setFocus();
    QTest::keyClick(address, Qt::Key_Tab);
    EXPECT_TRUE(proxyButton->hasFocus());
}

// Each case gives the user name, whether the address is cleared, and whether OK is expected; an
// empty user name alone never blocks acceptance.
TEST_F(EditorTest, OnlyTheAddressIsValidatedSoALinkWithoutUserNameStaysEditable) {
    const struct {
        const char *user;
        bool clearAddress;
        bool accepted;
    } cases[] = {
        {"alice", false, true},
        {"", false, true},
        {"alice", true, false},
        {"", true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.user) + (c.clearAddress ? " without address" : ""));
        open(storedLink(c.user));
        // The spy is made after open, so it watches only this case's dialog.
        QSignalSpy ok(dialog.get(), &UserInputDialog::sigOkClicked);
        if (c.clearAddress) {
            address->selectAll();
            QTest::keyClick(address, Qt::Key_Backspace);
        }
        // Return in the address field takes the dialog's OK path, which either emits sigOkClicked
        // or marks the invalid field.
        QTest::keyClick(address, Qt::Key_Return);
        EXPECT_EQ(ok.count(), c.accepted ? 1 : 0);
        EXPECT_EQ(marked(address), !c.accepted);
        EXPECT_FALSE(marked(user)) << "a locked field is never marked";
        EXPECT_FALSE(marked(password));
    }
}

TEST_F(EditorTest, TheRecordKeepsStoredSecretsAndCarriesTheCertificateFlags) {
    open(storedLink());
    address->selectAll();
    // The text after the colon stays in the address, and the port below is still 5510, so a port
    // written into the address is not parsed out of it.
    QTest::keyClicks(address, QStringLiteral("nas2.lan:6000"));

    ConnectionInfo *record = editor->getConnectionInfo();
    EXPECT_EQ(record->address, QStringLiteral("nas2.lan:6000"));
    EXPECT_EQ(record->username, QStringLiteral("alice"));
    EXPECT_EQ(record->port, 5510);
    // The unchanged flags, not the values, tell the receiver to keep the stored secrets; both
    // secret fields go out empty.
    EXPECT_TRUE(record->password_unchanged);
    EXPECT_TRUE(record->password.isEmpty()) << "neither the mask nor the secret goes out";
    EXPECT_TRUE(record->otp.isEmpty());
    EXPECT_TRUE(record->proxy.use_proxy);
    EXPECT_EQ(record->proxy.proxy_username, QStringLiteral("bob"));
    EXPECT_TRUE(record->proxy.proxy_password_unchanged);
    EXPECT_TRUE(record->proxy.proxy_password.isEmpty());
    EXPECT_FALSE(record->ssl_allow_untrust);

    // The owner answers a certificate warning through the pointer.
    record->ssl_allow_untrust = true;
    record->renew_ssl_signature = true;
    // getConnectionInfo hands back the same record each time, so flags the owner sets on it are
    // still there on the next call.
    ConnectionInfo *again = editor->getConnectionInfo();
    EXPECT_EQ(again, record);
    EXPECT_TRUE(again->ssl_allow_untrust);
    EXPECT_TRUE(again->renew_ssl_signature);
}

// Cancel must leave the proxy as it was, even after edits made inside the dialog; OK takes the new
// server and keeps the held password.
TEST_F(EditorTest, TheProxyDialogReplacesTheProxyOnOkAndKeepsItOnCancel) {
    open(storedLink());
    bool titled = false;
    whenProxyDialogShown([&](UserInputDialog *d, ProxySettingWidget *form) {
        // The title and size are recorded in a flag and checked after the click returns.
        titled =
            d->windowTitle() == StrTable::LoadStr(228) && d->width() == 620 && d->height() == 410;
        enterManualProxy(form, "other.lan", "8080");
        clickCaption(form, 219); // authentication off
        QTest::mouseClick(cancelOf(d), Qt::LeftButton);
    });
    QTest::mouseClick(proxyButton, Qt::LeftButton);
    EXPECT_TRUE(titled);
    EXPECT_EQ(editor->getConnectionInfo()->proxy.proxy_ip, QStringLiteral("proxy.lan"));
    EXPECT_TRUE(editor->getConnectionInfo()->proxy.active_auth);

    // OK with the held password untouched keeps it; the new server is taken.
    whenProxyDialogShown([&](UserInputDialog *d, ProxySettingWidget *form) {
        // The proxy password field opens empty, because the held password is never sent to the
        // editor.
        EXPECT_TRUE(captioned(form, 220)->text().isEmpty());
        enterManualProxy(form, "other.lan", "8080");
        QTest::mouseClick(okOf(d), Qt::LeftButton);
    });
    QTest::mouseClick(proxyButton, Qt::LeftButton);
    const vaneui::ProxyInfo proxy = editor->getConnectionInfo()->proxy;
    EXPECT_EQ(proxy.proxy_ip, QStringLiteral("other.lan"));
    EXPECT_EQ(proxy.proxy_port, 8080);
    EXPECT_EQ(proxy.proxy_username, QStringLiteral("bob"));
    EXPECT_TRUE(proxy.proxy_password_unchanged);
    // Closing the proxy dialog with OK must not close the dialog hosting the editor.
    EXPECT_TRUE(dialog->isVisible()) << "the editor stays open";
}

} // namespace
} // namespace inputform
