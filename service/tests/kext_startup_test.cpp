#include "service/kext_startup.h"

#include "macsim/clock.h"
#include "testing/support/fake_tools.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vanetest::FakeTool;
using vanetest::ScopedEnv;
using vanetest::TempDir;

const char kProduct[] = "/Library/Norvane/Halcyra";
const char kApp[] = "/Applications/Norvane Halcyra Agent.app/Contents/HalcyraKextV2.kext";
// Lines in the fake kextstat's listing that name the first- and second-generation bundle
// identifiers.
const char kV1Loaded[] = "  170 0 0xff 0x9 0x9 com.norvane.halcyrakext (1.2) 12 <5 3>\n";
const char kV2Loaded[] = "  171 0 0xff 0x9 0x9 com.norvane.halcyrakext-v2 (1.7) 12 <5 3>\n";

std::string plist(const std::string &version) {
    // A minimal Info.plist that carries only the identifier and CFBundleVersion; the "x" case puts
    // a version here that is not numeric.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>com.norvane.halcyrakext-v2</string>"
           "<key>CFBundleVersion</key><string>" +
           version + "</string></dict></plist>\n";
}

// A bundle as the kernel loads it: its property list and its program.
void makeBundle(const std::string &path, const std::string &version) {
    fs::create_directories(path + "/Contents/MacOS");
    ASSERT_TRUE(vanetest::writeFile(path + "/Contents/Info.plist", plist(version)));
    // The program's text holds the version, so reading the installed copy later shows which bundle
    // won.
    ASSERT_TRUE(vanetest::writeFile(path + "/Contents/MacOS/HalcyraKextV2", "program " + version));
}

TEST(KextStartupTest, TheInstalledBundleIsLoadedAndReplacedOnlyByANewerOne) {
    struct Case {
        const char *name;
        bool v1;                // a first-generation bundle in the product folder
        const char *installed;  // version of the installed bundle, "" none
        const char *shipped;    // version of the application's bundle, "" none
        const char *loaded;     // bundle handed to kextload, "" none
        const char *afterwards; // version installed afterwards, "" none
        const char *logged;
    };
    // The versions are meant to compare by component: "1.10" is kept over "1.9" although it sorts
    // first as a string, and "1.4.9" counts as older than "1.5". An empty logged string matches
    // any log, because find("") returns 0.
    const Case cases[] = {
        {"first generation wins", true, "", "1.5", "/NVQBackupKext.kext", "",
         "kext v1 exist, tried load!"},
        {"installed from the application", false, "", "1.5", "/HalcyraKextV2.kext", "1.5",
         "try load kext v2!"},
        {"nothing to install", false, "", "", "", "", "copyFile failed"},
        {"an older copy is replaced", false, "1.4.9", "1.5", "/HalcyraKextV2.kext", "1.5",
         "replace kext v2 1.4.9 with 1.5 from the application"},
        {"an equal copy stays", false, "1.5", "1.5", "/HalcyraKextV2.kext", "1.5", ""},
        {"a newer copy stays", false, "1.10", "1.9", "/HalcyraKextV2.kext", "1.10", ""},
        {"an application without a version changes nothing", false, "1.0", "x",
         "/HalcyraKextV2.kext", "1.0", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        ScopedEnv env("HALCYRA_ROOT", root.path());
        macsim::ScopedFakeClock clock;
        vanetest::LogCapture log;
        FakeTool kextstat(root.path(), "/usr/sbin/kextstat");
        FakeTool kextload(root.path(), "/sbin/kextload");
        // Not loaded yet; after kextload both are listed.
        kextstat.on({}, {"", "", 0}).on({}, {std::string(kV1Loaded) + kV2Loaded, "", 0});
        kextload.otherwise({"", "", 0});
        const std::string product = root.path() + kProduct;
        fs::create_directories(product);
        if (c.v1) {
            makeBundle(product + "/NVQBackupKext.kext", "1.2");
        }
        if (*c.installed != '\0') {
            makeBundle(product + "/HalcyraKextV2.kext", c.installed);
        }
        if (*c.shipped != '\0') {
            makeBundle(root.path() + kApp, c.shipped);
        }

        prepareKernelExtension(root.file("data"));

        if (*c.loaded != '\0') {
            // The loaded path always lies in the product folder, so the application's bundle must
            // have been copied in before kextload ran.
            EXPECT_EQ(kextload.calls(),
                      (std::vector<std::vector<std::string>>{{product + c.loaded}}));
        } else {
            EXPECT_TRUE(kextload.calls().empty());
        }
        const std::string v2 = product + "/HalcyraKextV2.kext";
        if (*c.afterwards != '\0') {
            EXPECT_EQ(vanetest::readFile(v2 + "/Contents/MacOS/HalcyraKextV2"),
                      std::string("program ") + c.afterwards);
        } else {
            EXPECT_FALSE(fs::exists(v2));
        }
        EXPECT_FALSE(fs::exists(v2 + ".new"));
        EXPECT_FALSE(fs::exists(v2 + ".old"));
        const std::string text = log.text();
        EXPECT_NE(text.find(c.logged), std::string::npos) << text;
        if (*c.loaded != '\0') {
            // No driver to open in this process: the disks of an earlier run
            // cannot be looked at, and the start-up goes on.
            EXPECT_NE(text.find("remove untrack device failed, backup might have error!"),
                      std::string::npos)
                << text;
        }
    }
}

TEST(KextStartupTest, CopyFileCopiesATreeWithLinksAndAttributesAndNamesAFailure) {
    TempDir dir;
    vanetest::LogCapture log;
    const std::string from = dir.file("A.kext");
    makeBundle(from, "2.0");
    fs::create_symlink("MacOS/HalcyraKextV2", from + "/Contents/Current");
    const std::string program = from + "/Contents/MacOS/HalcyraKextV2";
    ::chmod(program.c_str(), 0755);
    const bool attributes =
        ::setxattr(program.c_str(), "user.signed", "yes", 3, 0) == 0; // not every file system

    // The third argument differs between the two calls; only the copy with true is expected to
    // succeed here.
    ASSERT_EQ(copyFile(from, dir.file("B.kext"), true), 0);
    const std::string copy = dir.file("B.kext/Contents/MacOS/HalcyraKextV2");
    EXPECT_EQ(vanetest::readFile(copy), "program 2.0");
    EXPECT_EQ(fs::status(copy).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_TRUE(fs::is_symlink(dir.file("B.kext/Contents/Current")));
    EXPECT_EQ(fs::read_symlink(dir.file("B.kext/Contents/Current")), "MacOS/HalcyraKextV2");
    if (attributes) {
        // The zero-filled buffer keeps the three bytes "yes" NUL-terminated for EXPECT_STREQ.
        char value[8] = {};
        EXPECT_EQ(::getxattr(copy.c_str(), "user.signed", value, sizeof value), 3);
        EXPECT_STREQ(value, "yes");
    }

    // A missing source returns -1 and logs both paths together with errno 2, which is ENOENT.
    EXPECT_EQ(copyFile(dir.file("missing.kext"), dir.file("C.kext"), false), -1);
    EXPECT_NE(log.text().find("cannot do fscopy from '" + dir.file("missing.kext") + "' to '" +
                              dir.file("C.kext") + "', errno 2"),
              std::string::npos)
        << log.text();
}

} // namespace
