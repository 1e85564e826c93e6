#pragma once

#include <json/value.h>

#include <deque>
#include <string>
#include <vector>

namespace macsimd {

// Faults that tests inject, per command (by its leading words) or per call.
class FaultTable {
public:
    struct Step {
        int exitStatus = 0;
        std::string errorText;
        std::string outputText;
        std::string errnoName;
        bool hang = false;
        int delayMs = 0;
        bool passThrough = false;
    };

    // From the control request {"target", "steps": [...], "repeatLast"};
    // false for a request without target or steps.
    bool add(const Json::Value &request);
    void clear();
    // The next step of the first fault whose target words start `words`.
    bool take(const std::vector<std::string> &words, Step &step);

private:
    struct Fault {
        std::vector<std::string> target;
        std::deque<Step> steps;
        bool repeatLast = false;
    };
    std::vector<Fault> m_faults;
};

} // namespace macsimd
