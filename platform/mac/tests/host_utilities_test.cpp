/*
 * Tests host helpers on the simulated Mac under a temporary root: the certificate loader's bundle
 * export through a scripted `security` tool, the fixed folders `Paths` derives from the root
 * variable, the single power assertion `PowerConf` holds while networking, and the tables that
 * turn error numbers into log types. The certificate tests share one fixture whose root, `HOME`
 * and fake tool must exist before any loader runs. The power tests reset the simulated assertions
 * around each test and arm one-shot create or release failures to reach the error paths.
 */
#include "macsim/power_assertion.h"
#include "platform/mac/certificate_loader.h"
#include "platform/mac/paths.h"
#include "platform/mac/power_conf.h"
#include "platform/mac/utilities.h"
#include "testing/support/fake_tools.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

using vanetest::FakeTool;
using vanetest::readFile;
using vanetest::ScopedEnv;
using vanetest::TempDir;
using vanetest::writeFile;

namespace {

const char kPem[] = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"
                    "-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----\n";

// A sandbox with a scripted `security` tool that expects the export line.
class CertificateLoaderTest : public ::testing::Test {
protected:
    // The root variable points at the temporary folder and `HOME` at a fixed user, so every
    // keychain path in `exportArgs` is known. The data folder is made one level at a time because
    // `mkdir` does not create parents, and the loader writes its bundle into that folder.
    CertificateLoaderTest()
        : m_rootEnv("HALCYRA_ROOT", m_root.path()), m_homeEnv("HOME", "/Users/tester"),
          m_security(m_root.path(), "/usr/bin/security") {
        ::mkdir(m_root.file("Library").c_str(), 0755);
        ::mkdir(m_root.file("Library/Norvane").c_str(), 0755);
        ::mkdir(m_root.file("Library/Norvane/Halcyra").c_str(), 0755);
        ::mkdir(m_root.file("Library/Norvane/Halcyra/data").c_str(), 0755);
    }

    // The exact argument vector the fake tool answers; the two system keychains sit under the
    // sandbox root, while the login keychain follows `HOME` and gets no root prefix.
    std::vector<std::string> exportArgs() const {
        return {"find-certificate",
                "-a",
                "-p",
                m_root.path() + "/System/Library/Keychains/SystemRootCertificates.keychain",
                m_root.path() + "/Library/Keychains/System.keychain",
                "/Users/tester/Library/Keychains/login.keychain-db"};
    }

    std::string bundlePath() const {
        // Built the same way the loader's caller builds it, from the working space plus the
        // platform separator.
        return Paths::getInstance()->getWorkingSpacePath() + getSystemPathsSlash() + "certs.pem";
    }

    // Members are initialised in declaration order, so `m_root` must stay first: the environment
    // guards and the fake tool read its path in the constructor.
    TempDir m_root;
    ScopedEnv m_rootEnv;
    ScopedEnv m_homeEnv;
    FakeTool m_security;
};

} // namespace

TEST_F(CertificateLoaderTest, WritesTheBundleInPlaceOfTheOldOne) {
    m_security.on(exportArgs(), {kPem, "", 0});
    const std::string bundle = bundlePath();
    EXPECT_EQ(bundle, m_root.path() + "/Library/Norvane/Halcyra/data/certs.pem");
    // The old content is longer than `kPem`, so a write that did not truncate would leave a stale
    // tail and the equality below would fail.
    ASSERT_TRUE(writeFile(bundle, "stale content that is longer than the new bundle ........"
                                  "..........................................................."
                                  "...........................................................\n"));

    CertificateLoader loader(bundle);
    EXPECT_EQ(loader.syncNow(), 0);
    EXPECT_EQ(readFile(bundle), kPem);
    ASSERT_EQ(m_security.calls().size(), 1u);
    EXPECT_EQ(m_security.calls()[0], exportArgs());
}

TEST_F(CertificateLoaderTest, FailedExportReturnsItsStatusAndKeepsWhatItWrote) {
    // The scripted reply is output, error text and exit status: a cut-off certificate with status
    // 44.
    m_security.on(exportArgs(), {"-----BEGIN CERTIFICATE-----\nMII", "keychain locked\n", 44});
    CertificateLoader loader(bundlePath());
    EXPECT_EQ(loader.syncNow(), 44);
    EXPECT_EQ(readFile(bundlePath()), "-----BEGIN CERTIFICATE-----\nMII");
}

TEST_F(CertificateLoaderTest, OutputPathIsOneShellWord) {
    m_security.on(exportArgs(), {kPem, "", 0});
    // An apostrophe, spaces and `$(...)` would split or expand if the path reached a shell
    // unquoted; finding the bundle at this exact name shows it went through as one word.
    const std::string odd = m_root.file("it's a $(name).pem");
    CertificateLoader loader(odd);
    EXPECT_EQ(loader.syncNow(), 0);
    EXPECT_EQ(readFile(odd), kPem);
}

TEST(Paths, FixedFoldersUnderTheRoot) {
    TempDir root;
    ScopedEnv env("HALCYRA_ROOT", root.path());
    Paths *paths = Paths::getInstance();
    EXPECT_EQ(paths, Paths::getInstance());
    EXPECT_EQ(paths->getTmpPath(), root.path() + "/tmp/");
    EXPECT_EQ(paths->getWorkingSpacePath(), root.path() + "/Library/Norvane/Halcyra/data");
    EXPECT_EQ(paths->getAppFolderPath(),
              root.path() + "/Applications/Norvane Halcyra Agent.app/Contents/Resources");
    // The daemon folder is nested inside the agent bundle, not beside it.
    EXPECT_EQ(paths->getDaemonFolderPath(), root.path() +
                                                "/Applications/Norvane Halcyra Agent.app/Contents/"
                                                "Norvane Halcyra Daemon.app/Contents/Resources");
}

class PowerConfTest : public ::testing::Test {
protected:
    void SetUp() override { macsim::resetPowerAssertions(); }
    // Turning keep-awake off first releases any assertion a failed test left behind before the
    // simulator is reset.
    void TearDown() override {
        PowerConf::keepAwakeDuringNetowrking(false);
        macsim::resetPowerAssertions();
    }
};

TEST_F(PowerConfTest, HoldsOneAssertionAndLetsItGo) {
    // Off before anything was created asks nothing of the system.
    macsim::failPowerAssertionReleases(1);
    EXPECT_EQ(PowerConf::keepAwakeDuringNetowrking(false), 0);
    macsim::failPowerAssertionReleases(0);

    ASSERT_EQ(PowerConf::keepAwakeDuringNetowrking(true), 0);
    std::vector<macsim::PowerAssertion> held = macsim::activePowerAssertions();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].type, "NetworkClientActive");
    EXPECT_EQ(held[0].level, 255u);
    EXPECT_EQ(held[0].name, "com.norvane.halcyra-agent-daemon");

    // A second "on" replaces the assertion instead of leaking the first.
    ASSERT_EQ(PowerConf::keepAwakeDuringNetowrking(true), 0);
    held = macsim::activePowerAssertions();
    ASSERT_EQ(held.size(), 1u);

    EXPECT_EQ(PowerConf::keepAwakeDuringNetowrking(false), 0);
    EXPECT_TRUE(macsim::activePowerAssertions().empty());
    // The id was reset: a second "off" does not release anything again.
    macsim::failPowerAssertionReleases(1);
    EXPECT_EQ(PowerConf::keepAwakeDuringNetowrking(false), 0);
}

TEST_F(PowerConfTest, Failures) {
    // A failed create returns -1, holds nothing and keeps no id, so the following off has nothing
    // to release.
    macsim::failPowerAssertionCreates(1);
    EXPECT_EQ(PowerConf::keepAwakeDuringNetowrking(true), -1);
    EXPECT_TRUE(macsim::activePowerAssertions().empty());
    EXPECT_EQ(PowerConf::keepAwakeDuringNetowrking(false), 0);

    ASSERT_EQ(PowerConf::keepAwakeDuringNetowrking(true), 0);
    // A failed release returns -1 and leaves the assertion held, which means the id is kept and
    // the next off retries it.
    macsim::failPowerAssertionReleases(1);
    EXPECT_EQ(PowerConf::keepAwakeDuringNetowrking(false), -1);
    EXPECT_EQ(macsim::activePowerAssertions().size(), 1u);
    // The next call tries again.
    EXPECT_EQ(PowerConf::keepAwakeDuringNetowrking(false), 0);
    EXPECT_TRUE(macsim::activePowerAssertions().empty());
}

TEST(HostUtilities, ErrorNumbersToLogTypes) {
    struct Case {
        int error;
        int restoreType;
        int type;
    };
    // Numbers without a mapping (EIO and 0 here) fall to 6006 and 1000; ENOENT and EBUSY share
    // that restore type but get their own log types.
    const Case cases[] = {
        {EACCES, 6017, 7038}, {ENOSPC, 6020, 1000}, {ENOENT, 6006, 7040},
        {EBUSY, 6006, 7043},  {EIO, 6006, 1000},    {0, 6006, 1000},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(transferSystemErrorCodeToRestoreLogType(c.error), c.restoreType) << c.error;
        EXPECT_EQ(transferSystemErrorCodeToLogType(c.error), c.type) << c.error;
        EXPECT_EQ(isIOError(c.error), c.error == EIO) << c.error;
    }
    // The helper reads the current `errno`.
    errno = EROFS;
    EXPECT_EQ(getSystemErrorCode(), EROFS);
    EXPECT_TRUE(getExcludedFileFromSnapshot("/Volumes/Data").empty());
}
