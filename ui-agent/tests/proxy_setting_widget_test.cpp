/*
 * Drives ProxySettingWidget as a user would, through ProxyForm, which finds controls by their
 * string-table captions and uses real mouse clicks and key presses. Each test builds the form from
 * a stored ProxyInfo, acts on it, then reads enabled states and error marks as digit strings,
 * calls internalValidate or validate, and reads the result back with getProxyInfo. The mode radio
 * buttons and the authentication check box decide which fields are enabled and required. validate
 * marks the fields that fail, and each toggle clears the marks. Further cases cover port parsing,
 * splitting an account into domain and user, and a held password that the widget keeps without
 * showing it.
 */
#include "ui-agent/input-dialog/proxy_setting_widget.h"
#include "ui-agent/tests/input_form_fixture.h"

#include <QApplication>
#include <QTest>

#include <functional>
#include <memory>

namespace inputform {
namespace {

using vaneui::ProxyInfo;

// The proxy form as the user meets it: controls found by their captions.
struct ProxyForm {
    // Each line edit is reached through its caption's buddy, so fields are found only because the
    // widget links captions to them. The order in captionRows fixes fields[] as server, port,
    // user, password, which the accessors below rely on. The form is shown and made the active
    // window so that clicks and typed keys are delivered as they would be for a user.
    explicit ProxyForm(const ProxyInfo &stored)
        : widget(std::make_unique<ProxySettingWidget>(stored, nullptr)) {
        QWidget *w = widget.get();
        noProxy = static_cast<QAbstractButton *>(byCaption(w, 226));
        sysProxy = static_cast<QAbstractButton *>(byCaption(w, 227));
        manual = static_cast<QAbstractButton *>(byCaption(w, 225));
        auth = static_cast<QAbstractButton *>(byCaption(w, 219));
        const int captionRows[] = {223, 224, 221, 220};
        for (int i = 0; i < 4; ++i) {
            captions[i] = static_cast<QLabel *>(byCaption(w, captionRows[i]));
            fields[i] = static_cast<QLineEdit *>(captions[i]->buddy());
        }
        widget->show();
        QApplication::setActiveWindow(w);
    }

    QLineEdit *server() const { return fields[0]; }
    QLineEdit *port() const { return fields[1]; }
    QLineEdit *user() const { return fields[2]; }
    QLineEdit *password() const { return fields[3]; }

    // Server caption and field, port caption and field, check box, user
    // caption and field, password caption and field: "1" enabled.
    std::string enabled() const {
        // Against the order in the comment above, manual mode with authentication off reads
        // "111110000", and system mode with authentication on reads "000011111".
        const QWidget *nine[] = {captions[0], fields[0], captions[1], fields[1], auth,
                                 captions[2], fields[2], captions[3], fields[3]};
        std::string out;
        for (const QWidget *c : nine) {
            out += c->isEnabled() ? '1' : '0';
        }
        return out;
    }
    // Server, port, user name, password: "1" marked.
    std::string marks() const {
        // One character per field, in fields[] order; for example, "1100" means server and port
        // are marked, and the account fields are not.
        std::string out;
        for (const QLineEdit *f : fields) {
            out += marked(f) ? '1' : '0';
        }
        return out;
    }

    // Where the caption is, so a wide check box is hit too.
    static void click(QAbstractButton *b) {
        QTest::mouseClick(b, Qt::LeftButton, Qt::NoModifier, QPoint(6, b->height() / 2));
    }
    // QTest types ASCII only; other text goes in as a paste would.
    void type(QLineEdit *f, const char *text) const {
        // If a single character is at or above 0x80, the whole text goes through insert rather
        // than key clicks.
        const QString t = QString::fromUtf8(text);
        bool ascii = true;
        for (const QChar c : t) {
            ascii = ascii && c.unicode() < 0x80;
        }
        if (ascii) {
            QTest::keyClicks(f, t);
        } else {
            f->insert(t);
        }
    }

    // All pointers stay null until the constructor finds their controls; captions[i] and fields[i]
    // always belong to the same row.
    std::unique_ptr<ProxySettingWidget> widget;
    QAbstractButton *noProxy = nullptr;
    QAbstractButton *sysProxy = nullptr;
    QAbstractButton *manual = nullptr;
    QAbstractButton *auth = nullptr;
    QLabel *captions[4] = {};
    QLineEdit *fields[4] = {};
};

// Only the mode flags and the credentials are set; the server and port keep ProxyInfo's defaults,
// and use_proxy is what selects manual mode.
ProxyInfo stored(bool manual, bool sys, bool auth, const char *user = "",
                 const char *password = "") {
    ProxyInfo p;
    p.use_proxy = manual;
    p.use_sys_proxy = sys;
    p.active_auth = auth;
    p.proxy_username = QString::fromUtf8(user);
    p.proxy_password = QString::fromUtf8(password);
    return p;
}

ProxyInfo withServer(ProxyInfo p, const char *ip, int port) {
    p.proxy_ip = QString::fromUtf8(ip);
    p.proxy_port = port;
    return p;
}

// Sets only the flag; proxy_password is left as given, and the tests below pass it empty, as for a
// password held elsewhere.
ProxyInfo withHeldPassword(ProxyInfo p) {
    p.has_proxy_password = true;
    return p;
}

class ProxyFormTest : public InputFormTest {};

// The marks are read after validate, so they show what validate flagged: in "manual, no port" the
// server is typed and the port is empty, which is invalid and gives "0100". internalValidate is
// expected to give the same verdict as validate.
TEST_F(ProxyFormTest, ModeAuthenticationAndFieldsDecideEnabledControlsValidityAndMarks) {
    using Act = std::function<void(ProxyForm &)>;
    const Act none = [](ProxyForm &) {};
    const Act clickManual = [](ProxyForm &f) { ProxyForm::click(f.manual); };
    // Returns an act that first switches to manual; an empty string types nothing, which leaves
    // that field empty.
    const auto fillServer = [](const char *server, const char *port) {
        return [server, port](ProxyForm &f) {
            ProxyForm::click(f.manual);
            f.type(f.server(), server);
            f.type(f.port(), port);
        };
    };
    const struct {
        const char *name;
        ProxyInfo stored;
        Act act;
        const char *enabled;
        bool valid;
        const char *marks;
    } cases[] = {
        {"nothing set", ProxyInfo(), none, "000000000", true, "0000"},
        {"no proxy, stored authentication", stored(false, false, true, "bob", "pw"), none,
         "000000000", true, "0000"},
        {"manual, empty", ProxyInfo(), clickManual, "111110000", false, "1100"},
        {"manual, no port", ProxyInfo(), fillServer("proxy.lan", ""), "111110000", false, "0100"},
        {"manual, no server", ProxyInfo(), fillServer("", "3128"), "111110000", false, "1000"},
        {"manual, complete", ProxyInfo(), fillServer("proxy.lan", "3128"), "111110000", true,
         "0000"},
        {"manual, authentication without password", ProxyInfo(),
         [&](ProxyForm &f) {
             fillServer("proxy.lan", "3128")(f);
             ProxyForm::click(f.auth);
             f.type(f.user(), "bob");
         },
         "111111111", false, "0001"},
        {"manual, authentication without user", ProxyInfo(),
         [&](ProxyForm &f) {
             fillServer("proxy.lan", "3128")(f);
             ProxyForm::click(f.auth);
             f.type(f.password(), "pw");
         },
         "111111111", false, "0010"},
        {"manual, authentication unticked again", ProxyInfo(),
         [&](ProxyForm &f) {
             fillServer("proxy.lan", "3128")(f);
             ProxyForm::click(f.auth);
             // A second click unticks authentication again, so the user and password rows are
             // disabled and no longer required.
             ProxyForm::click(f.auth);
         },
         "111110000", true, "0000"},
        {"system, no authentication, empty fields", stored(false, true, false), none, "000010000",
         true, "0000"},
        {"system, authentication without password", stored(false, true, true, "bob"), none,
         "000011111", false, "0001"},
        {"system, authentication complete", stored(false, true, true, "bob", "pw"), none,
         "000011111", true, "0000"},
        {"system, then manual", stored(false, true, true, "bob", "pw"), clickManual, "111111111",
         false, "1100"},
        {"manual, then no proxy", withServer(stored(true, false, true, "bob"), "p", 1),
         [](ProxyForm &f) { ProxyForm::click(f.noProxy); }, "000000000", true, "0000"},
        {"held password, untouched",
         withHeldPassword(withServer(stored(true, false, true, "bob"), "proxy.lan", 3128)), none,
         "111111111", true, "0000"},
        {"held password, typed and erased",
         withHeldPassword(withServer(stored(true, false, true, "bob"), "proxy.lan", 3128)),
         [](ProxyForm &f) {
             f.type(f.password(), "x");
             // Once typed into and erased, the empty password no longer stands for the held one,
             // so it is marked as missing.
             QTest::keyClick(f.password(), Qt::Key_Backspace);
         },
         "111111111", false, "0001"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ProxyForm form(c.stored);
        c.act(form);
        EXPECT_EQ(form.enabled(), c.enabled);
        // validate is called after internalValidate, so the marks compared next come from this
        // call.
        EXPECT_EQ(form.widget->internalValidate(), c.valid);
        EXPECT_EQ(form.widget->validate(), c.valid);
        EXPECT_EQ(form.marks(), c.marks);
    }
}

// Only digit strings from 1 to 65535 are accepted, leading zeros included ("08080" gives 8080).
// Signs, spaces, letters, empty text, 0 and larger values are all refused. 4294967376 is 2^32 +
// 80, so a parse that wrapped at 32 bits would yield 80.
TEST_F(ProxyFormTest, TheManualPortMustBeANumberFrom1To65535) {
    const struct {
        const char *text;
        int port; // 0: refused
    } cases[] = {{"3128", 3128}, {"1", 1},     {"65535", 65535}, {"08080", 8080},  {"0", 0},
                 {"65536", 0},   {"99999", 0}, {"8o80", 0},      {"-1", 0},        {"+80", 0},
                 {" 80", 0},     {"80 ", 0},   {"", 0},          {"4294967376", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ProxyForm form(ProxyInfo{});
        ProxyForm::click(form.manual);
        form.type(form.server(), "proxy.lan");
        form.type(form.port(), c.text);
        EXPECT_EQ(form.widget->validate(), c.port != 0);
        EXPECT_EQ(marked(form.port()), c.port == 0);
        EXPECT_FALSE(marked(form.server()));
        // A refused text is read back as port 0, not as a clamped or partial number.
        EXPECT_EQ(form.widget->getProxyInfo().proxy_port, c.port) << "never a made-up port";
    }
}

// A stored system proxy with authentication and empty credentials fails on user and password
// ("0011"). Each mode or check-box change then clears every mark before the next validate sets new
// ones: four marks in manual mode, two once authentication is off, and none with no proxy.
TEST_F(ProxyFormTest, EveryToggleClearsTheMarks) {
    ProxyForm form(stored(false, true, true));
    EXPECT_FALSE(form.widget->validate());
    EXPECT_EQ(form.marks(), "0011");
    ProxyForm::click(form.manual);
    EXPECT_EQ(form.marks(), "0000") << "mode changed";
    EXPECT_FALSE(form.widget->validate());
    EXPECT_EQ(form.marks(), "1111");
    ProxyForm::click(form.auth);
    EXPECT_EQ(form.marks(), "0000") << "authentication unticked";
    EXPECT_FALSE(form.widget->validate());
    EXPECT_EQ(form.marks(), "1100");
    ProxyForm::click(form.noProxy);
    EXPECT_EQ(form.marks(), "0000") << "no proxy";
    EXPECT_TRUE(form.widget->validate());
}

// The account splits at the last '/' if there is one, else at the last '\\'. "a/b\\c" therefore
// gives domain "a" and user "b\\c", while "x\\y\\z" gives "x\\y" and "z". The expected texts show
// the parts rejoined with a backslash unless that would split differently, as "a/b/c" shows; with
// no user, the account shows empty.
TEST_F(ProxyFormTest, AccountsSplitAtTheLastSlashElseBackslashAndReadBackTheSame) {
    const struct {
        const char *typed;
        const char *domain;
        const char *user;
        const char *shown; // when the stored parts are shown again
    } cases[] = {
        {"dom\\user", "dom", "user", "dom\\user"},
        {"a/b\\c", "a", "b\\c", "a/b\\c"},
        {"a/b/c", "a/b", "c", "a/b/c"},
        {"x\\y\\z", "x\\y", "z", "x\\y\\z"},
        {"plain", "", "plain", "plain"},
        {"dom\\", "dom", "", ""},
        {"p\xC3\xA9ter/\xC3\xBC", "p\xC3\xA9ter", "\xC3\xBC", "p\xC3\xA9ter\\\xC3\xBC"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed);
        ProxyForm form(withServer(stored(true, false, false), "proxy.lan", 3128));
        ProxyForm::click(form.auth);
        form.type(form.user(), c.typed);
        const ProxyInfo read = form.widget->getProxyInfo();
        EXPECT_EQ(read.proxy_domain, QString::fromUtf8(c.domain));
        EXPECT_EQ(read.proxy_username, QString::fromUtf8(c.user));

        // Opening the dialog again and pressing OK must not change the account.
        ProxyForm again(read);
        EXPECT_EQ(again.user()->text(), QString::fromUtf8(c.shown));
        // With an empty user name, the account is shown empty, so the round trip is checked only
        // when a user name exists.
        if (!read.proxy_username.isEmpty()) {
            EXPECT_EQ(again.widget->getProxyInfo().proxy_domain, read.proxy_domain);
            EXPECT_EQ(again.widget->getProxyInfo().proxy_username, read.proxy_username);
        }
    }
}

TEST_F(ProxyFormTest, FillingShowsTheStoredSettings) {
    ProxyInfo info = withServer(stored(true, false, true, "user", "pw"), "192.0.2.5", 8080);
    info.proxy_domain = QStringLiteral("dom");
    ProxyForm form(info);
    EXPECT_TRUE(form.manual->isChecked());
    EXPECT_TRUE(form.auth->isChecked());
    EXPECT_EQ(form.server()->text(), QStringLiteral("192.0.2.5"));
    EXPECT_EQ(form.port()->text(), QStringLiteral("8080"));
    EXPECT_EQ(form.user()->text(), QStringLiteral("dom\\user"));
    EXPECT_EQ(form.password()->text(), QStringLiteral("pw"));
    EXPECT_EQ(form.password()->echoMode(), QLineEdit::Password);

    // Port 0 shows as an empty field, and a password with no user name is dropped from the form.
    ProxyInfo bare = withServer(stored(true, false, false, "", "orphan"), "p", 0);
    ProxyForm other(bare);
    EXPECT_EQ(other.port()->text(), QString()) << "port 0 shows as empty";
    EXPECT_EQ(other.password()->text(), QString()) << "no password without a user name";
}

// Choosing no proxy clears both mode flags but keeps every typed value, including active_auth and
// the split account; without a held password, proxy_password_unchanged is false.
TEST_F(ProxyFormTest, NoProxyStillReturnsWhatWasTypedWithBothModeFlagsOff) {
    ProxyForm form(ProxyInfo{});
    ProxyForm::click(form.manual);
    form.type(form.server(), "proxy.lan");
    form.type(form.port(), "3128");
    ProxyForm::click(form.auth);
    form.type(form.user(), "CORP\\bob");
    form.type(form.password(), "pw");
    ProxyForm::click(form.noProxy);

    const ProxyInfo read = form.widget->getProxyInfo();
    EXPECT_FALSE(read.use_proxy);
    EXPECT_FALSE(read.use_sys_proxy);
    EXPECT_TRUE(read.active_auth);
    EXPECT_EQ(read.proxy_ip, QStringLiteral("proxy.lan"));
    EXPECT_EQ(read.proxy_port, 3128);
    EXPECT_EQ(read.proxy_domain, QStringLiteral("CORP"));
    EXPECT_EQ(read.proxy_username, QStringLiteral("bob"));
    EXPECT_EQ(read.proxy_password, QStringLiteral("pw"));
    EXPECT_TRUE(read.proxy_host.isEmpty());
    EXPECT_FALSE(read.proxy_password_unchanged);
}

// A stored system proxy checks its radio button but keeps it hidden, so once the user picks
// another mode it cannot be chosen again.
TEST_F(ProxyFormTest, AStoredSystemProxyCannotBeSelectedAgainOnceLeft) {
    ProxyForm form(stored(false, true, false));
    EXPECT_TRUE(form.sysProxy->isChecked());
    EXPECT_FALSE(form.sysProxy->isVisible());
    EXPECT_FALSE(form.noProxy->isChecked());
    EXPECT_FALSE(form.manual->isChecked());
    EXPECT_TRUE(form.widget->getProxyInfo().use_sys_proxy);

    ProxyForm::click(form.noProxy);
    EXPECT_FALSE(form.sysProxy->isChecked());
    ProxyForm::click(form.manual);
    const ProxyInfo read = form.widget->getProxyInfo();
    EXPECT_TRUE(read.use_proxy);
    EXPECT_FALSE(read.use_sys_proxy);
}

// A held password is never put in the field, and getProxyInfo reports it as unchanged with an
// empty password until the user types one. has_proxy_password keeps its stored value either way.
// Without a held password, an empty password fails validation while authentication is on.
TEST_F(ProxyFormTest, AHeldPasswordIsKeptUntilAnotherIsTyped) {
    ProxyInfo info = withHeldPassword(withServer(stored(true, false, true, "bob"), "p.lan", 3128));
    ProxyForm form(info);
    EXPECT_TRUE(form.password()->text().isEmpty()) << "never shown";
    ProxyInfo read = form.widget->getProxyInfo();
    EXPECT_TRUE(read.has_proxy_password);
    EXPECT_TRUE(read.proxy_password_unchanged);
    EXPECT_TRUE(read.proxy_password.isEmpty());

    form.type(form.password(), "new");
    read = form.widget->getProxyInfo();
    EXPECT_FALSE(read.proxy_password_unchanged);
    EXPECT_EQ(read.proxy_password, QStringLiteral("new"));
    EXPECT_TRUE(read.has_proxy_password) << "what the daemon holds has not changed yet";

    ProxyForm plain(withServer(stored(true, false, true, "bob"), "p.lan", 3128));
    EXPECT_FALSE(plain.widget->getProxyInfo().proxy_password_unchanged);
    EXPECT_FALSE(plain.widget->validate()) << "without a held password an empty one is missing";
}

} // namespace
} // namespace inputform
