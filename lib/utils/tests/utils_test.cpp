/*
 * Table-driven checks of the utils helpers, each failure tagged with its input. Every JSON test
 * writes into its own TempDir, so it starts from an empty folder, and the descriptor test needs
 * only a pipe.
 */
#include "lib/utils/utils.h"

#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <map>
#include <stdexcept>
#include <unistd.h>

namespace {

TEST(PlatformNames, InstallerSuffixAndPlatformType) {
    struct Case {
        const char *os;
        const char *suffix;
        int type;
    };
    // Suffixes match case-sensitively anywhere in the name, while types ignore case but need a
    // prefix. So "macOS Sonoma" gets type 3 but no suffix, and "Running Windows" gets ".msi" but
    // type 0. "Windows 11 on a Mac" gets ".msi" because Windows is tested before Mac.
    const Case cases[] = {
        {"Mac OS X 14.2", ".dmg", 3},
        {"macOS Sonoma", "", 3},
        {"mac", "", 3},
        {"Ubuntu 22.04", "-deb.zip", 2},
        {"Debian GNU/Linux 12", "-deb.zip", 2},
        {"CentOS Linux 7", "-rpm.zip", 2},
        {"RedHat Enterprise Linux 9", "-rpm.zip", 2},
        {"RedHat Fedora 39", "-rpm.zip", 2},
        {"SUSE Linux Enterprise", "", 2},
        {"WINDOWS Server 2022", "", 1},
        {"Windows 11 on a Mac", ".msi", 1},
        {"KVOS 7.2", "", 4},
        {"Running Windows", ".msi", 0},
        {"", "", 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(GetDistroInstallerExtension(c.os), c.suffix) << c.os;
        EXPECT_EQ(osNameToPlatformType(c.os), c.type) << c.os;
    }
    EXPECT_EQ(GetInstallerExtension("Ubuntu 22.04"), "deb");
    EXPECT_EQ(GetInstallerExtension("Mac OS X"), "dmg");
    EXPECT_EQ(GetBaseOsType("macOS 14"), "Mac");
    // GetBaseOsType only names the type code, so lowercase "kvos" still maps and code 0 gives an
    // empty name.
    EXPECT_EQ(GetBaseOsType("kvos"), "KVOS");
    EXPECT_EQ(GetBaseOsType("Solaris"), "");
}

TEST(BuildNumber, KeepsFourDigits) {
    // The number is taken modulo 10000, then padded to four digits: "10042" gives 42, printed
    // "0042", and "123456" gives "3456".
    const std::pair<const char *, const char *> cases[] = {
        {"10042", "0042"},  {"3081", "3081"},  {"42", "0042"},
        {"123456", "3456"}, {"13078", "3078"}, {"0", "0000"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(GetAgentKVOS7CompatibleBuildNumber(c.first), c.second) << c.first;
    }
    // std::stoll does the parsing, so text with no leading number throws invalid_argument and a
    // value past long long throws out_of_range.
    EXPECT_THROW(GetAgentKVOS7CompatibleBuildNumber("abc"), std::invalid_argument);
    EXPECT_THROW(GetAgentKVOS7CompatibleBuildNumber(""), std::invalid_argument);
    EXPECT_THROW(GetAgentKVOS7CompatibleBuildNumber("99999999999999999999999"), std::out_of_range);
}

TEST(Descriptors, CloseOnExecFlagIsSetAndCleared) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(SetFdCloexecFlag(fds[0], true), 0);
    EXPECT_NE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(SetFdCloexecFlag(fds[0], false), 0);
    EXPECT_EQ(fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
    close(fds[0]);
    close(fds[1]);
    // The descriptor is closed by now, so the first fcntl fails and -1 comes back.
    EXPECT_EQ(SetFdCloexecFlag(fds[0], true), -1);
}

TEST(Ipv4, DottedAddressAsNumber) {
    EXPECT_EQ(ipv4ToUint32("192.168.1.2"), 0xC0A80102u);
    EXPECT_EQ(ipv4ToUint32("255.255.255.255"), 0xFFFFFFFFu);
    for (const char *bad : {"", "1.2.3", "256.1.1.1", "::1", "1.2.3.4 ", "host"}) {
        EXPECT_EQ(ipv4ToUint32(bad), 0u) << bad;
    }
}

TEST(Placeholders, ReplacesEachBracedName) {
    const std::map<std::string, std::string> values = {
        {"name", "Ann"}, {"n", "{name}"}, {"", "<empty>"}, {"a{b", "X"}};
    const auto lookup = [&](const std::string &key) {
        auto it = values.find(key);
        return it == values.end() ? "?" + key + "?" : it->second;
    };
    // A key runs from a '{' to the next '}', so "x {a{b} y" looks up "a{b". A stray '}' and an
    // unclosed '{' are copied unchanged.
    const std::pair<const char *, const char *> cases[] = {
        {"Hello {name}!", "Hello Ann!"},
        {"{n}", "{name}"}, // the answer is not scanned again
        {"{}", "<empty>"},
        {"x {a{b} y", "x X y"},
        {"} {name} {open", "} Ann {open"},
        {"no placeholders", "no placeholders"},
        {"{name}{name}", "AnnAnn"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(formatPlaceholder(c.first, lookup), c.second) << c.first;
    }
    // An empty function is called only when a full brace pair exists, so plain text passes through
    // and "{x}" throws.
    const std::function<std::string(const std::string &)> none;
    EXPECT_EQ(formatPlaceholder("plain }", none), "plain }");
    EXPECT_THROW(formatPlaceholder("{x}", none), std::bad_function_call);
}

TEST(JsonFile, WritesAndReadsBack) {
    vanetest::TempDir dir;
    Json::Value value;
    value["a"] = 1;
    value["b"][0] = "x";
    writeJson(dir.file("v.json"), value);
    Json::Value back;
    ASSERT_TRUE(readJson(dir.file("v.json"), back));
    EXPECT_EQ(back, value);

    ASSERT_TRUE(vanetest::writeFile(dir.file("bad.json"), "{\"a\": "));
    EXPECT_FALSE(readJson(dir.file("bad.json"), back));
    EXPECT_FALSE(readJson(dir.file("missing.json"), back));
    // A folder that does not exist: nothing is written and nothing thrown.
    writeJson(dir.file("no/such/dir.json"), value);
}

TEST(JsonFile, IdentifierFileIsCheckedAgainstTheExpectedValue) {
    vanetest::TempDir dir;
    const std::string path = dir.file("CustomUUID.conf");
    struct Case {
        const char *content;
        const char *expected;
        bool ok;
    };
    // The value is uppercased before comparing, so only an uppercase expected can match, and the
    // type must be exactly "mac". A missing, empty or non-string value, an array root or bad JSON
    // each give false and leave identifier untouched.
    const Case cases[] = {
        {R"({"type": "mac", "value": "a4:83:e7:01:02:03"})", "A4:83:E7:01:02:03", true},
        {R"({"type": "mac", "value": "a4:83:e7:01:02:03"})", "a4:83:e7:01:02:03", false},
        {R"({"type": "MAC", "value": "A4"})", "A4", false},
        {R"({"type": "mac", "value": ""})", "", false},
        {R"({"type": "mac"})", "", false},
        {R"({"type": "mac", "value": {"x": 1}})", "", false},
        {R"([1, 2])", "", false},
        {"not json", "", false},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(vanetest::writeFile(path, c.content));
        std::string identifier = "unchanged";
        EXPECT_EQ(readConfigUuid(path, c.expected, identifier), c.ok) << c.content;
        EXPECT_EQ(identifier, c.ok ? c.expected : "unchanged") << c.content;
    }

    writeConfigUuid(path, "A4:83:E7:01:02:03");
    std::string identifier;
    EXPECT_TRUE(readConfigUuid(path, "A4:83:E7:01:02:03", identifier));
    Json::Value stored;
    ASSERT_TRUE(readJson(path, stored));
    EXPECT_EQ(stored["type"].asString(), "mac");
    EXPECT_EQ(stored.size(), 2u);
}

} // namespace
