// Who uses the Mac: the user logged in at the console and group membership,
// answered from the users of the description.
#include "macsim/daemon/command_table.h"
#include "macsim/daemon/sim_mac.h"

namespace macsimd {

namespace {

// {"result": 0, "name", "uid"} for the console user; ENOENT when nobody is
// logged in at the console.
Json::Value consoleUser(SimMac &mac, const Json::Value &, bool &) {
    for (const Json::Value &user : mac.description()["users"]) {
        if (user["console"].asBool()) {
            Json::Value reply;
            reply["result"] = 0;
            reply["name"] = user["name"].asString();
            reply["uid"] = user["uid"].asInt64();
            return reply;
        }
    }
    return callError("ENOENT");
}

// {"result": 0, "member": bool} for "uid" in "group"; only the group "admin"
// is known (its members are the users marked admin, and root). ENOENT for an
// unknown group.
Json::Value groupMembership(SimMac &mac, const Json::Value &request, bool &) {
    if (request["group"].asString() != "admin") {
        return callError("ENOENT");
    }
    const Json::Int64 uid = request["uid"].asInt64();
    bool member = uid == 0;
    for (const Json::Value &user : mac.description()["users"]) {
        if (user["uid"].asInt64() == uid && user["admin"].asBool()) {
            member = true;
        }
    }
    Json::Value reply;
    reply["result"] = 0;
    reply["member"] = member;
    return reply;
}

// The identity store's look-up by name: {"name", "method" (1 equals, 2
// begins with), "class" (1 users)} -> {"result": 0, "names": [...]}, the short
// names of every user whose short name or full name ("fullName") matches.
// Only users are known to it.
Json::Value identityQuery(SimMac &mac, const Json::Value &request, bool &) {
    const std::string name = request["name"].asString();
    const bool prefix = request["method"].asInt() == 2;
    const auto matches = [&](const Json::Value &text) {
        const std::string value = text.asString();
        return prefix ? !value.empty() && value.compare(0, name.size(), name) == 0
                      : !value.empty() && value == name;
    };
    Json::Value reply;
    reply["result"] = 0;
    reply["names"] = Json::arrayValue;
    if (request["class"].asInt() != 1) {
        return reply;
    }
    for (const Json::Value &user : mac.description()["users"]) {
        if (matches(user["name"]) || matches(user["fullName"])) {
            reply["names"].append(user["name"].asString());
        }
    }
    return reply;
}

} // namespace

void registerUserCalls(CommandTable &table) {
    table.calls["console_user"] = consoleUser;
    table.calls["group_membership"] = groupMembership;
    table.calls["identity_query"] = identityQuery;
}

} // namespace macsimd
