#pragma once

// Helpers of the simulated Mac's integration tests: commands run through the
// product's Executor, answers read with its property-list reader.
#include "lib/mac-utils/executor.h"
#include "lib/mac-utils/property_list.h"
#include "macsim/sim_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace simtest {

inline ExecuteResult run(const std::string &command, int timeoutSeconds = 20) {
    Executor executor;
    return executor.executeCmd(command, 1, timeoutSeconds, false, false);
}

// Runs a -plist command and parses its answer; fails the test otherwise.
inline PropertyList plistOf(const std::string &command) {
    const ExecuteResult result = run(command);
    PropertyList list;
    EXPECT_EQ(result.exitCode, 0) << command << ": " << result.errorOutput;
    EXPECT_EQ(list.load(result.output), 0) << command << " printed: " << result.output;
    return list;
}

inline Json::Value state() {
    Json::Value mac;
    std::string error;
    EXPECT_TRUE(macsim::readState(mac, error)) << error;
    return mac;
}

inline void inject(const macsim::Fault &fault) {
    std::string error;
    ASSERT_TRUE(macsim::injectFault(fault, error)) << error;
}

// Waits (bounded) for a condition that another process brings about.
template <typename Fn>
bool eventually(Fn &&condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

} // namespace simtest
