/*
 * Answers the hidden-user and full-disk-access requests; the two checks each put one boolean into
 * the reply. Creating the hidden user on a non-Arm Mac only opens the password file under the host
 * root. On Arm the handler checks that the user is an administrator with FileVault, seals the
 * password with hidden_user's key, base64-encodes it and passes it to the bundle tool on standard
 * input. Every failure goes through fail.
 */
#include "service-handlers/secure_token_handlers.h"

#include "core/lib/encoding/encoding.h"
#include "core/lib/log/logger.h"
#include "lib/protocol/pobject.h"
#include "macsim/host_root.h"
#include "platform/mac/device_info.h"
#include "platform/mac/disk_command_utils.h"
#include "platform/mac/hidden_user.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

const char kComponent[] = "default_component";
const char kPasswordFile[] = "/Library/Norvane/Halcyra/data/en";

// The error_code values of create_secure_token's failures; below, checkAdminUser's -3 maps to
// kNotAdmin and its -2 to kNoSuchUser.
enum CreateError {
    kNoSuchUser = -1,
    kNotAdmin = -2,
    kNoFileVault = -3,
    kOtherFailure = -4,
};

// Puts the code under error.error_code and returns -1, so every failure gives the handler result
// -1 whatever the code.
int fail(PObject &response, int code) {
    response["error"]["error_code"] = code;
    return -1;
}

// Quotes only the program path and joins the arguments with spaces, e.g. {tool,
// "RemoveHiddenUser"} gives 'tool' RemoveHiddenUser; argv must not be empty.
std::string commandText(const std::vector<std::string> &argv) {
    std::string text = "'" + argv[0] + "'";
    for (size_t i = 1; i < argv.size(); ++i) {
        text += " " + argv[i];
    }
    return text;
}

} // namespace

int CheckSecureTokenHandler::handle(const PObject &, PObject &response) {
    response["device"]["m1_secure_token"] = hidden_user::checkSecureToken();
    return 0;
}

int CheckFullDiskAccessHandler::handle(const PObject &, PObject &response) {
    response["device"]["fda_status"] = checkFullDiskAccess();
    return 0;
}

int CreateSecureTokenHandler::handle(const PObject &request, PObject &response) {
    // An empty map, not null: a handled request, not one the daemon did not
    // run (null) or refused to run (its named refusal).
    response.asMap();
    if (!DeviceInfo::getInstance().isArm()) {
        // Intel Macs need no hidden user: an empty password file says so.
        const int fd = ::open(macsim::hostPath(kPasswordFile).c_str(),
                              O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            ::close(fd);
        }
        return 0;
    }
    // A missing username or password reads as empty and goes through the same checks.
    const std::string username =
        request.hasMember("username") ? request["username"].asString() : std::string();
    const std::string password =
        request.hasMember("password") ? request["password"].asString() : std::string();

    // Only 0 lets the request on. The admin check comes before the FileVault check, so a non-admin
    // is reported as such even without FileVault.
    const int admin = hidden_user::checkAdminUser(username);
    if (admin == -3) {
        VANE_LOG(ERROR, kComponent, "User (%s) is not an admin user", username.c_str());
        return fail(response, kNotAdmin);
    }
    if (admin == -2) {
        VANE_LOG(ERROR, kComponent, "User (%s) is not existed", username.c_str());
        return fail(response, kNoSuchUser);
    }
    if (admin != 0) {
        VANE_LOG(ERROR, kComponent, "Unrecognized output for checkAdminUser");
        return fail(response, kOtherFailure);
    }
    if (!hidden_user::checkFileVault(username)) {
        VANE_LOG(ERROR, kComponent, "User (%s) dont have file vault permission", username.c_str());
        return fail(response, kNoFileVault);
    }

    const std::vector<std::string> argv{hidden_user::bundleToolPath(), "createHiddenUserIfNeeded",
                                        username};
    std::string key;
    std::string sealed;
    // Encryption is tried only once a key was obtained; the sealed bytes become base64 text before
    // they reach the tool.
    if (!hidden_user::getEncKey(key) || !EncryptAesGcm128(key, password, sealed)) {
        VANE_LOG(ERROR, kComponent, "Fail to encrypt password");
        return fail(response, kOtherFailure);
    }
    unsigned char *encoded = SzBase64EncBuffer(reinterpret_cast<const unsigned char *>(sealed.data()),
                                               static_cast<int>(sealed.size()));
    std::string text = encoded != nullptr ? reinterpret_cast<char *>(encoded) : "";
    // The encoder's buffer is the caller's to free with delete[]; a null result leaves text empty,
    // which fails below.
    delete[] encoded;
    if (text.empty()) {
        VANE_LOG(ERROR, kComponent, "Fail to encode user password");
        VANE_LOG(ERROR, kComponent, "Fail to encrypt password");
        return fail(response, kOtherFailure);
    }
    // The password goes to the tool alone, on its standard input: never in
    // the daemon's environment, where every command it starts would see it.
    const hidden_user::RunResult run = hidden_user::runProgram(argv, text + "\n");
    // The logged command holds the tool path, the action and the username only, never the
    // password.
    if (run.status != 0) {
        VANE_LOG(ERROR, kComponent, "'%s' failed with %d, detail '%s'", commandText(argv).c_str(),
                 run.status, run.output.c_str());
        return fail(response, kOtherFailure);
    }
    return 0;
}

int RemoveSecureTokenHandler::handle(const PObject &, PObject &response) {
    response.asMap();
    const std::vector<std::string> argv{hidden_user::bundleToolPath(), "RemoveHiddenUser"};
    const hidden_user::RunResult run = hidden_user::runProgram(argv);
    if (run.status != 0) {
        VANE_LOG(ERROR, kComponent, "'%s' failed with %d, detail '%s'", commandText(argv).c_str(),
                 run.status, run.output.c_str());
        // Said in the reply too, so the command-line tool can report it.
        return fail(response, kOtherFailure);
    }
    return 0;
}
