/*
 * Collects facts about the Mac: its OS product and kernel versions, memory size, logical CPU
 * count, MAC address, host name, IP addresses and a stable machine identifier. DeviceInfo is a
 * process-wide singleton that forwards every call to the DeviceInfoImpl it owns. initialize fills
 * the cached fields under the impl's mutex, and the getters read those fields under the same
 * mutex, so initialize must succeed before their answers mean anything. The identifier comes from
 * the configuration file, from a live or pinned serial number, or, as a last resort, from the MAC
 * address. The serial or MAC chosen is written back to a file under the host root.
 */
#include "platform/mac/device_info.h"
#include "platform/mac/device_info_impl.h"

#include "core/lib/log/logger.h"
#include "lib/file-op/file_op.h"
#include "lib/mac-utils/executor.h"
#include "lib/utils/utils.h"
#include "macsim/host_root.h"
#include "macsim/network_interfaces.h"
#include "macsim/sysctl.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace {

const char kComponent[] = "default_component";
const char kUuidFolder[] = "/etc/Norvane";
const char kUuidFile[] = "/etc/Norvane/CustomUUID.conf";
// Takes the second space-separated word after the colon, so "Serial Number (system): C02XYZ" gives
// "C02XYZ" plus a line feed that firstLine drops later.
const char kSerialCommand[] =
    "system_profiler SPHardwareDataType | grep Serial | cut -d ':' -f2 | cut -d ' ' -f2";
// Besides the Part-given {"type": "mac"} pin, the file can hold the serial
// number last read, so that a start on which the serial number cannot be read
// keeps the identifier instead of switching to a MAC address for good.
const char kSerialType[] = "serial";

// Prefixes of the MAC addresses that virtual machines' adapters use.
const std::vector<std::string> &virtualMac() {
    // Matched against the first eight characters of the upper-case text that getMacAddress builds,
    // so these prefixes must stay upper case with colons.
    static const std::vector<std::string> prefixes = {"00:05:69", "00:0C:29", "00:50:56",
                                                      "00:1C:42", "00:03:FF", "00:0F:4B",
                                                      "00:16:3E", "08:00:27"};
    return prefixes;
}

ExecuteResult run(const std::string &command) {
    // Each call gets its own Executor, so no abort flag or other state is shared between commands.
    Executor executor;
    return executor.executeCmd(command, 1, 0, true, false);
}

// "kern.osproductversion: 14.2.1\n" -> "14.2.1\n".
std::string afterFirstBlank(const std::string &output) {
    const size_t blank = output.find(' ');
    return blank == std::string::npos ? output : output.substr(blank + 1);
}

std::string firstLine(const std::string &text) {
    // Without a line feed, find returns npos, which substr takes as "to the end", so the whole
    // text comes back.
    return text.substr(0, text.find('\n'));
}

// 10 to 14 -> 1 to 5; anything else, or a text that is not a decimal number, 0.
uint32_t majorIndex(const std::string &major) {
    // The length limit keeps the value within what strtoul can return without overflow: "13" gives
    // 4, while "9" and "15" give 0.
    if (major.empty() || major.size() > 9 ||
        major.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    const unsigned long value = std::strtoul(major.c_str(), nullptr, 10);
    return value >= 10 && value <= 14 ? static_cast<uint32_t>(value - 9) : 0;
}

// The serial number pinned by an earlier start; false when the file holds
// anything else.
bool readPinnedSerial(const std::string &path, std::string &serial) {
    Json::Value root;
    // A missing or unreadable file, or one of another type such as the {"type": "mac"} pin,
    // answers false.
    if (!readJson(path, root) || !root.isObject() || root["type"].asString() != kSerialType ||
        !root["value"].isString() || root["value"].asString().empty()) {
        return false;
    }
    serial = root["value"].asString();
    return true;
}

// The identifier file's folder, created when missing (one level: the system
// folder above it always exists on a Mac).
bool ensureUuidFolder() {
    const std::string folder = macsim::hostPath(kUuidFolder);
    if (!IsFileExist(folder) && FSMKDir(folder, false) != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to mkdir: %s", folder.c_str());
        return false;
    }
    return true;
}

} // namespace

// DeviceInfo

DeviceInfo &DeviceInfo::getInstance() {
    // A function-local static, built once on first use; C++11 makes that construction thread-safe.
    static DeviceInfo instance;
    return instance;
}

DeviceInfo::DeviceInfo() : m_impl(new DeviceInfoImpl()) {}

DeviceInfo::~DeviceInfo() = default;

int DeviceInfo::initialize() {
    return m_impl->initialize();
}

uint32_t DeviceInfo::getCpuNumber() {
    return m_impl->getCpuNumber();
}

uint32_t DeviceInfo::getMemorySize() {
    return m_impl->getMemorySize();
}

std::string DeviceInfo::getOsVersion() {
    return m_impl->getOsVersion();
}

std::string DeviceInfo::getOsDistro() {
    return m_impl->getOsDistro();
}

std::string DeviceInfo::getOsArch() {
    return m_impl->getOsArch();
}

bool DeviceInfo::isArm() {
    return m_impl->isArm();
}

uint32_t DeviceInfo::getMajorVersion() {
    return m_impl->getMajorVersion();
}

std::string DeviceInfo::getUuid() {
    return m_impl->getUuid();
}

std::string DeviceInfo::getMacAddress() {
    return m_impl->getMacAddress();
}

std::string DeviceInfo::getComputerName() {
    return m_impl->getComputerName();
}

std::vector<std::string> DeviceInfo::getIpList() {
    return m_impl->getIpList();
}

// DeviceInfoImpl

std::string DeviceInfoImpl::uuidFilePath() {
    // Mapped through macsim::hostPath, as the folder is in ensureUuidFolder, so both name the same
    // place.
    return macsim::hostPath(kUuidFile);
}

// Takes the major number as text: "10" gives "Mac OS X 10", "11" to "14" give "Mac OS 11" and so
// on, and anything else gives just "Mac".
std::string DeviceInfoImpl::getOsTypeFromMajor(const std::string &major) {
    if (major == "10") {
        return "Mac OS X 10";
    }
    if (major == "11" || major == "12" || major == "13" || major == "14") {
        return "Mac OS " + major;
    }
    return "Mac";
}

int DeviceInfoImpl::initialize() {
    // The Locked variants assume that this non-recursive mutex is held, so they must never call
    // the locking public methods.
    std::lock_guard<std::mutex> lock(m_mutex);
    return initializeLocked();
}

int DeviceInfoImpl::initializeLocked() {
    // Both sysctl texts are checked before any field is stored, so a failure here leaves every
    // cached value as it was.
    ExecuteResult product = run("sysctl kern.osproductversion");
    if (product.exitCode != 0) {
        VANE_LOG(ERROR, kComponent, "get kern.osproductversion failed");
        return -1;
    }
    ExecuteResult kernel = run("sysctl kern.version");
    if (kernel.exitCode != 0) {
        VANE_LOG(ERROR, kComponent, "get kern.version failed");
        return -1;
    }
    const std::string productVersion = firstLine(afterFirstBlank(product.output));
    const std::string kernelVersion = firstLine(afterFirstBlank(kernel.output));

    uint64_t memory = 0;
    size_t length = sizeof memory;
    if (sysctlbyname("hw.memsize", &memory, &length, nullptr, 0) != 0) {
        VANE_LOG(ERROR, kComponent, "get hw.memsize failed");
        return -1;
    }
    // Bytes to MiB: 17179869184 >> 20 = 16384.
    m_memorySize = static_cast<uint32_t>(memory >> 20);

    uint32_t cpus = 0;
    length = sizeof cpus;
    // Counts hardware threads, so a 4-core CPU with two threads per core gives 8.
    if (sysctlbyname("hw.logicalcpu", &cpus, &length, nullptr, 0) != 0) {
        VANE_LOG(ERROR, kComponent, "get hw.physicalcpu failed");
        return -1;
    }
    m_cpuNumber = cpus;

    // Takes the text before the first dot: "14.2.1" gives "14", and a version without a dot gives
    // the whole text.
    const std::string major = productVersion.substr(0, productVersion.find('.'));

    // The identifier is settled before the OS fields, so an empty one returns -1 with memory and
    // CPU updated but the OS fields left as before.
    initializeUuidLocked();
    if (m_uuid.empty()) {
        VANE_LOG(ERROR, kComponent, "get productName failed");
        return -1;
    }
    VANE_LOG(INFO, kComponent, "UUID is NOW %s", m_uuid.c_str());

    // Read from the kernel banner; a banner containing "RELEASE_ARM64" sets only m_arm.
    m_x64 = kernelVersion.find("X86_64") != std::string::npos;
    m_arm = kernelVersion.find("ARM") != std::string::npos;
    m_majorVersion = majorIndex(major);
    m_osDistro = getOsTypeFromMajor(major);
    // For example, major "14" on an ARM kernel gives "Mac OS 14(64-bit)(arm)".
    m_osVersion =
        m_osDistro + (m_x64 || m_arm ? "(64-bit)" : "(32-bit)") + (m_arm ? "(arm)" : "(intel)");
    return 0;
}

void DeviceInfoImpl::initializeUuid() {
    std::lock_guard<std::mutex> lock(m_mutex);
    initializeUuidLocked();
}

void DeviceInfoImpl::initializeUuidLocked() {
    // Cleared so that each pass decides afresh, in this order: configuration file, then serial
    // number, then MAC address.
    m_uuid.clear();
    const std::string mac = getMacAddress();
    VANE_LOG(INFO, kComponent,
             "MAC address used by NVQ: %s (smallest MAC in lexicographical order).", mac.c_str());

    const std::string path = uuidFilePath();
    std::string pinnedSerial;
    // A serial pin is remembered but does not fill m_uuid. Any other content goes to
    // readConfigUuid, and a file that neither reader accepts is deleted.
    if (IsFileExist(path) && !readPinnedSerial(path, pinnedSerial) &&
        !readConfigUuid(path, mac, m_uuid)) {
        VANE_LOG(ERROR, kComponent, "Failed to read confiug mac uuid file, deleting %s",
                 path.c_str());
        FSRemove(path);
    }

    if (m_uuid.empty()) {
        // The live serial number wins over the pin. The pin is used only when the command fails or
        // prints nothing.
        ExecuteResult serial = run(kSerialCommand);
        if (serial.exitCode != 0) {
            VANE_LOG(ERROR, kComponent, "get productName failed");
        } else {
            m_uuid = firstLine(serial.output);
        }
        // The file is rewritten only when the serial differs from the pin, so an unchanged serial
        // number leaves the file alone.
        if (!m_uuid.empty() && m_uuid != pinnedSerial && ensureUuidFolder()) {
            Json::Value root(Json::objectValue);
            root["type"] = kSerialType;
            root["value"] = m_uuid;
            writeJson(path, root);
        } else if (m_uuid.empty() && !pinnedSerial.empty()) {
            VANE_LOG(WARNING, kComponent,
                     "Serial number not readable, keeping the identifier of the last start %s",
                     pinnedSerial.c_str());
            m_uuid = pinnedSerial;
        }
    }

    // The last resort. Once the MAC is written, later starts hand the file to readConfigUuid
    // before they try the serial command.
    if (m_uuid.empty()) {
        VANE_LOG(INFO, kComponent,
                 "Failed to get BIOS from SPHardwareDataType , fall back to MAC address");
        m_uuid = mac;
        if (mac.empty()) {
            VANE_LOG(ERROR, kComponent, "Failed to get the MAC address");
            // m_uuid stays empty here, which initialize reports as -1.
            return;
        }
        if (!ensureUuidFolder()) {
            return;
        }
        writeConfigUuid(path, m_uuid);
    }
}

std::string DeviceInfoImpl::getMacAddress() {
    macsim::ifaddrs *list = nullptr;
    if (macsim::getifaddrs(&list) != 0) {
        VANE_LOG(ERROR, kComponent, "Fail to get network interfaces with errno %d", errno);
        return "";
    }
    std::set<std::string> physical;
    std::set<std::string> virtuals;
    for (const macsim::ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next) {
        // Only link-layer records carry hardware addresses; entries without any address are
        // skipped.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != macsim::kAfLink) {
            continue;
        }
        const auto *link = reinterpret_cast<const macsim::sockaddr_dl *>(entry->ifa_addr);
        // Six bytes after the name must lie inside the address record.
        if (offsetof(macsim::sockaddr_dl, sdl_data) + link->sdl_nlen + 6u > link->sdl_len) {
            continue;
        }
        // LLADDR points past the interface name inside sdl_data, which is why the bounds check
        // above adds sdl_nlen.
        const auto *bytes = reinterpret_cast<const unsigned char *>(macsim::LLADDR(link));
        if ((bytes[0] | bytes[1] | bytes[2] | bytes[3] | bytes[4] | bytes[5]) == 0) {
            continue;
        }
        // 18 bytes: six two-digit groups, five colons and the terminator.
        char text[18];
        std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", bytes[0], bytes[1],
                      bytes[2], bytes[3], bytes[4], bytes[5]);
        VANE_LOG(INFO, kComponent, "found MAC: %s", text);
        const std::string address = text;
        bool isVirtual = false;
        for (const std::string &prefix : virtualMac()) {
            isVirtual = isVirtual || address.compare(0, 8, prefix) == 0;
        }
        (isVirtual ? virtuals : physical).insert(address);
    }
    macsim::freeifaddrs(list);
    // std::set keeps its entries sorted, so begin() is the smallest address. A physical address is
    // preferred, and a virtual one is used only when no physical one was found.
    if (!physical.empty()) {
        return *physical.begin();
    }
    return virtuals.empty() ? std::string() : *virtuals.begin();
}

std::string DeviceInfoImpl::getComputerName() {
    char name[256] = {};
    size_t length = sizeof name;
    if (sysctlbyname("kern.hostname", name, &length, nullptr, 0) != 0) {
        VANE_LOG(ERROR, kComponent, "get hostname failed");
        return "";
    }
    // Terminated by hand, so the string built below ends inside the buffer even if the returned
    // name filled it.
    name[sizeof name - 1] = '\0';
    return name;
}

std::vector<std::string> DeviceInfoImpl::getIpList() {
    std::vector<std::string> addresses;
    macsim::ifaddrs *list = nullptr;
    if (macsim::getifaddrs(&list) != 0) {
        VANE_LOG(ERROR, kComponent, "failed to get ifaddrs(%d)", errno);
        return addresses;
    }
    for (const macsim::ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr) {
            continue;
        }
        const uint8_t family = entry->ifa_addr->sa_family;
        if (family != macsim::kAfInet && family != macsim::kAfInet6) {
            continue;
        }
        // getnameinfo needs the socket-address size that matches the family.
        const socklen_t length =
            family == macsim::kAfInet ? sizeof(macsim::sockaddr_in) : sizeof(macsim::sockaddr_in6);
        char host[1024];
        // Numeric form only, so no name lookup runs.
        if (macsim::getnameinfo(entry->ifa_addr, length, host, sizeof host, nullptr, 0,
                                macsim::kNiNumericHost) != 0) {
            VANE_LOG(ERROR, kComponent, "failed to get name info(%d)", errno);
            // A failing entry is logged and skipped; the other entries are still listed.
            continue;
        }
        addresses.push_back(host);
    }
    macsim::freeifaddrs(list);
    return addresses;
}

uint32_t DeviceInfoImpl::getCpuNumber() {
    // Each getter copies its cached field under the mutex, so it sees a concurrent initialize
    // either not yet begun or finished.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cpuNumber;
}

uint32_t DeviceInfoImpl::getMemorySize() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_memorySize;
}

std::string DeviceInfoImpl::getOsVersion() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_osVersion;
}

std::string DeviceInfoImpl::getOsDistro() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_osDistro;
}

std::string DeviceInfoImpl::getOsArch() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Any state other than x64, including a banner with neither marker, reports "arm".
    return m_x64 ? "x64" : "arm";
}

bool DeviceInfoImpl::isArm() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_arm;
}

uint32_t DeviceInfoImpl::getMajorVersion() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_majorVersion;
}

std::string DeviceInfoImpl::getUuid() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_uuid;
}
