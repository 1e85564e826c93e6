/*
 * Answers "get_connection_info" with a "device" block of checks on the Mac and, only when a server
 * name is stored, "connection", "proxy" and "status" blocks from ConnectionManager and the stored
 * auth service data. The arm-only checks need the requesting user's name, which comes from the
 * credentials the dispatcher keeps for the handling thread, so callerName gives a name only while
 * a request is being handled. A check that cannot run leaves a default instead of failing the
 * request.
 */
#include "service-handlers/service_get_connection_info_handler.h"

#include "core/lib/log/logger.h"
#include "kext/io_controller.h"
#include "lib/connection/connection_info.h"
#include "lib/connection/connection_manager.h"
#include "lib/protocol/pobject.h"
#include "macsim/sim_link.h"
#include "platform/mac/cmd_runner.h"
#include "platform/mac/device_info.h"
#include "platform/mac/disk_command_utils.h"
#include "platform/mac/hidden_user.h"
#include "service-handlers/service_command_dispatcher.h"
#include "system-db/backup_data_manager.h"

namespace {

const char kComponent[] = "default_component";

// The short name of the requesting user, from the socket's credentials: a
// request cannot name someone else. Empty when it cannot be told.
std::string callerName() {
    const LocalCaller &caller = ServiceCommandDispatcher::currentCaller();
    if (!caller.known) {
        return "";
    }
    Json::Value request;
    request["op"] = "call";
    request["call"] = "user_by_uid";
    request["uid"] = static_cast<Json::Int64>(caller.uid);
    Json::Value reply;
    std::string error;
    if (!macsim::simRequest(request, reply, error) || reply["result"].asInt() != 0) {
        return "";
    }
    return reply["name"].asString();
}

// False only when the startup volume group's boot policy is "Full".
bool bootSecurityAllowsKext() {
    CmdRunner runner;
    std::string boot;
    std::string group;
    bool found = false;
    if (runner.getBootByBless(boot) != 0 || boot.empty()) {
        VANE_LOG(ERROR, kComponent, "Can not get Boot identifier");
    } else if (runner.getDiskProperty(boot, "APFSVolumeGroupID", group, 1) != 0 || group.empty()) {
        VANE_LOG(ERROR, kComponent,
                 "Failed to get volume group identifier (APFSVolumeGroupID) from plist");
    } else {
        found = true;
    }
    if (!found) {
        VANE_LOG(ERROR, kComponent,
                 "fail to get blessed volume group UUID, execute bputil -d without -v option");
    }
    std::vector<std::string> argv{"/usr/bin/bputil", "-d"};
    if (found) {
        argv.push_back("-v");
        argv.push_back(group);
    }
    const hidden_user::RunResult run = hidden_user::runProgram(argv);
    // The command line is joined only for the log message.
    std::string text = argv[0];
    for (size_t i = 1; i < argv.size(); ++i) {
        text += " " + argv[i];
    }
    if (run.status != 0) {
        VANE_LOG(ERROR, kComponent, "'%s' failed with %d, detail '%s'", text.c_str(), run.status,
                 run.output.c_str());
        return true;
    }
    // Only the "smb0" line holds the security mode.
    size_t start = 0;
    // Output is split on '\n', and a last line without one ends at the text's length. Example:
    // "a\nsmb0: Full" gives "a", then start 2 and end 12, so the line "smb0: Full" returns false.
    while (start < run.output.size()) {
        size_t end = run.output.find('\n', start);
        if (end == std::string::npos) {
            end = run.output.size();
        }
        const std::string line = run.output.substr(start, end - start);
        if (line.find("smb0") != std::string::npos && line.find("Full") != std::string::npos) {
            VANE_LOG(INFO, kComponent, "Security mode is Full");
            return false;
        }
        start = end + 1;
    }
    return true;
}

} // namespace

int ServiceGetConnectionInfoHandler::handle(const PObject &request, PObject &response) {
    ConnectionInfo link;
    ProxyInfo proxy;
    ConnectionManager::getInstance().getConnectionInfo(link, proxy);
    ServiceStatus loginStatus = SERVICE_STATUS_NONE;
    PObject content;
    BackupDataManager::getInstance()->getServiceData(BackupDataManager::TYPE_AUTH, loginStatus,
                                                     content);

    // False when the request has no "test_permission".
    response["test_permission"] =
        request.hasMember("test_permission") && request["test_permission"].asBool();
    DeviceInfo &device = DeviceInfo::getInstance();
    PObject &facts = response["device"];
    facts["arch"] = device.getOsArch();
    facts["os"] = static_cast<int>(device.getMajorVersion());
    facts["kext_status"] = !IOController::getInstance()->getLoadedKext().empty();
    facts["fda_status"] = checkFullDiskAccess();
    // The four m1_ facts stay true on a Mac that is not arm, so there they report nothing to
    // grant.
    facts["m1_secure_token"] = true;
    facts["m1_boot_security"] = true;
    facts["m1_file_vault"] = true;
    facts["m1_admin_user"] = true;
    if (device.isArm()) {
        // Looked up once for the FileVault and admin checks; empty when the caller cannot be told.
        const std::string loginUser = callerName();
        facts["m1_secure_token"] = hidden_user::checkSecureToken();
        facts["m1_boot_security"] = bootSecurityAllowsKext();
        facts["m1_file_vault"] = hidden_user::checkFileVault(loginUser);
        // checkAdminUser reports an administrator with 0.
        facts["m1_admin_user"] = hidden_user::checkAdminUser(loginUser) == 0;
    }

    // With no stored server name, the connection, proxy and status blocks are left out, though the
    // auth data was read.
    if (!link.server_name.empty()) {
        PObject &connection = response["connection"];
        connection["address"] = link.server_name;
        connection["username"] = link.username;
        connection["port"] = static_cast<int>(link.server_port);
        connection["ssl_allow_untrust"] = link.ssl_allow_untrust;
        PObject &settings = response["proxy"];
        settings["use_proxy"] = proxy.use_proxy;
        settings["use_sys_proxy"] = proxy.use_sys_proxy;
        settings["active_auth"] = proxy.active_auth;
        settings["proxy_ip"] = proxy.proxy_ip;
        settings["proxy_port"] = static_cast<int>(proxy.proxy_port);
        settings["proxy_username"] = proxy.user_name;
        // Any local user may ask: the key stays for clients, the password not.
        settings["proxy_password"] = "";
        settings["has_proxy_password"] = !proxy.password.empty();
        settings["host"] = proxy.host;
        settings["domain"] = proxy.domain;
        response["status"] = loginStatus;
    }
    return 0;
}
