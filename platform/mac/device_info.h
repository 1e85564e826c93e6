#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class DeviceInfoImpl;

// What the daemon knows of the Mac it runs on, collected once at start-up by
// initialize(): the device identifier the backup server knows it by, the
// macOS generation, the processor family, the processor count and the memory
// size. Host name, MAC address and IP addresses are asked afresh on each
// call. Before initialize() the getters give 0, false, "" and "arm".
class DeviceInfo {
public:
    static DeviceInfo &getInstance();

    // 0, or -1 at the first step that fails (the members set before it stay).
    int initialize();

    uint32_t getCpuNumber();
    // In MiB.
    uint32_t getMemorySize();
    // "Mac OS 14(64-bit)(arm)"
    std::string getOsVersion();
    // "Mac OS 14"
    std::string getOsDistro();
    // "x64" or "arm"
    std::string getOsArch();
    bool isArm();
    // macOS 10 to 14 as 1 to 5; 0 for any other.
    uint32_t getMajorVersion();
    std::string getUuid();

    std::string getMacAddress();
    std::string getComputerName();
    std::vector<std::string> getIpList();

    DeviceInfo(const DeviceInfo &) = delete;
    DeviceInfo &operator=(const DeviceInfo &) = delete;

private:
    DeviceInfo();
    ~DeviceInfo();

    std::unique_ptr<DeviceInfoImpl> m_impl;
};
