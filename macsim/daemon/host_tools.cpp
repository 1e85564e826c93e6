// The Mac's own facts: sysctl and system_profiler (hardware and software
// overviews), and the sysctlbyname and getifaddrs calls, answered from the
// host part of the description (architecture, OS version, host name,
// processors, memory, serial number, network interfaces, boot time).
#include "macsim/daemon/command_table.h"
#include "macsim/daemon/sim_mac.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace macsimd {

namespace {

// One sysctl value, typed as the kernel hands it out.
struct SysctlValue {
    // The type picks the printed form and the sysctlbyname type name; Text values use text, and
    // the others use number.
    enum Type { Text, Int32, Int64, Timeval } type = Text;
    std::string text;
    int64_t number = 0;
};

// The first start of the simulated Mac counts as its boot, unless the
// description names a boot time.
time_t startTime() {
    // Fixed by the first call, so every later read of the boot time agrees.
    static const time_t started = std::time(nullptr);
    return started;
}

bool isArm(const Json::Value &host) {
    const std::string arch = host["architecture"].asString();
    // Any architecture starting with "arm", such as "arm64", counts; an empty or missing one
    // counts as Intel.
    return arch.compare(0, 3, "arm") == 0;
}

// "14.2.1" -> {14, 2}; "10.15.7" -> {10, 15}.
void osNumbers(const std::string &version, int &major, int &minor) {
    major = 0;
    minor = 0;
    // Parts that sscanf cannot read stay 0: "14" gives {14, 0} and an empty string gives {0, 0}.
    std::sscanf(version.c_str(), "%d.%d", &major, &minor);
}

// Darwin's release for a macOS version: 10.x is Darwin x + 4, 11 and later
// are major + 9.
std::string darwinRelease(const std::string &osVersion) {
    int major = 0;
    int minor = 0;
    osNumbers(osVersion, major, minor);
    // "14.2.1" gives Darwin 23 and "23.2.0"; "10.15.7" gives 19 and "19.0.0", since the minor is
    // dropped for 10.x.
    const int darwin = major == 10 ? minor + 4 : major + 9;
    return std::to_string(darwin) + "." + std::to_string(major == 10 ? 0 : minor) + ".0";
}

std::string kernelVersion(const Json::Value &host) {
    // A kernelVersion in the description wins over the built string.
    if (host.isMember("kernelVersion")) {
        return host["kernelVersion"].asString();
    }
    const std::string release = darwinRelease(host["osVersion"].asString());
    return "Darwin Kernel Version " + release + ": Mon Jan  8 20:49:52 PST 2024; " +
           (isArm(host) ? "root:xnu-10002.81.5~7/RELEASE_ARM64_T8112"
                        : "root:xnu-10002.81.5~7/RELEASE_X86_64");
}

std::map<std::string, SysctlValue> sysctlValues(const SimMac &mac) {
    const Json::Value &host = mac.description()["host"];
    std::map<std::string, SysctlValue> values;
    // Both setters write through operator[], so an entry set only through text keeps the default
    // Text type.
    auto text = [&values](const std::string &name, const std::string &value) {
        values[name].text = value;
    };
    auto number = [&values](const std::string &name, SysctlValue::Type type, int64_t value) {
        values[name].type = type;
        values[name].number = value;
    };
    text("kern.ostype", "Darwin");
    text("kern.osrelease", darwinRelease(host["osVersion"].asString()));
    text("kern.osproductversion", host["osVersion"].asString());
    text("kern.version", kernelVersion(host));
    text("kern.hostname", host["hostName"].asString());
    text("hw.model", host["model"].asString());
    text("hw.machine", isArm(host) ? "arm64" : "x86_64");
    // cpuCount feeds ncpu and logicalcpu alike.
    const int64_t cpus = host["cpuCount"].asInt();
    number("hw.ncpu", SysctlValue::Int32, cpus);
    number("hw.logicalcpu", SysctlValue::Int32, cpus);
    // Physical cores default to the logical count when the description gives none.
    number("hw.physicalcpu", SysctlValue::Int32,
           host.isMember("physicalCpuCount") ? host["physicalCpuCount"].asInt() : cpus);
    number("hw.memsize", SysctlValue::Int64, host["memorySize"].asInt64());
    number("kern.boottime", SysctlValue::Timeval,
           host.isMember("bootTime") ? host["bootTime"].asInt64() : startTime());
    return values;
}

// As sysctl prints a value after "name: ".
std::string printed(const SysctlValue &value) {
    switch (value.type) {
    case SysctlValue::Text:
        return value.text;
    case SysctlValue::Int32:
    case SysctlValue::Int64:
        return std::to_string(value.number);
    case SysctlValue::Timeval: {
        // Printed in UTC through gmtime_r, after the raw seconds and a zero microsecond field.
        const time_t seconds = static_cast<time_t>(value.number);
        struct tm when {};
        gmtime_r(&seconds, &when);
        char date[64];
        std::strftime(date, sizeof date, "%a %b %e %H:%M:%S %Y", &when);
        return "{ sec = " + std::to_string(value.number) + ", usec = 0 } " + date;
    }
    }
    return "";
}

ToolResult sysctl(SimMac &mac, const std::vector<std::string> &args, bool &) {
    ToolResult result;
    bool valuesOnly = false;
    std::vector<std::string> names;
    for (const std::string &arg : args) {
        // -n may appear among the names; any other option fails at once, with no output and the
        // names seen so far discarded.
        if (arg == "-n") {
            valuesOnly = true;
        } else if (!arg.empty() && arg[0] == '-') {
            result.status = 1;
            result.err = "sysctl: illegal option -- " + arg.substr(1) + "\n";
            return result;
        } else {
            names.push_back(arg);
        }
    }
    if (names.empty()) {
        result.status = 1;
        result.err = "usage: sysctl [-n] name ...\n";
        return result;
    }
    const std::map<std::string, SysctlValue> values = sysctlValues(mac);
    for (const std::string &name : names) {
        // An assignment is refused as read only, but the remaining names are still answered, with
        // the status left at 1.
        if (name.find('=') != std::string::npos) {
            result.status = 1;
            result.err += "sysctl: oid '" + name.substr(0, name.find('=')) + "' is read only\n";
            continue;
        }
        // A name or a whole branch ("hw" lists hw.*).
        bool found = false;
        for (const auto &entry : values) {
            // The map is ordered, so a branch prints in name order: "kern" lists kern.boottime,
            // kern.hostname, kern.osproductversion, kern.osrelease, kern.ostype, kern.version. The
            // added dot keeps "hw" from matching a name like "hwx".
            if (entry.first == name || entry.first.compare(0, name.size() + 1, name + ".") == 0) {
                found = true;
                result.out += (valuesOnly ? "" : entry.first + ": ") + printed(entry.second) + "\n";
            }
        }
        if (!found) {
            result.status = 1;
            result.err += "sysctl: unknown oid '" + name + "'\n";
        }
    }
    return result;
}

std::string gigabytes(int64_t bytes) {
    // Whole gibibytes rounded down: 17179869184 bytes give "16 GB", and 1.5 GiB gives "1 GB".
    return std::to_string(bytes >> 30) + " GB";
}

// The hardware overview as system_profiler prints it as text. A Mac whose
// description has no serial number shows no serial line.
std::string hardwareOverview(const Json::Value &host) {
    std::string text = "Hardware:\n\n    Hardware Overview:\n\n";
    auto line = [&text](const std::string &label, const std::string &value) {
        text += "      " + label + ": " + value + "\n";
    };
    // A missing model name prints as "Mac".
    line("Model Name", host.isMember("modelName") ? host["modelName"].asString() : "Mac");
    line("Model Identifier", host["model"].asString());
    if (isArm(host)) {
        line("Chip", "Apple silicon");
    } else {
        line("Processor Name", "Intel Core");
        line("Number of Processors", "1");
    }
    line("Total Number of Cores", std::to_string(host["cpuCount"].asInt()));
    line("Memory", gigabytes(host["memorySize"].asInt64()));
    const std::string serial = host["serialNumber"].asString();
    if (!serial.empty()) {
        line("Serial Number (system)", serial);
    }
    line("Activation Lock Status", "Disabled");
    return text + "\n";
}

// The software overview as system_profiler prints it as text.
std::string softwareOverview(const Json::Value &host) {
    std::string text = "Software:\n\n    System Software Overview:\n\n";
    auto line = [&text](const std::string &label, const std::string &value) {
        text += "      " + label + ": " + value + "\n";
    };
    line("System Version", "macOS " + host["osVersion"].asString());
    // Shows only the Darwin release, never a kernelVersion from the description.
    line("Kernel Version", "Darwin " + darwinRelease(host["osVersion"].asString()));
    line("Boot Volume", "Macintosh HD");
    line("Computer Name", host["hostName"].asString());
    line("Secure Virtual Memory", "Enabled");
    line("System Integrity Protection", "Enabled");
    return text + "\n";
}

ToolResult systemProfiler(SimMac &mac, const std::vector<std::string> &args, bool &) {
    ToolResult result;
    for (const std::string &arg : args) {
        // Any option is refused before output is built, so no partial report is printed.
        if (!arg.empty() && arg[0] == '-') {
            // Only the text report is played.
            result.status = 1;
            result.err = "macsimd: system_profiler " + arg + " is not simulated\n";
            return result;
        }
    }
    // Unknown data types are skipped silently, and no arguments give an empty report with status
    // 0.
    for (const std::string &type : args) {
        // The const view reads the description without adding members to it.
        const SimMac &view = mac;
        if (type == "SPHardwareDataType") {
            result.out += hardwareOverview(view.description()["host"]);
        } else if (type == "SPSoftwareDataType") {
            result.out += softwareOverview(view.description()["host"]);
        }
    }
    return result;
}

Json::Value sysctlByName(SimMac &mac, const Json::Value &request, bool &) {
    const std::map<std::string, SysctlValue> values = sysctlValues(mac);
    // Only exact names match here; a branch such as "hw" gives ENOENT, unlike the sysctl tool.
    const auto found = values.find(request["name"].asString());
    if (found == values.end()) {
        return callError("ENOENT");
    }
    static const char *const kTypes[] = {"string", "int32", "int64", "timeval"};
    Json::Value reply;
    reply["result"] = 0;
    // kTypes is indexed by the enum, so its order must follow Text, Int32, Int64, Timeval.
    reply["type"] = kTypes[found->second.type];
    if (found->second.type == SysctlValue::Text) {
        reply["value"] = found->second.text;
    } else {
        reply["value"] = Json::Int64(found->second.number);
    }
    return reply;
}

// The interfaces in the Mac's order: {"name", "index", "mac", "addresses"}.
Json::Value interfaces(SimMac &mac, const Json::Value &, bool &) {
    Json::Value reply;
    reply["result"] = 0;
    reply["interfaces"] = Json::arrayValue;
    Json::ArrayIndex index = 0;
    const SimMac &view = mac;
    // A Mac without interfaces answers with an empty array.
    for (const Json::Value &described : view.description()["host"]["interfaces"]) {
        Json::Value entry;
        entry["name"] = described["name"].asString();
        // Indexes are numbered from 1 in the description's order, not read from it.
        entry["index"] = ++index;
        entry["mac"] = described["mac"].asString();
        entry["addresses"] = Json::arrayValue;
        for (const Json::Value &address : described["addresses"]) {
            entry["addresses"].append(address.asString());
        }
        reply["interfaces"].append(entry);
    }
    return reply;
}

} // namespace

void registerHostTools(CommandTable &table) {
    // Makes that first call here, so the boot time is the moment of registration.
    startTime();
    table.tools["sysctl"] = sysctl;
    table.tools["system_profiler"] = systemProfiler;
    table.calls["sysctlbyname"] = sysctlByName;
    table.calls["getifaddrs"] = interfaces;
}

} // namespace macsimd
