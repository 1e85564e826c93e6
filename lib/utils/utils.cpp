/*
 * Maps OS names to installer suffixes and platform codes, cuts build numbers to four digits,
 * toggles close-on-exec, parses dotted IPv4 text, expands brace placeholders, and reads and writes
 * JSON files. GetBaseOsType builds on osNameToPlatformType. readConfigUuid and writeConfigUuid
 * build on readJson and writeJson, and these JSON helpers log failures under kComponent instead of
 * throwing.
 */
#include "lib/utils/utils.h"

#include "core/lib/fmt/json_file.h"
#include "core/lib/json/bounded_json.h"
#include "core/lib/log/logger.h"

#include <arpa/inet.h>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <fstream>
#include <json/reader.h>
#include <json/writer.h>
#include <sstream>

// Log lines of this unit carry the source name "utils".
#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "utils"

const char *const INSTANT_RESTORE_FOLDER_NAME = "@InstantRestore";
const char *const INSTANT_RESTORE_FUSE_NAME = "@FuseMountpoint";

namespace {

const char kComponent[] = "utility_debug";

bool contains(const std::string &text, const char *part) {
    return text.find(part) != std::string::npos;
}

bool startsWith(const std::string &text, const char *prefix) {
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

std::string upper(std::string text) {
    for (char &c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

} // namespace

// The first matching test wins, so a name with both "Windows" and "Mac" gives ".msi". Matching is
// case-sensitive, and SUSE, which osNameToPlatformType counts as Linux, gives "".
std::string GetDistroInstallerExtension(const std::string &osName) {
    if (contains(osName, "Ubuntu") || contains(osName, "Debian")) {
        return "-deb.zip";
    }
    if (contains(osName, "RedHat Fedora") || contains(osName, "CentOS") ||
        contains(osName, "RedHat Enterprise")) {
        return "-rpm.zip";
    }
    if (contains(osName, "Windows")) {
        return ".msi";
    }
    if (contains(osName, "Mac")) {
        return ".dmg";
    }
    return "";
}

// Same tests in the same order as GetDistroInstallerExtension; the two must be kept in step.
std::string GetInstallerExtension(const std::string &osName) {
    if (contains(osName, "Ubuntu") || contains(osName, "Debian")) {
        return "deb";
    }
    if (contains(osName, "RedHat Fedora") || contains(osName, "CentOS") ||
        contains(osName, "RedHat Enterprise")) {
        return "rpm";
    }
    if (contains(osName, "Windows")) {
        return "msi";
    }
    if (contains(osName, "Mac")) {
        return "dmg";
    }
    return "";
}

// Lowercases its copy and tests prefixes only: 1 for Windows, 2 for the listed Linux names, 4 for
// kvos, 3 for mac, otherwise 0, so "Running Windows" is 0.
int osNameToPlatformType(std::string osName) {
    if (osName.empty()) {
        return 0;
    }
    for (char &c : osName) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (startsWith(osName, "windows")) {
        return 1;
    }
    for (const char *name :
         {"linux", "ubuntu", "asianux", "centos", "debian", "oracle", "redhat", "suse"}) {
        if (startsWith(osName, name)) {
            return 2;
        }
    }
    if (startsWith(osName, "kvos")) {
        return 4;
    }
    if (startsWith(osName, "mac")) {
        return 3;
    }
    return 0;
}

std::string GetBaseOsType(const std::string &osName) {
    switch (osNameToPlatformType(osName)) {
    case 1:
        return "Windows";
    case 2:
        return "Linux";
    case 3:
        return "Mac";
    case 4:
        return "KVOS";
    default:
        return "";
    }
}

// std::stoll parses the leading digits and throws when there are none or on overflow; "123456"
// keeps 3456, and "42" becomes "0042".
std::string GetAgentKVOS7CompatibleBuildNumber(const std::string &build) {
    const long long number = std::stoll(build) % 10000;
    char text[32];
    std::snprintf(text, sizeof(text), "%04lld", number);
    return text;
}

int SetFdCloexecFlag(int fd, bool on) {
    // Reads the flags first so that only FD_CLOEXEC changes; a bad descriptor fails here.
    const int flags = fcntl(fd, F_GETFD);
    if (flags == -1) {
        return -1;
    }
    return fcntl(fd, F_SETFD, on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC));
}

uint32_t ipv4ToUint32(const std::string &text) {
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1) {
        return 0;
    }
    return ntohl(address.s_addr);
}

// Each "{key}" is replaced by lookup(key); for example "Hello {name}!" gives "Hello Ann!" when
// name maps to Ann. lookup runs only when a complete pair is found.
std::string formatPlaceholder(const std::string &text,
                              const std::function<std::string(const std::string &)> &lookup) {
    std::string out;
    size_t pos = 0;
    for (;;) {
        const size_t open = text.find('{', pos);
        if (open == std::string::npos) {
            break;
        }
        // Searching from after the '{' makes "{a{b}" look up "a{b".
        const size_t close = text.find('}', open + 1);
        if (close == std::string::npos) {
            // An unclosed '{' ends the scan, and the tail copy keeps it unchanged.
            break;
        }
        out.append(text, pos, open - pos);
        out += lookup(text.substr(open + 1, close - open - 1));
        // Resuming after the '}' means replaced text is never scanned again for braces.
        pos = close + 1;
    }
    out.append(text, pos, std::string::npos);
    return out;
}

bool readJson(const std::string &path, Json::Value &value) {
    std::ifstream in(path);
    if (!in.is_open()) {
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    // Returns false if the file cannot be opened or its text does not parse.
    return boundedjson::parse(text.str(), value, "the JSON file '" + path + "'");
}

void writeJson(const std::string &path, const Json::Value &value) {
    // Written beside the file and renamed over it, so a crash never leaves the
    // identifier file empty or half written.
    try {
        vanenvk::fmt::jsonDump(vanenvk::Path::createPath(path), value);
    } catch (const std::exception &) {
        VANE_LOG(ERROR, kComponent, "Failed to write json.");
    }
}

// Checks for readable JSON, a non-empty value and a type of exactly "mac", then compares the
// uppercased value with expected. identifier changes only when every check passes.
bool readConfigUuid(const std::string &path, const std::string &expected, std::string &identifier) {
    try {
        Json::Value root;
        if (!readJson(path, root)) {
            VANE_LOG(ERROR, kComponent, "Failed to read %s, aborted.", path.c_str());
            return false;
        }
        // A missing key reads as empty. A non-string value or an array root throws, and the catch
        // below turns that into false.
        const std::string value = root["value"].asString();
        if (value.empty()) {
            VANE_LOG(ERROR, kComponent, "Empty MAC UUID value, aborted.");
            return false;
        }
        const std::string upperValue = upper(value);
        const std::string type = root["type"].asString();
        if (type != "mac") {
            VANE_LOG(ERROR, kComponent, "Unknown type: %s", type.c_str());
            return false;
        }
        if (upperValue != expected) {
            VANE_LOG(ERROR, kComponent, "Config value(%s) is not matched)!", upperValue.c_str());
            return false;
        }
        identifier = upperValue;
        return true;
    } catch (const std::exception &e) {
        VANE_LOG(ERROR, kComponent, "Json parse error: %s", e.what());
        return false;
    }
}

void writeConfigUuid(const std::string &path, const std::string &identifier) {
    Json::Value root(Json::objectValue);
    root["type"] = "mac";
    root["value"] = identifier;
    writeJson(path, root);
}
