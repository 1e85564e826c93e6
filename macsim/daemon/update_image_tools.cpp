// Disk images that carry an installer package, and the package installer.
//
// An update image of the simulated Mac is a JSON file:
//   {"macsim-image": "update", "volume": "<volume name>",
//    "files": {"<name>": "<content>", ...}, "mount": false (optional)}
// Attaching it lays its files out under /Volumes/<volume name> (of the root
// folder) and prints the property list hdiutil prints; "mount": false makes it
// attach without a mount point. Installing records the package in the Mac's
// state under "installedPackages" instead of installing anything.
//
// A package is signed when the image that brought it says so:
//   "signatures": {"<name>": "<identity of the signing certificate>"}
// Attaching records each such file's SHA-256 with its identity in the Mac's
// state under "packageSignatures", so the signature belongs to those bytes
// wherever they are copied: `pkgutil --check-signature` finds it for an
// unchanged copy and reports no signature for anything else.

#include "macsim/daemon/command_table.h"
#include "macsim/daemon/plist_text.h"
#include "macsim/daemon/sim_mac.h"
#include "macsim/host_root.h"

#include <json/reader.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace macsimd {

namespace {

// Recorded package content is cut here: enough to tell packages apart.
constexpr size_t kRecordedContent = 4096;

ToolHandler g_otherHdiutil = nullptr;

ToolResult fail(const std::string &text, int status = 1) {
    ToolResult result;
    result.status = status;
    result.err = text;
    return result;
}

bool readFile(const std::string &path, std::string &out) {
    std::ifstream in(macsim::hostPath(path), std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

std::string sha256Hex(const std::string &bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        return std::string();
    }
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

Json::Value &packageSignatures(SimMac &mac) {
    Json::Value &list = mac.description()["packageSignatures"];
    if (!list.isArray()) {
        list = Json::Value(Json::arrayValue);
    }
    return list;
}

// Remembers the signatures the image's files carry.
void recordSignatures(SimMac &mac, const Json::Value &image, bool &changed) {
    const Json::Value &signatures = image["signatures"];
    if (!signatures.isObject()) {
        return;
    }
    for (const std::string &name : signatures.getMemberNames()) {
        Json::Value record;
        record["sha256"] = sha256Hex(image["files"][name].asString());
        record["identity"] = signatures[name].asString();
        packageSignatures(mac).append(record);
        changed = true;
    }
}

bool readUpdateImage(const std::string &path, Json::Value &image) {
    std::string text;
    if (!readFile(path, text)) {
        return false;
    }
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    return Json::parseFromStream(builder, in, &image, &errors) && image.isObject() &&
           image["macsim-image"].asString() == "update";
}

Json::Value &attachedImages(SimMac &mac) {
    Json::Value &list = mac.description()["attachedImages"];
    if (!list.isArray()) {
        list = Json::Value(Json::arrayValue);
    }
    return list;
}

ToolResult attach(SimMac &mac, const std::string &path, const Json::Value &image, bool &changed) {
    const bool mount = !image.isMember("mount") || image["mount"].asBool();
    std::string point;
    if (mount) {
        const std::string base = "/Volumes/" + image["volume"].asString();
        point = base;
        for (int n = 1; std::filesystem::exists(macsim::hostPath(point)); ++n) {
            point = base + " " + std::to_string(n);
        }
        std::error_code failure;
        std::filesystem::create_directories(macsim::hostPath(point), failure);
        if (failure) {
            return fail("hdiutil: attach failed - " + failure.message() + "\n");
        }
        for (const std::string &name : image["files"].getMemberNames()) {
            std::ofstream out(macsim::hostPath(point + "/" + name), std::ios::binary);
            out << image["files"][name].asString();
        }
    }
    Json::Value record;
    record["image"] = path;
    record["mountPoint"] = point;
    attachedImages(mac).append(record);
    recordSignatures(mac, image, changed);
    changed = true;

    Json::Value entity;
    entity["content-hint"] = "Apple_HFS";
    entity["dev-entry"] = "/dev/disk" + std::to_string(40 + attachedImages(mac).size());
    if (mount) {
        entity["mount-point"] = point;
    }
    Json::Value answer;
    answer["system-entities"].append(entity);
    ToolResult result;
    result.out = toPlistXml(answer);
    return result;
}

bool detach(SimMac &mac, const std::string &point, bool &changed) {
    Json::Value &list = attachedImages(mac);
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        if (!point.empty() && list[i]["mountPoint"].asString() == point) {
            std::error_code ignored;
            std::filesystem::remove_all(macsim::hostPath(point), ignored);
            Json::Value removed;
            list.removeIndex(i, &removed);
            changed = true;
            return true;
        }
    }
    return false;
}

// hdiutil for update images; anything else goes to the disk tools' hdiutil
// when there is one.
ToolResult hdiutil(SimMac &mac, const std::vector<std::string> &args, bool &changed) {
    if (args.size() == 4 && args[0] == "attach" && args[1] == "-plist" && args[3] == "-nobrowse") {
        Json::Value image;
        if (readUpdateImage(args[2], image)) {
            return attach(mac, args[2], image, changed);
        }
        if (g_otherHdiutil == nullptr) {
            return fail("hdiutil: attach failed - image not recognized\n");
        }
    }
    if (args.size() == 2 && args[0] == "detach" && detach(mac, args[1], changed)) {
        ToolResult result;
        result.out = "\"" + args[1] + "\" ejected.\n";
        return result;
    }
    if (g_otherHdiutil != nullptr) {
        return g_otherHdiutil(mac, args, changed);
    }
    return fail("hdiutil: only update images are simulated here\n");
}

ToolResult installer(SimMac &mac, const std::vector<std::string> &args, bool &changed) {
    if (args.size() != 4 || args[0] != "-pkg" || args[2] != "-target") {
        return fail("Usage: installer -pkg <pathToPackage> -target <device>\n", 2);
    }
    std::string content;
    if (!readFile(args[1], content)) {
        return fail("installer: Error - the package path specified was invalid: '" + args[1] +
                    "'.\n");
    }
    Json::Value record;
    record["package"] = args[1];
    record["target"] = args[3];
    record["size"] = static_cast<Json::UInt64>(content.size());
    record["content"] = content.substr(0, kRecordedContent);
    Json::Value &list = mac.description()["installedPackages"];
    list.append(record);
    changed = true;
    ToolResult result;
    result.out = "installer: Package name is Norvane Halcyra Agent\ninstaller: Installing at base "
                 "path " +
                 args[3] + "\ninstaller: The install was successful.\n";
    return result;
}

// pkgutil --check-signature <package>: the signing identity and exit 0 for a
// package whose bytes carry a recorded signature, "no signature" and exit 1
// otherwise, in the layout the Mac's tool prints.
ToolResult pkgutil(SimMac &mac, const std::vector<std::string> &args, bool &) {
    if (args.size() != 2 || args[0] != "--check-signature") {
        return fail("usage: pkgutil --check-signature <package>\n", 2);
    }
    std::string content;
    if (!readFile(args[1], content)) {
        return fail("Error: file does not exist: " + args[1] + "\n");
    }
    const std::string name = std::filesystem::path(args[1]).filename().string();
    const std::string digest = sha256Hex(content);
    std::string identity;
    for (const Json::Value &record : packageSignatures(mac)) {
        if (!digest.empty() && record["sha256"].asString() == digest) {
            identity = record["identity"].asString();
        }
    }
    ToolResult result;
    result.out = "Package \"" + name + "\":\n";
    if (identity.empty()) {
        result.out += "   Status: no signature\n";
        result.status = 1;
        return result;
    }
    result.out += "   Status: signed by a developer certificate issued by Apple for distribution\n"
                  "   Signed with a trusted timestamp on: 2026-11-02 09:14:27 +0000\n"
                  "   Certificate Chain:\n"
                  "    1. " +
                  identity +
                  "\n"
                  "       Expires: 2031-02-01 22:12:15 +0000\n"
                  "       ----------------------------------------------------------------------\n"
                  "    2. Developer ID Certification Authority\n"
                  "       Expires: 2031-09-17 00:00:00 +0000\n"
                  "       ----------------------------------------------------------------------\n"
                  "    3. Apple Root CA\n"
                  "       Expires: 2035-02-09 21:40:36 +0000\n\n";
    return result;
}

} // namespace

void registerUpdateImageTools(CommandTable &table) {
    auto existing = table.tools.find("hdiutil");
    if (existing != table.tools.end() && existing->second != hdiutil) {
        g_otherHdiutil = existing->second;
    }
    table.tools["hdiutil"] = hdiutil;
    table.tools["installer"] = installer;
    table.tools["pkgutil"] = pkgutil;
}

} // namespace macsimd
