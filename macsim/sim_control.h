#pragma once

#include <json/value.h>

#include <chrono>
#include <string>
#include <vector>

// What a test or the sandbox command asks of macsimd besides the Mac's own
// calls: faults to inject, the journal of what ran, the state, shutdown.
namespace macsim {

// One outcome a fault forces on a matching command or call, in turn.
struct FaultStep {
    int exitStatus = 0;       // commands: the status to exit with
    std::string errorText;    // commands: printed on standard error
    std::string outputText;   // commands: printed on standard output
    std::string errnoName;    // calls: fail with this errno ("EBUSY"); empty: run normally
    bool hang = false;        // never answer, until the caller goes away
    int delayMs = 0;          // answer normally after this wait
    bool passThrough = false; // run normally (for a success inside a sequence)
};

// Applies to the command whose words start with `target` (the tool name, then
// leading arguments: "diskutil apfs list") or to the call of that name
// ("fs_snapshot_create"). Each match takes the next step; when the steps are
// used up the fault is gone, unless `repeatLast` keeps its last step.
struct Fault {
    std::string target;
    std::vector<FaultStep> steps;
    bool repeatLast = false;
};

// Shorthands for common faults.
Fault failCommand(const std::string &target, int exitStatus, const std::string &errorText);
Fault errnoSequence(const std::string &call, const std::vector<std::string> &errnoNames);
Fault hangForever(const std::string &target);

// Each returns false with `error` set when macsimd cannot be asked.
bool injectFault(const Fault &fault, std::string &error);
bool clearFaults(std::string &error);
// Every command and call so far, oldest first: {"what", "outcome"} where the
// outcome is "done", "fault", "abandoned" (the caller went away) or "refused".
bool readJournal(Json::Value &journal, std::string &error);
// Commands and calls being served right now.
bool activeOperations(int &count, std::string &error);
// Of those, the ones an injected hang or delay holds: a test that waits for
// its hanging command must not take any other call in flight for it.
bool heldOperations(int &count, std::string &error);
// The whole simulated Mac, as saved in its state folder.
bool readState(Json::Value &state, std::string &error);
bool ping(std::string &error);
// Asks macsimd to stop and waits at most `limit` for its answer: whoever
// stops it must be able to go on to a kill when it does not answer.
bool shutdownSim(std::string &error, std::chrono::milliseconds limit = std::chrono::seconds(5));

} // namespace macsim
