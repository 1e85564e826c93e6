/*
 * Builds fault descriptions and sends them to macsimd as JSON requests, alongside journal, state,
 * ping and shutdown queries. Every public call goes through control, which stamps the operation
 * name on the request. A lost link and an "error" member in the reply both become a false result
 * with error set.
 */
#include "macsim/sim_control.h"

#include "macsim/sim_link.h"

namespace macsim {

namespace {

// A zero or negative limit uses simRequest's own default wait; a positive one is passed through.
bool control(const std::string &op, Json::Value request, Json::Value &reply, std::string &error,
             std::chrono::milliseconds limit = std::chrono::milliseconds::zero()) {
    request["op"] = op;
    const bool answered = limit > std::chrono::milliseconds::zero()
                              ? simRequest(request, reply, error, limit)
                              : simRequest(request, reply, error);
    if (!answered) {
        return false;
    }
    // macsimd reports a refusal inside an answered reply, and its text replaces whatever error
    // held.
    if (reply.isMember("error")) {
        error = reply["error"].asString();
        return false;
    }
    return true;
}

} // namespace

Fault failCommand(const std::string &target, int exitStatus, const std::string &errorText) {
    Fault fault;
    fault.target = target;
    FaultStep step;
    step.exitStatus = exitStatus;
    step.errorText = errorText;
    fault.steps.push_back(step);
    return fault;
}

// Each name becomes one step, in order, and an empty name becomes a pass-through step. For example
// {"EBUSY", "", "EIO"} fails, then runs normally, then fails, and the fault is gone after the
// third match.
Fault errnoSequence(const std::string &call, const std::vector<std::string> &errnoNames) {
    Fault fault;
    fault.target = call;
    for (const std::string &name : errnoNames) {
        FaultStep step;
        step.errnoName = name;
        step.passThrough = name.empty();
        fault.steps.push_back(step);
    }
    return fault;
}

Fault hangForever(const std::string &target) {
    Fault fault;
    fault.target = target;
    FaultStep step;
    step.hang = true;
    fault.steps.push_back(step);
    // repeatLast keeps the single hang step, so every later match hangs as well.
    fault.repeatLast = true;
    return fault;
}

bool injectFault(const Fault &fault, std::string &error) {
    Json::Value request;
    request["target"] = fault.target;
    request["repeatLast"] = fault.repeatLast;
    // Every field of every step is sent, defaults included, so macsimd always receives a full
    // step.
    request["steps"] = Json::arrayValue;
    for (const FaultStep &step : fault.steps) {
        Json::Value item;
        item["exitStatus"] = step.exitStatus;
        item["stderr"] = step.errorText;
        item["stdout"] = step.outputText;
        item["errno"] = step.errnoName;
        item["hang"] = step.hang;
        item["delayMs"] = step.delayMs;
        item["passThrough"] = step.passThrough;
        request["steps"].append(item);
    }
    Json::Value reply;
    return control("fault", request, reply, error);
}

bool clearFaults(std::string &error) {
    Json::Value reply;
    return control("clearFaults", Json::objectValue, reply, error);
}

bool readJournal(Json::Value &journal, std::string &error) {
    Json::Value reply;
    if (!control("journal", Json::objectValue, reply, error)) {
        return false;
    }
    journal = reply["journal"];
    return true;
}

// The active and held counts come from the same journal reply as readJournal, under other members;
// each call makes its own request.
bool activeOperations(int &count, std::string &error) {
    Json::Value reply;
    if (!control("journal", Json::objectValue, reply, error)) {
        return false;
    }
    count = reply["active"].asInt();
    return true;
}

bool heldOperations(int &count, std::string &error) {
    Json::Value reply;
    if (!control("journal", Json::objectValue, reply, error)) {
        return false;
    }
    count = reply["held"].asInt();
    return true;
}

bool readState(Json::Value &state, std::string &error) {
    Json::Value reply;
    if (!control("state", Json::objectValue, reply, error)) {
        return false;
    }
    state = reply["state"];
    return true;
}

bool ping(std::string &error) {
    Json::Value reply;
    return control("ping", Json::objectValue, reply, error);
}

bool shutdownSim(std::string &error, std::chrono::milliseconds limit) {
    Json::Value reply;
    return control("shutdown", Json::objectValue, reply, error, limit);
}

} // namespace macsim
