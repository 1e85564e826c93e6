/*
 * Keeps test faults in the order they were added and hands out their steps one at a time. add
 * parses a control request into target words and a queue of steps. take finds the first fault
 * whose target is a prefix of a command's words and pops its next step. With repeatLast the last
 * step is kept for good; without it, the fault is dropped once its steps run out.
 */
#include "macsim/daemon/fault_table.h"

#include <sstream>

namespace macsimd {

bool FaultTable::add(const Json::Value &request) {
    Fault fault;
    std::istringstream words(request["target"].asString());
    for (std::string word; words >> word;) {
        fault.target.push_back(word);
    }
    for (const Json::Value &item : request["steps"]) {
        Step step;
        step.exitStatus = item["exitStatus"].asInt();
        step.errorText = item["stderr"].asString();
        step.outputText = item["stdout"].asString();
        step.errnoName = item["errno"].asString();
        step.hang = item["hang"].asBool();
        step.delayMs = item["delayMs"].asInt();
        step.passThrough = item["passThrough"].asBool();
        fault.steps.push_back(step);
    }
    fault.repeatLast = request["repeatLast"].asBool();
    if (fault.target.empty() || fault.steps.empty()) {
        return false;
    }
    m_faults.push_back(fault);
    return true;
}

void FaultTable::clear() {
    m_faults.clear();
}

bool FaultTable::take(const std::vector<std::string> &words, Step &step) {
    for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
        // A target longer than the command never matches, which also keeps std::equal inside
        // words; target ["git"] matches words ["git", "push"].
        if (it->target.size() > words.size() ||
            !std::equal(it->target.begin(), it->target.end(), words.begin())) {
            continue;
        }
        step = it->steps.front();
        if (it->steps.size() > 1 || !it->repeatLast) {
            it->steps.pop_front();
        }
        if (it->steps.empty()) {
            m_faults.erase(it);
        }
        return true;
    }
    return false;
}

} // namespace macsimd
