/*
 * Drives the wizard's connection page with key presses and mouse clicks. The tests cover which
 * typed fields enable Connect, what the record from getConnectionInfo holds, how setConnectionInfo
 * and clearConnectionInfo replace it, and how the proxy dialog changes the proxy part only on OK.
 * Each test calls open first, which builds a new page from a record, shows it and looks up the
 * three text fields and the proxy button. The page reports Connect's state only through
 * sigChangeConnectButtonState, which the tests read with a QSignalSpy.
 */
#include "ui-agent/tests/input_form_fixture.h"
#include "ui-agent/wizard/connection_widget.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace inputform {
namespace {

using vaneui::ConnectionInfo;

class ConnectionPageTest : public InputFormTest {
protected:
    void open(const ConnectionInfo &info = ConnectionInfo()) {
        // Assigning a new page destroys the previous one, so each case of a looped test starts
        // with empty fields.
        page = std::make_unique<ConnectionWidget>(info, nullptr);
        page->show();
        QApplication::setActiveWindow(page.get());
        address = field(page.get(), "address");
        user = field(page.get(), "username");
        password = field(page.get(), "password");
        proxyButton = static_cast<QAbstractButton *>(byCaption(page.get(), 222));
    }

    std::unique_ptr<ConnectionWidget> page;
    QLineEdit *address = nullptr;
    QLineEdit *user = nullptr;
    QLineEdit *password = nullptr;
    QAbstractButton *proxyButton = nullptr;
};

TEST_F(ConnectionPageTest, ConnectNeedsAnAddressAndAUserNameButNoPassword) {
    enum Field { Address, User, Password };
    // The blanks case shows that whitespace alone counts as filled, and the password cases show
    // that Connect never waits on a password.
    const struct {
        const char *name;
        std::vector<std::pair<Field, const char *>> typed; // "" empties the field
        bool enabled;
    } cases[] = {
        {"user name first", {{User, "alice"}}, false},
        {"then the address", {{User, "alice"}, {Address, "nas.lan"}}, true},
        {"blanks count", {{Address, "   "}, {User, " "}}, true},
        {"password alone", {{Password, "pw"}}, false},
        {"empty password", {{Address, "nas.lan"}, {User, "alice"}, {Password, ""}}, true},
        {"address emptied", {{Address, "nas.lan"}, {User, "alice"}, {Address, ""}}, false},
        {"user name emptied", {{Address, "nas.lan"}, {User, "alice"}, {User, ""}}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        open();
        // The spy is made after open, so it sees only the signals that the typed steps cause.
        QSignalSpy state(page.get(), &ConnectionWidget::sigChangeConnectButtonState);
        for (const auto &step : c.typed) {
            QLineEdit *f = step.first == Address ? address : step.first == User ? user : password;
            // An empty text cannot be typed, so the field is emptied by selecting everything and
            // deleting it.
            if (*step.second == '\0') {
                f->selectAll();
                QTest::keyClick(f, Qt::Key_Backspace);
            } else {
                QTest::keyClicks(f, QString::fromLatin1(step.second));
            }
        }
        // If no signal was emitted at all, Connect counts as disabled; otherwise the latest
        // emission gives the state.
        bool last = false;
        if (!state.isEmpty()) {
            last = state.last().at(0).toBool();
        }
        EXPECT_EQ(last, c.enabled);
    }
}

TEST_F(ConnectionPageTest, TheRecordHoldsTheTextAsTypedAndAlwaysTheServerPort) {
    open();
    // Spaces and a port suffix are typed to show that they reach the record untouched, while the
    // port stays 5510.
    QTest::keyClicks(address, QStringLiteral(" nas.lan:6000 "));
    QTest::keyClicks(user, QStringLiteral("alice"));
    QTest::keyClicks(password, QStringLiteral("pw"));
    // The page hands out a pointer to a record it keeps. Values set through that pointer survive
    // the next call, which updates username from its field but keeps otp and ssl_allow_untrust.
    ConnectionInfo *record = page->getConnectionInfo();
    EXPECT_EQ(record->address, QStringLiteral(" nas.lan:6000 ")) << "no trimming, no port parsing";
    EXPECT_EQ(record->port, 5510);
    EXPECT_EQ(record->username, QStringLiteral("alice"));
    EXPECT_EQ(record->password, QStringLiteral("pw"));
    EXPECT_FALSE(record->password_unchanged);

    record->otp = QStringLiteral("123456");
    record->ssl_allow_untrust = true;
    QTest::keyClicks(user, QStringLiteral("2"));
    ConnectionInfo *again = page->getConnectionInfo();
    EXPECT_EQ(again, record) << "the same record every time";
    EXPECT_EQ(again->username, QStringLiteral("alice2"));
    EXPECT_EQ(again->otp, QStringLiteral("123456")) << "carried over between attempts";
    EXPECT_TRUE(again->ssl_allow_untrust);
}

TEST_F(ConnectionPageTest, RefillingEmptiesThePasswordAndTakesCodeFlagsAndProxy) {
    ConnectionInfo first;
    first.address = QStringLiteral("nas.lan");
    first.username = QStringLiteral("alice");
    first.password = QStringLiteral("pw");
    open(first);
    EXPECT_EQ(password->text(), QStringLiteral("pw")) << "the constructor fills the password";
    EXPECT_FALSE(page->getConnectionInfo()->ssl_allow_untrust) << "the held record starts empty";

    ConnectionInfo next = first;
    next.address = QStringLiteral("nas2.lan");
    next.otp = QStringLiteral("654321");
    next.renew_ssl_signature = true;
    next.ssl_allow_untrust = true;
    next.proxy.use_proxy = true;
    next.proxy.proxy_ip = QStringLiteral("proxy.lan");
    next.proxy.proxy_port = 3128;
    // Unlike the constructor, setConnectionInfo leaves the password field empty. It still takes
    // the address, the code, both SSL flags and the proxy part into the held record.
    page->setConnectionInfo(next);
    EXPECT_TRUE(password->text().isEmpty()) << "must be typed again";
    const ConnectionInfo *record = page->getConnectionInfo();
    EXPECT_EQ(record->address, QStringLiteral("nas2.lan"));
    EXPECT_EQ(record->otp, QStringLiteral("654321"));
    EXPECT_TRUE(record->renew_ssl_signature);
    EXPECT_TRUE(record->ssl_allow_untrust);
    EXPECT_EQ(record->proxy.proxy_ip, QStringLiteral("proxy.lan"));

    QSignalSpy state(page.get(), &ConnectionWidget::sigChangeConnectButtonState);
    // Clearing empties the held record, proxy part included, and reports Connect as disabled.
    page->clearConnectionInfo();
    ASSERT_FALSE(state.isEmpty());
    EXPECT_FALSE(state.last().at(0).toBool());
    record = page->getConnectionInfo();
    EXPECT_TRUE(record->address.isEmpty());
    EXPECT_TRUE(record->otp.isEmpty());
    EXPECT_FALSE(record->ssl_allow_untrust);
    EXPECT_FALSE(record->proxy.use_proxy);
    EXPECT_TRUE(record->proxy.proxy_ip.isEmpty());
}

TEST_F(ConnectionPageTest, ChangingTheAddressClearsItsMark) {
    open();
    // A field flagged through the error property loses its mark on the first typed character.
    address->setProperty("error", true);
    QTest::keyClicks(address, QStringLiteral("n"));
    EXPECT_FALSE(marked(address));
}

TEST_F(ConnectionPageTest, CancellingTheProxyDialogKeepsTheOldProxyPart) {
    ConnectionInfo info;
    info.proxy.use_proxy = true;
    info.proxy.proxy_ip = QStringLiteral("proxy.lan");
    info.proxy.proxy_port = 3128;
    open(info);

    // The callback runs on the dialog opened by the next proxy-button click. That click returns
    // only once the dialog has closed, so the proxy part is read after it.
    whenProxyDialogShown([](UserInputDialog *d, ProxySettingWidget *form) {
        enterManualProxy(form, "other.lan", "8080");
        clickCaption(form, 226);
        // Escape in a field closes the whole dialog as a cancel, even after the form's manual
        // entries were made.
        QTest::keyClick(captioned(form, 223), Qt::Key_Escape);
        EXPECT_FALSE(d->isVisible());
    });
    QTest::mouseClick(proxyButton, Qt::LeftButton);
    vaneui::ProxyInfo proxy = page->getConnectionInfo()->proxy;
    EXPECT_TRUE(proxy.use_proxy);
    EXPECT_EQ(proxy.proxy_ip, QStringLiteral("proxy.lan"));
    EXPECT_EQ(proxy.proxy_port, 3128);

    // A refused OK leaves the dialog open for correction; Cancel then keeps.
    whenProxyDialogShown([](UserInputDialog *d, ProxySettingWidget *form) {
        // Port 0 is refused: OK leaves the dialog open and marks a field instead of storing
        // anything.
        enterManualProxy(form, "other.lan", "0");
        QTest::mouseClick(okOf(d), Qt::LeftButton);
        EXPECT_TRUE(d->isVisible());
        EXPECT_TRUE(marked(captioned(form, 224)));
        QTest::mouseClick(cancelOf(d), Qt::LeftButton);
    });
    QTest::mouseClick(proxyButton, Qt::LeftButton);
    EXPECT_EQ(page->getConnectionInfo()->proxy.proxy_port, 3128);

    whenProxyDialogShown([](UserInputDialog *d, ProxySettingWidget *form) {
        enterManualProxy(form, "other.lan", "8080");
        // Only an accepted OK replaces the proxy part, with the port taken from the typed text.
        QTest::mouseClick(okOf(d), Qt::LeftButton);
    });
    QTest::mouseClick(proxyButton, Qt::LeftButton);
    proxy = page->getConnectionInfo()->proxy;
    EXPECT_EQ(proxy.proxy_ip, QStringLiteral("other.lan"));
    EXPECT_EQ(proxy.proxy_port, 8080);
}

} // namespace
} // namespace inputform
