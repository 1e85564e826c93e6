/*
 * Tests how the link settings are written to and read back from the INFO file in a fresh temporary
 * folder, through writeConnectionInfo and readConnectionInfo. Each test either writes a
 * ConnectionInfo record or raw text, then compares the file's exact text or the fields read back.
 * The tests fix the layout of the CONNECTION and PROXY sections and the doubling of backslashes in
 * accounts. They also check that no password, code or proxy host reaches the file, that a missing
 * proxy port falls back to a default, and that empty, absent or incomplete files leave the record
 * as it was. The fixture's helpers all name the same INFO path, so later writes in a test replace
 * earlier ones.
 */
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"
#include "ui-agent/common/link_settings_file.h"
#include "widgets/ui_path_manager.h"

#include <gtest/gtest.h>

#include <QString>

#include <string>

namespace {

using vaneui::ConnectionInfo;

class LinkSettingsFileTest : public ::testing::Test {
protected:
    // The code under test takes a QString path, while the helpers read and write the same file
    // through std::string.
    QString path() const { return QString::fromStdString(m_dir.file("INFO")); }
    std::string content() const { return vanetest::readFile(m_dir.file("INFO")); }
    void writeRaw(const std::string &text) const { vanetest::writeFile(m_dir.file("INFO"), text); }

    // A record holding every secret the link can carry.
    static ConnectionInfo recordWithSecrets() {
        // Each secret has its own text ("secret" inside both passwords, "123456", "proxy-host"),
        // so NoPasswordIsEverWritten can search the file for each of them.
        ConnectionInfo info;
        info.address = QStringLiteral("nas.example");
        info.port = 5510;
        info.username = QStringLiteral("CORP\\alice");
        info.password = QStringLiteral("server-secret");
        info.otp = QStringLiteral("123456");
        info.proxy.use_proxy = true;
        info.proxy.proxy_ip = QStringLiteral("10.0.0.9");
        info.proxy.proxy_port = 3128;
        info.proxy.proxy_username = QStringLiteral("bob");
        info.proxy.proxy_domain = QStringLiteral("DOM");
        info.proxy.proxy_password = QStringLiteral("proxy-secret");
        info.proxy.proxy_host = QStringLiteral("proxy-host");
        return info;
    }

    // A new temporary folder for each test, so INFO does not exist until a test writes it.
    vanetest::TempDir m_dir;
};

TEST_F(LinkSettingsFileTest, DomainAccountWithoutProxyWritesTheEightLinesAndReadsBack) {
    ConnectionInfo info;
    info.address = QStringLiteral("nas.example");
    info.username = QStringLiteral("CORP\\alice");
    info.password = QStringLiteral("secret");
    info.proxy.proxy_ip = QStringLiteral("10.0.0.9"); // present but not in use
    info.proxy.proxy_port = 3128;
    info.proxy.proxy_username = QStringLiteral("bob");
    // With use_proxy false the PROXY section is still written, but with an empty address, port 0
    // and an empty account. The one backslash of CORP\alice appears twice in the file.
    writeConnectionInfo(info, path());
    EXPECT_EQ(content(), "[CONNECTION]\n"
                         "ADDRESS=nas.example\n"
                         "ACCOUNT=CORP\\\\alice\n"
                         "[PROXY]\n"
                         "ADDRESS=\n"
                         "PORT=0\n"
                         "ACCOUNT=\n"
                         "PASSWORD=\n");

    // The empty proxy lines read back as no proxy and no address, and the password stays empty
    // because it was never stored.
    ConnectionInfo back;
    readConnectionInfo(back, path());
    EXPECT_EQ(back.address, QStringLiteral("nas.example"));
    EXPECT_EQ(back.username, QStringLiteral("CORP\\alice"));
    EXPECT_FALSE(back.proxy.use_proxy);
    EXPECT_TRUE(back.proxy.proxy_ip.isEmpty());
    EXPECT_TRUE(back.password.isEmpty());
}

TEST_F(LinkSettingsFileTest, ProxyAccountWithDomainReadsBackAsUserAndDomain) {
    writeConnectionInfo(recordWithSecrets(), path());
    // The proxy account is written as domain, backslash, user, so DOM and bob become DOM\bob, with
    // the backslash doubled just as in the server account.
    EXPECT_EQ(content(), "[CONNECTION]\n"
                         "ADDRESS=nas.example\n"
                         "ACCOUNT=CORP\\\\alice\n"
                         "[PROXY]\n"
                         "ADDRESS=10.0.0.9\n"
                         "PORT=3128\n"
                         "ACCOUNT=DOM\\\\bob\n"
                         "PASSWORD=\n");
    // Reading splits the proxy ACCOUNT at the backslash into proxy_domain and proxy_username, and
    // sets active_auth.
    ConnectionInfo back;
    readConnectionInfo(back, path());
    EXPECT_TRUE(back.proxy.use_proxy);
    EXPECT_EQ(back.proxy.proxy_ip, QStringLiteral("10.0.0.9"));
    EXPECT_EQ(back.proxy.proxy_port, 3128);
    EXPECT_TRUE(back.proxy.active_auth);
    EXPECT_EQ(back.proxy.proxy_username, QStringLiteral("bob"));
    EXPECT_EQ(back.proxy.proxy_domain, QStringLiteral("DOM"));
    EXPECT_TRUE(back.proxy.proxy_password.isEmpty());
    EXPECT_EQ(back.port, 0) << "the server port is not kept";
    EXPECT_TRUE(back.otp.isEmpty());
}

TEST_F(LinkSettingsFileTest, NoPasswordIsEverWritten) {
    ConnectionInfo noProxy = recordWithSecrets();
    noProxy.proxy.use_proxy = false;
    ConnectionInfo plainAccount = recordWithSecrets();
    plainAccount.username = QStringLiteral("alice");
    plainAccount.proxy.proxy_domain.clear();
    // Three variants: the full record, the same record with the proxy off, and an account without
    // a domain whose proxy domain is cleared. Each write replaces the file.
    for (const ConnectionInfo &info : {recordWithSecrets(), noProxy, plainAccount}) {
        writeConnectionInfo(info, path());
        const std::string text = content();
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
        EXPECT_EQ(text.find("123456"), std::string::npos) << text;
        EXPECT_EQ(text.find("proxy-host"), std::string::npos) << text;
        // The PASSWORD key is kept, but always with an empty value.
        EXPECT_NE(text.find("\nPASSWORD=\n"), std::string::npos);
    }
    EXPECT_NE(content().find("ACCOUNT=alice\n"), std::string::npos) << "no backslash, unchanged";
}

// No PORT line gives 8080, a PORT that does not parse as a number gives 0, and digits are taken as
// they are.
TEST_F(LinkSettingsFileTest, MissingPortMeansTheUsualProxyPort) {
    const struct {
        const char *proxyLines;
        int port;
    } cases[] = {{"ADDRESS=10.1.1.1\n", 8080},
                 {"ADDRESS=10.1.1.1\nPORT=abc\n", 0},
                 {"ADDRESS=10.1.1.1\nPORT=81\n", 81}};
    for (const auto &c : cases) {
        // Every case has complete CONNECTION keys and a PROXY address, so only the port handling
        // differs between them.
        writeRaw(std::string("[CONNECTION]\nADDRESS=a\nACCOUNT=u\n[PROXY]\n") + c.proxyLines);
        ConnectionInfo info;
        readConnectionInfo(info, path());
        EXPECT_TRUE(info.proxy.use_proxy);
        EXPECT_EQ(info.proxy.proxy_port, c.port) << c.proxyLines;
        EXPECT_FALSE(info.proxy.active_auth) << "no proxy account";
    }
}

TEST_F(LinkSettingsFileTest, EmptyMissingOrIncompleteFilesChangeNothing) {
    ConnectionInfo empty;
    writeRaw("stale");
    // Writing an empty record leaves an empty file: the earlier "stale" text is gone, and no
    // sections are written.
    writeConnectionInfo(empty, path());
    EXPECT_EQ(content(), "");

    ConnectionInfo kept;
    kept.address = QStringLiteral("kept");
    // Neither an empty file nor one without the ACCOUNT key and the PROXY section changes the
    // record.
    for (const std::string &text : {std::string(), std::string("[CONNECTION]\nADDRESS=x\n")}) {
        writeRaw(text);
        readConnectionInfo(kept, path());
        EXPECT_EQ(kept.address, QStringLiteral("kept"));
    }
    readConnectionInfo(kept, QString::fromStdString(m_dir.file("absent")));
    EXPECT_EQ(kept.address, QStringLiteral("kept"));

    // This file has both CONNECTION keys but no PROXY section, and it is still read, so the stored
    // address is replaced by the empty value.
    writeRaw("[CONNECTION]\nADDRESS=\nACCOUNT=\n");
    readConnectionInfo(kept, path());
    EXPECT_EQ(kept.address, QString()) << "empty values count as present";
}

TEST_F(LinkSettingsFileTest, AnUnwritableFolderIsOnlyLogged) {
    std::string log;
    {
        // The capture collects log output under the given setting until the end of this block,
        // which is why the text is copied out before the block closes.
        vanetest::LogCapture capture("client_manager_debug=6\n");
        // The "missing" folder does not exist, so the file cannot be opened. The call still
        // returns normally, and the only trace is the log line.
        writeConnectionInfo(recordWithSecrets(),
                            QString::fromStdString(m_dir.file("missing/INFO")));
        log = capture.text();
    }
    EXPECT_NE(log.find("failed to open info file '" + m_dir.file("missing/INFO") + "'"),
              std::string::npos)
        << log;
}

TEST_F(LinkSettingsFileTest, TheFileLivesInTheRegisteredAppDataFolder) {
    // Registering appdata_path as the temporary folder makes linkSettingsFilePath() resolve to the
    // same INFO file that path() names.
    UIPathManager::getInstance().setPath(QStringLiteral("appdata_path"),
                                         QString::fromStdString(m_dir.path()));
    EXPECT_EQ(linkSettingsFilePath(), path());
}

} // namespace
