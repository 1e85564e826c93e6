// kextload on the simulated Mac: the bundle's property list decides what
// loads. The installed bundle starts the driver service its personality
// names; a bundle that cannot start a service is refused with kextload's
// failure status and nothing runs.
#include "kext/io_connect.h"
#include "macsim/host_root.h"
#include "macsim/tests/sim_support.h"
#include "testing/sandbox/mac_sim_test.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// The Mac path of the installed bundle; test bundles copy its name into other folders.
const char kInstalled[] = "/Library/Norvane/Halcyra/HalcyraKextV2.kext";

std::string installedPlist() {
    // Read through hostPath, the host's location of that Mac path; an unreadable file yields an
    // empty string.
    std::ifstream in(macsim::hostPath(std::string(kInstalled) + "/Contents/Info.plist"));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces only the first occurrence. If `from` is absent the test fails and the text comes back
// unchanged.
std::string replaced(std::string text, const std::string &from, const std::string &to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The installed bundle's property list with its personalities cut out.
std::string withoutPersonalities(const std::string &plist) {
    // Relies on the tab-indented layout of the installed list: the cut runs from the personalities
    // key up to, but not including, the libraries key.
    const size_t begin = plist.find("\t<key>IOKitPersonalities</key>");
    const size_t end = plist.find("\t<key>OSBundleLibraries</key>");
    EXPECT_TRUE(begin != std::string::npos && end != std::string::npos && begin < end);
    std::string text = plist;
    // When a marker is missing or out of order, the list is returned whole, after the expectation
    // above has failed.
    return begin < end && end != std::string::npos ? text.erase(begin, end - begin) : text;
}

class KextLoadTest : public vanetest::MacSimTest {
protected:
    // A bundle of the same name elsewhere on the Mac, holding `plist` (none
    // when empty); returns its path as the Mac has it.
    std::string makeBundle(const std::string &folder, const std::string &plist) {
        const std::string path = "/Users/Shared/" + folder + "/HalcyraKextV2.kext";
        std::filesystem::create_directories(macsim::hostPath(path + "/Contents"));
        // An empty plist leaves Contents with no Info.plist, which gives the "no property list"
        // case.
        if (!plist.empty()) {
            std::ofstream(macsim::hostPath(path + "/Contents/Info.plist")) << plist;
        }
        return path;
    }

    static bool driverListed() {
        // The driver counts as loaded when kextstat lists its bundle identifier.
        return simtest::run("kextstat").output.find("com.norvane.halcyrakext-v2") !=
               std::string::npos;
    }
};

TEST_F(KextLoadTest, TheInstalledBundleStartsTheDriverItsPersonalityNames) {
    const ExecuteResult loaded = simtest::run(std::string("kextload ") + kInstalled);
    ASSERT_EQ(loaded.exitCode, 0) << loaded.errorOutput;
    // Checks the version string too, not only the identifier.
    EXPECT_NE(simtest::run("kextstat").output.find("com.norvane.halcyrakext-v2 (1.0.0d1)"),
              std::string::npos);
    // Loading it again changes nothing.
    EXPECT_EQ(simtest::run(std::string("kextload ") + kInstalled).exitCode, 0);
    IOConnect connection;
    // Opening the driver's user client shows that the started service is reachable.
    EXPECT_EQ(connection.open(IOConnect::kBundleV2), 0);
    EXPECT_EQ(connection.close(), 0);
}

TEST_F(KextLoadTest, ABundleThatCannotStartTheDriverIsRefused) {
    const std::string plist = installedPlist();
    ASSERT_FALSE(plist.empty());
    struct Case {
        const char *name;
        std::string plist; // empty: the bundle has no property list
        int status;
        const char *says;
    };
    // Each case gives kextload's expected exit status and a phrase its error output must contain.
    const Case cases[] = {
        {"no property list", "", 71, "Can't create"},
        {"not a property list", "<plist", 71, "Can't create"},
        {"no personality", withoutPersonalities(plist), 27, "no IOKit personality"},
        {"a personality on a provider the Mac lacks",
         replaced(plist, "<string>IOResources</string>", "<string>IOPCIDevice</string>"), 27,
         "no IOKit personality"},
        {"a personality naming no class",
         replaced(plist, "<key>IOClass</key>", "<key>IOClassName</key>"), 27,
         "no IOKit personality"},
        {"a class the module lacks",
         replaced(plist, "<string>com_norvane_halcyra_main_v2</string>",
                  "<string>com_norvane_halcyra_other</string>"),
         27, "start failed"},
        {"an identifier no module has",
         replaced(plist, "<string>com.norvane.halcyrakext-v2</string>",
                  "<string>com.norvane.other</string>"),
         27, "has no module"},
        {"another version than the module's",
         replaced(plist, "<key>CFBundleVersion</key>\n\t<string>1.0.0d1</string>",
                  "<key>CFBundleVersion</key>\n\t<string>1.0.1</string>"),
         27, "has no module"},
    };
    // A counter gives each case its own folder, so no case loads a bundle left by an earlier one.
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = makeBundle("case" + std::to_string(n++), c.plist);
        const ExecuteResult result = simtest::run("kextload " + path);
        EXPECT_EQ(result.exitCode, c.status);
        EXPECT_NE(result.errorOutput.find(c.says), std::string::npos) << result.errorOutput;
        // Checked in every case, which also shows that no earlier case left the driver loaded.
        EXPECT_FALSE(driverListed());
        IOConnect connection;
        EXPECT_NE(connection.open(IOConnect::kBundleV2), 0);
    }
}

} // namespace
