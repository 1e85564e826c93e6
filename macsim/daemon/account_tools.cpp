// The Mac's account tools: the FileVault user list (fdesetup), group
// membership (dseditgroup), the boot policy (bputil), the bundle tool that
// makes and removes the backup's hidden user (nvqbackupservicectrl), the
// full-disk-access probe and password checks of local users. All answered
// from the users of the description; a user may carry "password",
// "fileVault", "admin", "hidden" and "secureToken".
#include "core/lib/encoding/encoding.h"
#include "macsim/daemon/command_table.h"
#include "macsim/daemon/sim_mac.h"
#include "macsim/host_root.h"

#include <openssl/rand.h>

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace macsimd {

namespace {

// The hidden user's short name, matched and added by bundleTool.
const char kHiddenUser[] = "_dirareridudeduzu";
// Paths on the simulated Mac, which hostPath maps below the host root before each access.
const char kKeyFile[] = "/Library/Norvane/Halcyra/data/.hidden-user-key";
const char kPasswordFile[] = "/Library/Norvane/Halcyra/data/en";

// Per thread: a tool that lets go of the Mac lock keeps its own input.
thread_local std::string g_toolInput;

// Returns a pointer into the description, or null when no user has that name; for duplicate names,
// the first match wins.
Json::Value *findUser(SimMac &mac, const std::string &name) {
    for (Json::Value &user : mac.description()["users"]) {
        if (user["name"].asString() == name) {
            return &user;
        }
    }
    return nullptr;
}

ToolResult fdesetup(SimMac &mac, const std::vector<std::string> &args, bool &) {
    ToolResult result;
    // Only the exact argument "list" is accepted; anything else exits with status 1.
    if (args.size() != 1 || args[0] != "list") {
        result.status = 1;
        result.err = "fdesetup: unsupported arguments\n";
        return result;
    }
    for (const Json::Value &user : mac.description()["users"]) {
        if (user["fileVault"].asBool()) {
            // The identifier is derived from the uid so the list is stable.
            char id[64];
            // Only the last twelve hex digits vary: uid 501 gives
            // 00005EC0-0000-4000-8000-0000000001F5.
            std::snprintf(id, sizeof(id), "%08X-0000-4000-8000-%012llX", 0x5ec0u,
                          static_cast<unsigned long long>(user["uid"].asInt64()));
            result.out += user["name"].asString() + "," + id + "\n";
        }
    }
    return result;
}

// "-q -o checkmember -m USER GROUP": 0 member, 67 not a member, 64 no such user.
ToolResult dseditgroup(SimMac &mac, const std::vector<std::string> &args, bool &) {
    ToolResult result;
    if (args.size() != 6 || args[0] != "-q" || args[1] != "-o" || args[2] != "checkmember" ||
        args[3] != "-m") {
        result.status = 1;
        result.err = "dseditgroup: unsupported arguments\n";
        return result;
    }
    const Json::Value *user = findUser(mac, args[4]);
    if (user == nullptr) {
        result.status = 64;
        result.out = "Username not found.\n";
        return result;
    }
    // Only the admin group is known, so any other group answers "not a member". Uid 0 belongs to
    // admin even without the flag.
    const bool member = args[5] == "admin" && ((*user)["admin"].asBool() || (*user)["uid"] == 0);
    result.status = member ? 0 : 67;
    result.out = member ? "yes " + args[4] + " is a member of " + args[5] + "\n"
                        : "no " + args[4] + " is NOT a member of " + args[5] + "\n";
    return result;
}

// "-d [-v GROUP]": the boot policy of the startup volume group, the security
// mode on the "smb0" line ("bootPolicy": "Full" | "Reduced" | "Permissive").
ToolResult bputil(SimMac &mac, const std::vector<std::string> &args, bool &) {
    ToolResult result;
    if (args.empty() || args[0] != "-d") {
        result.status = 1;
        result.err = "bputil: unsupported arguments\n";
        return result;
    }
    // Defaults to "Full" when the description names no policy.
    const std::string mode = mac.description().get("bootPolicy", "Full").asString();
    result.out = "Local Policy for volume group:\n"
                 "OS Type                                       : macOS\n"
                 "Security Mode: (smb0): " +
                 mode + " Security\n";
    return result;
}

bool readKey(std::string &key) {
    std::ifstream in(macsim::hostPath(kKeyFile), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    key = bytes.str();
    // Fails when the file cannot be read, or when it holds anything other than exactly 16 bytes.
    return in && key.size() == 16;
}

bool passwordMatches(const Json::Value &user, const std::string &password) {
    // A user without a "password" field never matches, not even an empty password.
    return user.isMember("password") && user["password"].asString() == password;
}

bool writePasswordFile(const std::string &data) {
    const std::string path = macsim::hostPath(kPasswordFile);
    const std::string temp = path + ".tmp";
    // Writes to a temporary file with owner-only access, then renames it over the target, so
    // readers see either the old content or the new, never a partial write.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    const bool written = ::write(fd, data.data(), data.size()) == ssize_t(data.size());
    ::close(fd);
    return written && ::rename(temp.c_str(), path.c_str()) == 0;
}

// "createHiddenUserIfNeeded ADMIN" with the administrator's password, AES-GCM
// under the key file and Base64, on standard input; "RemoveHiddenUser".
ToolResult bundleTool(SimMac &mac, const std::vector<std::string> &args, bool &changed) {
    ToolResult result;
    result.status = 1;
    // Rebuilds the users array without the hidden user. `changed` reports whether one was dropped,
    // and the call succeeds even when none existed.
    if (args.size() == 1 && args[0] == "RemoveHiddenUser") {
        Json::Value &users = mac.description()["users"];
        Json::Value kept(Json::arrayValue);
        for (const Json::Value &user : users) {
            if (user["name"].asString() != kHiddenUser) {
                kept.append(user);
            }
        }
        changed = kept.size() != users.size();
        users = kept;
        result.status = 0;
        return result;
    }
    if (args.size() != 2 || args[0] != "createHiddenUserIfNeeded") {
        result.err = "nvqbackupservicectrl: unsupported arguments\n";
        return result;
    }
    std::string key;
    if (!readKey(key)) {
        result.err = "nvqbackupservicectrl: no key\n";
        return result;
    }
    // Takes the input that setToolInput stored on this thread; trailing newlines and carriage
    // returns are stripped before decoding.
    std::string text = g_toolInput;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    // Base64 decodes to fewer bytes than its text, so a buffer the length of the text holds the
    // decoded bytes.
    std::string sealed(text.size(), '\0');
    uint64_t length = sealed.size();
    std::string password;
    // The decoded layout is a 12-byte nonce, the ciphertext, then a 16-byte tag, so 28 bytes is
    // the minimum. For example, 60 decoded bytes give the nonce at 0–11, the ciphertext at 12–43
    // and the tag at 44–59.
    if (!EncBase64Dec(text.c_str(), text.size(), reinterpret_cast<unsigned char *>(&sealed[0]),
                      &length) ||
        length < 28 ||
        !DecryptAesGcm128(key, sealed.substr(0, 12), sealed.substr(12, length - 28),
                          sealed.substr(length - 16, 16), password)) {
        result.err = "nvqbackupservicectrl: cannot read the password\n";
        return result;
    }
    const Json::Value *admin = findUser(mac, args[1]);
    // The named user must be an administrator with FileVault and this password; otherwise the tool
    // fails with status 1.
    if (admin == nullptr || !(*admin)["admin"].asBool() || !(*admin)["fileVault"].asBool() ||
        !passwordMatches(*admin, password)) {
        result.err = "nvqbackupservicectrl: authentication failed\n";
        return result;
    }
    // 18 random bytes encode to exactly 24 Base64 characters, with no padding.
    unsigned char raw[18];
    if (RAND_bytes(raw, sizeof(raw)) != 1) {
        // The status is still 1 from the start, and no message is set.
        return result;
    }
    unsigned char *encoded = SzBase64EncBuffer(raw, sizeof(raw));
    const std::string hiddenPassword = encoded != nullptr ? reinterpret_cast<char *>(encoded) : "";
    delete[] encoded;
    std::string stored;
    // The new password is sealed with the same key and stored before the description changes, so a
    // storage failure leaves the users untouched.
    if (hiddenPassword.empty() || !EncryptAesGcm128(key, hiddenPassword, stored) ||
        !writePasswordFile(stored)) {
        result.err = "nvqbackupservicectrl: cannot store the password\n";
        return result;
    }
    Json::Value *hidden = findUser(mac, kHiddenUser);
    // An existing hidden user is reused with the new password; otherwise one is appended with uid
    // 401 and the hidden flag set.
    if (hidden == nullptr) {
        Json::Value user;
        user["name"] = kHiddenUser;
        user["uid"] = 401;
        user["hidden"] = true;
        hidden = &mac.description()["users"].append(user);
    }
    (*hidden)["password"] = hiddenPassword;
    (*hidden)["secureToken"] = true;
    // Set even when only the password of an existing hidden user changed.
    changed = true;
    result.status = 0;
    return result;
}

// {"user", "password"} -> {"result": 0, "valid": bool}.
Json::Value authenticate(SimMac &mac, const Json::Value &request, bool &) {
    const Json::Value *user = findUser(mac, request["user"].asString());
    Json::Value reply;
    reply["result"] = 0;
    // An unknown user and a wrong password both answer result 0 with "valid" false, so the reply
    // cannot tell them apart.
    reply["valid"] = user != nullptr && passwordMatches(*user, request["password"].asString());
    return reply;
}

// {"uid"} -> {"result": 0, "name"}; ENOENT for no such user.
Json::Value userByUid(SimMac &mac, const Json::Value &request, bool &) {
    for (const Json::Value &user : mac.description()["users"]) {
        // The first user with the same uid wins; a request without a uid reads as uid 0.
        if (user["uid"].asInt64() == request["uid"].asInt64()) {
            Json::Value reply;
            reply["result"] = 0;
            reply["name"] = user["name"].asString();
            return reply;
        }
    }
    return callError("ENOENT");
}

} // namespace

// Stored per thread, so it must be set on the same thread that then runs the tool.
void setToolInput(const std::string &input) { g_toolInput = input; }

// Tools take an argument list and return a ToolResult, while calls take a JSON request and return
// a JSON reply. Registering a name again replaces the earlier handler.
void registerAccountTools(CommandTable &table) {
    table.tools["fdesetup"] = fdesetup;
    table.tools["dseditgroup"] = dseditgroup;
    table.tools["bputil"] = bputil;
    table.tools["nvqbackupservicectrl"] = bundleTool;
    table.calls["authenticate_user"] = authenticate;
    table.calls["user_by_uid"] = userByUid;
}

} // namespace macsimd
