#pragma once

// The simulated Mac "storage" with its data volume resized, written as a
// fixture file of its own for the tests that back that volume up.

#include "testing/sandbox/mac_sandbox.h"

#include <json/json.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace vanetest {

// Writes the fixture to `path` and returns it: the volume `dataUuid` holds
// `dataSize` bytes, all of them used; `fullDiskAccess` as the Mac grants it.
inline std::string writeStorageFixture(const std::string &path, const std::string &dataUuid,
                                       uint64_t dataSize, bool fullDiskAccess) {
    Json::Value mac;
    std::ifstream in(MacSandbox::fixturePath("storage"));
    Json::CharReaderBuilder reader;
    std::string errors;
    Json::parseFromStream(reader, in, &mac, &errors);
    for (Json::Value &container : mac["containers"]) {
        for (Json::Value &volume : container["volumes"]) {
            if (volume["uuid"].asString() == dataUuid) {
                volume["dataSize"] = Json::UInt64(dataSize);
                volume["used"] = Json::UInt64(dataSize);
            }
        }
    }
    if (fullDiskAccess) {
        mac["host"]["fullDiskAccess"] = true;
    }
    std::ofstream(path) << mac.toStyledString();
    return path;
}

} // namespace vanetest
