// The Mac's own facts as the simulated Mac gives them: sysctl and
// system_profiler through the tool client, sysctlbyname and getifaddrs with
// the Mac's buffer contracts, address layouts and family numbers.
#include "macsim/tests/sim_support.h"
#include "testing/sandbox/mac_sim_test.h"

#include "macsim/network_interfaces.h"
#include "macsim/sysctl.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/time.h>
#include <utility>
#include <vector>

using simtest::run;

namespace {

class HostFacts : public vanetest::MacSimTest {};

} // namespace

TEST_F(HostFacts, SysctlPrintsNamedValuesAsTheMacDoes) {
    struct Case {
        const char *command;
        int status;
        const char *out;
        const char *err;
    };
    const Case cases[] = {
        {"sysctl kern.osproductversion", 0, "kern.osproductversion: 14.2.1\n", ""},
        {"sysctl -n hw.memsize hw.logicalcpu", 0, "17179869184\n8\n", ""},
        {"sysctl kern.hostname", 0, "kern.hostname: ada-macbook-air\n", ""},
        {"sysctl hw.machine kern.ostype", 0, "hw.machine: arm64\nkern.ostype: Darwin\n", ""},
        {"sysctl kern.osrelease", 0, "kern.osrelease: 23.2.0\n", ""},
        {"sysctl no.such.name", 1, "", "sysctl: unknown oid 'no.such.name'\n"},
        {"sysctl kern.hostname=other", 1, "", "sysctl: oid 'kern.hostname' is read only\n"},
        {"sysctl", 1, "", "usage: sysctl [-n] name ...\n"},
    };
    for (const Case &c : cases) {
        const ExecuteResult result = run(c.command);
        EXPECT_EQ(result.exitCode, c.status) << c.command;
        EXPECT_EQ(result.output, c.out) << c.command;
        EXPECT_EQ(result.errorOutput, c.err) << c.command;
    }
    const ExecuteResult version = run("sysctl kern.version");
    // rfind with start position 0 can only match at the beginning, so comparing its result with 0
    // tests that the output starts with the prefix, while the release tag may appear anywhere
    // after it.
    EXPECT_EQ(version.output.rfind("kern.version: Darwin Kernel Version 23.2.0: ", 0), 0u)
        << version.output;
    EXPECT_NE(version.output.find("RELEASE_ARM64"), std::string::npos) << version.output;
    // A branch lists every value under it.
    const ExecuteResult branch = run("sysctl hw");
    EXPECT_NE(branch.output.find("hw.memsize: 17179869184\n"), std::string::npos);
    EXPECT_NE(branch.output.find("hw.physicalcpu: 8\n"), std::string::npos);
    // Asking for the hw branch must not spill into any kern entry, so no "kern." text may appear
    // anywhere in its output.
    EXPECT_EQ(branch.output.find("kern."), std::string::npos);
    // The boot time depends on when the simulator started, so only the opening of the struct-style
    // line is fixed.
    const ExecuteResult boot = run("sysctl kern.boottime");
    EXPECT_EQ(boot.output.rfind("kern.boottime: { sec = ", 0), 0u) << boot.output;
}

TEST_F(HostFacts, SystemProfilerShowsTheSerialNumber) {
    const ExecuteResult overview = run("system_profiler SPHardwareDataType");
    EXPECT_EQ(overview.exitCode, 0);
    // The line is matched with its newline and six-space indent, so the serial must stand on its
    // own line at that nesting depth.
    EXPECT_NE(overview.output.find("\n      Serial Number (system): FVFH7Q0SQ6L4\n"),
              std::string::npos)
        << overview.output;
    EXPECT_NE(overview.output.find("Model Identifier: Mac14,2"), std::string::npos);

    // The first cut keeps the text after the colon on the one matching line, which begins with a
    // space, so the second cut's field 2 is the serial itself.
    const ExecuteResult serial = run("system_profiler SPHardwareDataType | grep Serial | "
                                     "cut -d ':' -f2 | cut -d ' ' -f2");
    EXPECT_EQ(serial.output, "FVFH7Q0SQ6L4\n");

    const ExecuteResult xml = run("system_profiler -xml SPHardwareDataType");
    // Only the plain text form is served here; the -xml flag ends in status 1.
    EXPECT_EQ(xml.exitCode, 1);
    // The software overview, as the log export collects it.
    const ExecuteResult software = run("system_profiler SPSoftwareDataType");
    EXPECT_EQ(software.exitCode, 0);
    EXPECT_EQ(software.output.rfind("Software:\n\n    System Software Overview:\n\n", 0), 0u)
        << software.output;
    // These lines must agree with the sysctl answers above: the same product version, kernel
    // release and host name.
    EXPECT_NE(software.output.find("\n      System Version: macOS 14.2.1\n"), std::string::npos);
    EXPECT_NE(software.output.find("\n      Kernel Version: Darwin 23.2.0\n"), std::string::npos);
    EXPECT_NE(software.output.find("\n      Computer Name: ada-macbook-air\n"), std::string::npos);
}

TEST_F(HostFacts, SysctlbynameKeepsTheMacBufferContract) {
    uint64_t memory = 0;
    // length goes in as the buffer size and comes back as the bytes written, 8 for this 64-bit
    // value and 4 for the 32-bit one below.
    size_t length = sizeof memory;
    ASSERT_EQ(sysctlbyname("hw.memsize", &memory, &length, nullptr, 0), 0);
    EXPECT_EQ(memory, 17179869184u);
    EXPECT_EQ(length, 8u);

    int32_t cpus = 0;
    length = sizeof cpus;
    ASSERT_EQ(sysctlbyname("hw.logicalcpu", &cpus, &length, nullptr, 0), 0);
    EXPECT_EQ(cpus, 8);
    EXPECT_EQ(length, 4u);

    // A null buffer asks for the size; a short one gets what fits and ENOMEM.
    length = 0;
    ASSERT_EQ(sysctlbyname("kern.hostname", nullptr, &length, nullptr, 0), 0);
    // The size reported for a string counts its terminating NUL, hence the name's length plus one.
    EXPECT_EQ(length, std::strlen("ada-macbook-air") + 1);
    char name[4] = {};
    length = sizeof name;
    // errno is cleared first so that ENOMEM can only have come from this call.
    errno = 0;
    EXPECT_EQ(sysctlbyname("kern.hostname", name, &length, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOMEM);
    // All four bytes are read back, so this also shows that no NUL was squeezed into the last
    // slot.
    EXPECT_EQ(std::string(name, 4), "ada-");

    // Passing a new value (the last two arguments) to a read-only name fails with EPERM, and an
    // unknown name fails with ENOENT.
    int32_t value = 1;
    length = sizeof cpus;
    errno = 0;
    EXPECT_EQ(sysctlbyname("hw.logicalcpu", &cpus, &length, &value, sizeof value), -1);
    EXPECT_EQ(errno, EPERM);
    errno = 0;
    EXPECT_EQ(sysctlbyname("no.such.name", &cpus, &length, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOENT);

    // Without a boot time in its description the Mac booted when macsimd started.
    struct timeval boot {};
    length = sizeof boot;
    ASSERT_EQ(sysctlbyname("kern.boottime", &boot, &length, nullptr, 0), 0);
    EXPECT_EQ(length, sizeof boot);
    // The boot time may not lie in the future and may lie at most 120 seconds in the past.
    const time_t now = std::time(nullptr);
    EXPECT_LE(boot.tv_sec, now);
    EXPECT_GT(boot.tv_sec, now - 120);
}

TEST_F(HostFacts, InterfaceAddressesComeInTheMacLayouts) {
    macsim::ifaddrs *list = nullptr;
    ASSERT_EQ(macsim::getifaddrs(&list), 0);
    std::vector<std::pair<std::string, int>> entries;
    std::vector<std::string> texts;
    std::string en0;
    // Each entry is recorded as a (name, family) pair; link entries get their layout checked, and
    // all others are rendered to numeric text through getnameinfo.
    for (const macsim::ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next) {
        ASSERT_NE(entry->ifa_addr, nullptr);
        const uint8_t family = entry->ifa_addr->sa_family;
        entries.emplace_back(entry->ifa_name, family);
        if (family == macsim::kAfLink) {
            const auto *link = reinterpret_cast<const macsim::sockaddr_dl *>(entry->ifa_addr);
            // sdl_data begins with the interface name, sdl_nlen bytes long and not terminated, so
            // it is compared as a counted string.
            EXPECT_EQ(std::string(link->sdl_data, link->sdl_nlen), entry->ifa_name);
            EXPECT_GE(link->sdl_len, sizeof(macsim::sockaddr_dl));
            if (std::string(entry->ifa_name) == "en0") {
                ASSERT_EQ(link->sdl_alen, 6);
                // sdl_alen says there are 6 address bytes, and macsim::LLADDR(link) is where they
                // are read from.
                en0.assign(macsim::LLADDR(link), 6);
            }
            // Skipping getnameinfo for link entries means texts holds exactly the other entries,
            // in list order.
            continue;
        }
        // sa_len is the length stored in the address itself, and it must equal the size of the
        // matching sockaddr struct.
        const socklen_t length = entry->ifa_addr->sa_len;
        EXPECT_EQ(length, family == macsim::kAfInet ? sizeof(macsim::sockaddr_in)
                                                    : sizeof(macsim::sockaddr_in6));
        char host[64];
        ASSERT_EQ(macsim::getnameinfo(entry->ifa_addr, length, host, sizeof host, nullptr, 0,
                                      macsim::kNiNumericHost),
                  0);
        texts.push_back(host);
    }
    // Each interface starts with a family-18 entry; the 7 entries of other families map one to
    // one, in order, onto the texts below.
    const std::vector<std::pair<std::string, int>> expected = {
        {"lo0", 18},       {"lo0", 2},       {"lo0", 30},   {"lo0", 30},
        {"en0", 18},       {"en0", 30},      {"en0", 2},    {"en1", 18},
        {"bridge100", 18}, {"bridge100", 2}, {"utun0", 18}, {"utun0", 30}};
    EXPECT_EQ(entries, expected);
    EXPECT_EQ(en0, std::string("\xF0\x18\x98\x3A\x5C\x71", 6));
    // Link-local fe80 addresses end in a % suffix naming the entry's own interface.
    EXPECT_EQ(texts, (std::vector<std::string>{"127.0.0.1", "::1", "fe80::1%lo0",
                                               "fe80::1c8a:2bff:fe4d:9e01%en0", "192.168.1.24",
                                               "10.211.55.2", "fe80::ce81:b1c:bd2c:69e%utun0"}));

    // getnameinfo refuses what it cannot render.
    char small[4];
    const macsim::ifaddrs *v4 = list->ifa_next;
    EXPECT_EQ(macsim::getnameinfo(v4->ifa_addr, sizeof(macsim::sockaddr_in), small, sizeof small,
                                  nullptr, 0, macsim::kNiNumericHost),
              macsim::kEaiOverflow);
    char host[64];
    // The first entry is lo0's family-18 entry, which getnameinfo does not render, so it answers
    // kEaiFamily.
    EXPECT_EQ(macsim::getnameinfo(list->ifa_addr, list->ifa_addr->sa_len, host, sizeof host,
                                  nullptr, 0, macsim::kNiNumericHost),
              macsim::kEaiFamily);
    macsim::freeifaddrs(list);
}
