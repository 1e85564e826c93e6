// The Mac's identity read through the real tools and calls of a simulated Mac:
// sysctl and system_profiler run by the executor through the tool client,
// sysctlbyname and getifaddrs answered by macsimd.
#include "platform/mac/device_info.h"
#include "platform/mac/device_info_impl.h"

#include "macsim/sim_control.h"
#include "testing/sandbox/mac_sandbox.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char kLevels[] = "default_component=6\n";

Json::Value parse(const std::string &text) {
    Json::Value value;
    std::istringstream in(text);
    in >> value;
    return value;
}

Json::Value fixture(const std::string &name) {
    return parse(vanetest::readFile(vanetest::MacSandbox::fixturePath(name)));
}

// One interface entry of a description.
Json::Value interface(const std::string &name, const std::string &mac) {
    Json::Value entry;
    entry["name"] = name;
    entry["mac"] = mac;
    entry["addresses"] = Json::arrayValue;
    return entry;
}

// A simulated Mac played from a description the test shapes, with HALCYRA_ROOT
// pointing at its root for the object's life. The Mac has its /etc.
class SimulatedMac {
public:
    explicit SimulatedMac(const Json::Value &description)
        : m_env("HALCYRA_ROOT", m_root.path()), m_sandbox(m_root.path()) {
        const std::string path = m_files.file("mac.json");
        EXPECT_TRUE(vanetest::writeFile(path, description.toStyledString()));
        ::mkdir(m_root.file("etc").c_str(), 0755);
        std::string error;
        m_started = m_sandbox.start(path, error);
        EXPECT_TRUE(m_started) << error;
    }
    ~SimulatedMac() {
        std::string error;
        EXPECT_TRUE(m_sandbox.stop(error)) << error;
    }

    bool started() const { return m_started; }
    std::string uuidFile() const { return m_root.file("etc/Norvane/CustomUUID.conf"); }
    bool hasUuidFile() const { return ::access(uuidFile().c_str(), F_OK) == 0; }
    Json::Value uuidFileContent() const { return parse(vanetest::readFile(uuidFile())); }
    void pin(const std::string &type, const std::string &value) {
        ::mkdir(m_root.file("etc/Norvane").c_str(), 0755);
        Json::Value root;
        root["type"] = type;
        root["value"] = value;
        ASSERT_TRUE(vanetest::writeFile(uuidFile(), root.toStyledString()));
    }
    void inject(const macsim::Fault &fault) {
        std::string error;
        ASSERT_TRUE(macsim::injectFault(fault, error)) << error;
    }

private:
    vanetest::TempDir m_files;
    vanetest::TempDir m_root;
    vanetest::ScopedEnv m_env;
    vanetest::MacSandbox m_sandbox;
    bool m_started = false;
};

Json::Value pinOf(const std::string &type, const std::string &value) {
    Json::Value root;
    root["type"] = type;
    root["value"] = value;
    return root;
}

} // namespace

TEST(DeviceInfoTest, FixtureMacsGiveTheirOsTextsAndProcessorFamily) {
    struct Case {
        const char *fixture;
        const char *osVersion, *distro, *arch;
        bool arm;
        uint32_t major, cpus, memoryMiB;
        const char *uuid, *mac, *hostName;
        std::vector<std::string> addresses;
    };
    const Case cases[] = {
        {"apple-silicon",
         "Mac OS 14(64-bit)(arm)",
         "Mac OS 14",
         "arm",
         true,
         5,
         8,
         16384,
         "FVFH7Q0SQ6L4",
         "36:A2:1B:0C:4D:80",
         "ada-macbook-air",
         {"127.0.0.1", "::1", "fe80::1%lo0", "fe80::1c8a:2bff:fe4d:9e01%en0", "192.168.1.24",
          "10.211.55.2", "fe80::ce81:b1c:bd2c:69e%utun0"}},
        {"intel",
         "Mac OS 13(64-bit)(intel)",
         "Mac OS 13",
         "x64",
         false,
         4,
         8,
         32768,
         "C02ZK1ABMD6N",
         "3C:22:FB:12:AB:90",
         "bo-macbook-pro",
         {"127.0.0.1", "::1", "fe80::1%lo0", "fe80::8b4:1f2e:3d5c:7a01%en0", "10.0.0.15",
          "172.16.81.1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fixture);
        SimulatedMac mac(fixture(c.fixture));
        ASSERT_TRUE(mac.started());
        vanetest::LogCapture log(kLevels);
        DeviceInfoImpl info;
        ASSERT_EQ(info.initialize(), 0) << log.text();
        EXPECT_EQ(info.getOsVersion(), c.osVersion);
        EXPECT_EQ(info.getOsDistro(), c.distro);
        EXPECT_EQ(info.getOsArch(), c.arch);
        EXPECT_EQ(info.isArm(), c.arm);
        EXPECT_EQ(info.getMajorVersion(), c.major);
        EXPECT_EQ(info.getCpuNumber(), c.cpus);
        EXPECT_EQ(info.getMemorySize(), c.memoryMiB);
        EXPECT_EQ(info.getUuid(), c.uuid);
        EXPECT_EQ(info.getMacAddress(), c.mac);
        EXPECT_EQ(info.getComputerName(), c.hostName);
        EXPECT_EQ(info.getIpList(), c.addresses);
        EXPECT_NE(log.text().find(std::string("UUID is NOW ") + c.uuid), std::string::npos);
    }
}

TEST(DeviceInfoTest, ProcessProductAndKernelVersionTexts) {
    struct Case {
        const char *osVersion, *kernel;
        uint32_t major;
        const char *distro, *osVersionText, *arch;
        bool arm;
    };
    const char kArm[] = "Darwin Kernel Version 23.0.0: Fri Sep 15 14:41:43 PDT 2023; "
                        "root:xnu-10002.1.13~1/RELEASE_ARM64_T6000";
    const char kIntel[] = "Darwin Kernel Version 19.6.0: Tue Jun 21 21:18:39 PDT 2022; "
                          "root:xnu-6153.141.66~1/RELEASE_X86_64";
    const Case cases[] = {
        {"13.4.1", kArm, 4, "Mac OS 13", "Mac OS 13(64-bit)(arm)", "arm", true},
        {"10.15.7", kIntel, 1, "Mac OS X 10", "Mac OS X 10(64-bit)(intel)", "x64", false},
        {"14.0", kArm, 5, "Mac OS 14", "Mac OS 14(64-bit)(arm)", "arm", true},
        {"15.0", kArm, 0, "Mac", "Mac(64-bit)(arm)", "arm", true},
        {"11", kIntel, 2, "Mac OS 11", "Mac OS 11(64-bit)(intel)", "x64", false},
        {"9.2", "Darwin Kernel Version 8.0.0; root:xnu-792/RELEASE_PPC", 0, "Mac",
         "Mac(32-bit)(intel)", "arm", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.osVersion);
        Json::Value description = fixture("apple-silicon");
        description["host"]["osVersion"] = c.osVersion;
        description["host"]["kernelVersion"] = c.kernel;
        SimulatedMac mac(description);
        ASSERT_TRUE(mac.started());
        DeviceInfoImpl info;
        ASSERT_EQ(info.initialize(), 0);
        EXPECT_EQ(info.getMajorVersion(), c.major);
        EXPECT_EQ(info.getOsDistro(), c.distro);
        EXPECT_EQ(info.getOsVersion(), c.osVersionText);
        EXPECT_EQ(info.getOsArch(), c.arch);
        EXPECT_EQ(info.isArm(), c.arm);
    }
}

TEST(DeviceInfoTest, IdentifierRules) {
    const char kSerial[] = "FVFH7Q0SQ6L4";
    const char kChosen[] = "36:A2:1B:0C:4D:80"; // smallest physical address of the fixture
    struct Case {
        const char *what;
        bool serial;
        // Replaces the fixture's interfaces when not null.
        std::function<Json::Value()> interfaces;
        // The identifier file before the start: {type, value}; empty type: none.
        const char *fileType, *fileValue;
        int result;
        const char *uuid;
        // The identifier file after the start; empty type: none.
        const char *afterType, *afterValue;
        std::string logged;
    };
    const auto onlyVirtual = [] {
        Json::Value list(Json::arrayValue);
        list.append(interface("lo0", ""));
        list.append(interface("vmnet8", "00:50:56:C0:00:08"));
        list.append(interface("vnic0", "00:1C:42:00:00:09"));
        list.append(interface("bridge1", "08:00:27:11:22:33"));
        return list;
    };
    const auto noLinkAddress = [] {
        Json::Value list(Json::arrayValue);
        list.append(interface("lo0", ""));
        list.append(interface("en0", "00:00:00:00:00:00"));
        return list;
    };
    const Case cases[] = {
        {"the serial number, pinned for later starts", true, nullptr, "", "", 0, kSerial, "serial",
         kSerial, "UUID is NOW FVFH7Q0SQ6L4"},
        {"no serial number: the smallest physical address, a virtual adapter's skipped", false,
         nullptr, "", "", 0, kChosen, "mac", kChosen,
         "Failed to get BIOS from SPHardwareDataType , fall back to MAC address"},
        {"only virtual adapters: the smallest of them", false, onlyVirtual, "", "", 0,
         "00:1C:42:00:00:09", "mac", "00:1C:42:00:00:09", "found MAC: 08:00:27:11:22:33"},
        {"a pinned address that is still the Mac's wins over the serial number", true, nullptr,
         "mac", kChosen, 0, kChosen, "mac", kChosen,
         "MAC address used by NVQ: 36:A2:1B:0C:4D:80 (smallest MAC in lexicographical order)."},
        {"a pinned address in lower case still matches", true, nullptr, "mac", "36:a2:1b:0c:4d:80",
         0, kChosen, "mac", "36:a2:1b:0c:4d:80", "UUID is NOW 36:A2"},
        {"a pinned address the Mac no longer chooses is deleted", true, nullptr, "mac",
         "F0:18:98:3A:5C:71", 0, kSerial, "serial", kSerial,
         "Config value(F0:18:98:3A:5C:71) is not matched)!"},
        {"a file of another type is deleted", true, nullptr, "other", "x", 0, kSerial, "serial",
         kSerial, "Failed to read confiug mac uuid file, deleting "},
        {"the serial number read now replaces the one pinned by an earlier start", true, nullptr,
         "serial", "C02OLDSERIAL", 0, kSerial, "serial", kSerial, "UUID is NOW FVFH7Q0SQ6L4"},
        {"no serial number now: the one pinned by an earlier start is kept", false, nullptr,
         "serial", kSerial, 0, kSerial, "serial", kSerial,
         "Serial number not readable, keeping the identifier of the last start"},
        {"no serial number and no link-layer address", false, noLinkAddress, "", "", -1, "", "", "",
         "Failed to get the MAC address"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Json::Value description = fixture("apple-silicon");
        if (!c.serial) {
            description["host"].removeMember("serialNumber");
        }
        if (c.interfaces) {
            description["host"]["interfaces"] = c.interfaces();
        }
        SimulatedMac mac(description);
        ASSERT_TRUE(mac.started());
        if (*c.fileType != '\0') {
            mac.pin(c.fileType, c.fileValue);
        }
        vanetest::LogCapture log(kLevels);
        DeviceInfoImpl info;
        EXPECT_EQ(info.initialize(), c.result) << log.text();
        EXPECT_EQ(info.getUuid(), c.uuid);
        if (*c.afterType == '\0') {
            EXPECT_FALSE(mac.hasUuidFile());
        } else {
            EXPECT_EQ(mac.uuidFileContent(), pinOf(c.afterType, c.afterValue));
        }
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        if (c.result != 0) {
            EXPECT_NE(log.text().find("get productName failed"), std::string::npos);
        }
    }
}

TEST(DeviceInfoTest, AnAddressPinnedAfterAFallbackCarriesOverToTheNextStart) {
    SimulatedMac mac(fixture("apple-silicon"));
    ASSERT_TRUE(mac.started());
    // system_profiler fails: the pipeline behind it prints nothing.
    mac.inject(macsim::failCommand("system_profiler", 1, "system_profiler: no hardware data\n"));
    DeviceInfoImpl first;
    ASSERT_EQ(first.initialize(), 0);
    EXPECT_EQ(first.getUuid(), "36:A2:1B:0C:4D:80");
    EXPECT_EQ(mac.uuidFileContent(), pinOf("mac", "36:A2:1B:0C:4D:80"));

    // The serial number is readable again, but the pin holds.
    DeviceInfoImpl next;
    ASSERT_EQ(next.initialize(), 0);
    EXPECT_EQ(next.getUuid(), "36:A2:1B:0C:4D:80");
}

TEST(DeviceInfoTest, OneFailedSerialReadNeverChangesTheIdentifier) {
    SimulatedMac mac(fixture("intel"));
    ASSERT_TRUE(mac.started());
    vanetest::LogCapture log(kLevels);
    for (bool serialFails : {false, true, false}) {
        SCOPED_TRACE(serialFails ? "serial number unreadable" : "serial number readable");
        if (serialFails) {
            mac.inject(macsim::failCommand("system_profiler", 1, "system_profiler: busy\n"));
        }
        DeviceInfoImpl info;
        ASSERT_EQ(info.initialize(), 0);
        EXPECT_EQ(info.getUuid(), "C02ZK1ABMD6N");
        EXPECT_EQ(mac.uuidFileContent(), pinOf("serial", "C02ZK1ABMD6N"));
    }
    EXPECT_NE(log.text().find("Serial number not readable, keeping the identifier of the last "
                              "start C02ZK1ABMD6N"),
              std::string::npos)
        << log.text();
}

TEST(DeviceInfoTest, AFailingStepStopsInitialization) {
    struct Case {
        macsim::Fault fault;
        int result;
        const char *logged;
        uint32_t memoryMiB;
        const char *uuid;
    };
    const Case cases[] = {
        {macsim::failCommand("sysctl kern.osproductversion", 1, ""), -1,
         "get kern.osproductversion failed", 0, ""},
        {macsim::failCommand("sysctl kern.version", 1, ""), -1, "get kern.version failed", 0, ""},
        {macsim::errnoSequence("sysctlbyname", {"EIO"}), -1, "get hw.memsize failed", 0, ""},
        // What the earlier steps set stays set.
        {macsim::errnoSequence("sysctlbyname", {"", "EIO"}), -1, "get hw.physicalcpu failed", 16384,
         ""},
        // Without interfaces the serial number still names the Mac.
        {macsim::errnoSequence("getifaddrs", {"EIO"}), 0,
         "Fail to get network interfaces with errno 5", 16384, "FVFH7Q0SQ6L4"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.logged);
        SimulatedMac mac(fixture("apple-silicon"));
        ASSERT_TRUE(mac.started());
        mac.inject(c.fault);
        vanetest::LogCapture log(kLevels);
        DeviceInfoImpl info;
        EXPECT_EQ(info.initialize(), c.result);
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        EXPECT_EQ(info.getMemorySize(), c.memoryMiB);
        EXPECT_EQ(info.getUuid(), c.uuid);
        EXPECT_EQ(info.getOsVersion().empty(), c.result != 0);
    }
}

TEST(DeviceInfoTest, LiveQuestionsFailSoftly) {
    SimulatedMac mac(fixture("apple-silicon"));
    ASSERT_TRUE(mac.started());
    vanetest::LogCapture log(kLevels);
    DeviceInfoImpl info;
    mac.inject(macsim::errnoSequence("sysctlbyname", {"EIO"}));
    EXPECT_EQ(info.getComputerName(), "");
    mac.inject(macsim::errnoSequence("getifaddrs", {"EIO", "EIO"}));
    EXPECT_TRUE(info.getIpList().empty());
    EXPECT_EQ(info.getMacAddress(), "");
    const std::string text = log.text();
    EXPECT_NE(text.find("get hostname failed"), std::string::npos) << text;
    EXPECT_NE(text.find("failed to get ifaddrs(5)"), std::string::npos) << text;
    // Answers come back once the Mac does.
    EXPECT_EQ(info.getComputerName(), "ada-macbook-air");
}

TEST(DeviceInfoTest, TheProcessWideObjectBeforeAndAfterStartUp) {
    DeviceInfo &info = DeviceInfo::getInstance();
    EXPECT_EQ(&info, &DeviceInfo::getInstance());
    EXPECT_EQ(info.getCpuNumber(), 0u);
    EXPECT_EQ(info.getMemorySize(), 0u);
    EXPECT_EQ(info.getOsVersion(), "");
    EXPECT_EQ(info.getOsDistro(), "");
    EXPECT_EQ(info.getOsArch(), "arm");
    EXPECT_FALSE(info.isArm());
    EXPECT_EQ(info.getMajorVersion(), 0u);
    EXPECT_EQ(info.getUuid(), "");

    SimulatedMac mac(fixture("intel"));
    ASSERT_TRUE(mac.started());
    ASSERT_EQ(info.initialize(), 0);
    EXPECT_EQ(info.getOsArch(), "x64");
    EXPECT_EQ(info.getUuid(), "C02ZK1ABMD6N");
    EXPECT_EQ(info.getComputerName(), "bo-macbook-pro");
}
