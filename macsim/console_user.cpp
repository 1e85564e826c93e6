/*
 * Forwards the console-user and group-membership questions to the simulated Mac as "call" requests
 * through simRequest, and copies the reply's fields into the caller's out-parameters.
 */
#include "macsim/console_user.h"

#include "macsim/sim_link.h"

namespace macsim {

int copyConsoleUser(std::string &name, uid_t &uid) {
    Json::Value request;
    request["op"] = "call";
    request["call"] = "console_user";
    Json::Value reply;
    std::string error;
    // A failed link and a non-zero result both give -1; name and uid are then left untouched.
    if (!simRequest(request, reply, error) || reply["result"].asInt() != 0) {
        return -1;
    }
    name = reply["name"].asString();
    uid = static_cast<uid_t>(reply["uid"].asInt64());
    return 0;
}

int checkGroupMembership(uid_t uid, const std::string &group, bool &isMember) {
    // Cleared first, so every failure path leaves it false.
    isMember = false;
    Json::Value request;
    request["op"] = "call";
    request["call"] = "group_membership";
    request["path"] = group;
    request["group"] = group;
    request["uid"] = static_cast<Json::Int64>(uid);
    Json::Value reply;
    std::string error;
    if (!simRequest(request, reply, error) || reply["result"].asInt() != 0) {
        return -1;
    }
    isMember = reply["member"].asBool();
    return 0;
}

} // namespace macsim
