#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// The state behind DeviceInfo. initialize() holds the mutex from start to
// end; the getters take it briefly and return copies. getMacAddress,
// getComputerName and getIpList touch no member.
class DeviceInfoImpl {
public:
    int initialize();
    // The identifier rule alone (initialize() runs it too).
    void initializeUuid();

    uint32_t getCpuNumber();
    uint32_t getMemorySize();
    std::string getOsVersion();
    std::string getOsDistro();
    std::string getOsArch();
    bool isArm();
    uint32_t getMajorVersion();
    std::string getUuid();

    // The smallest physical MAC address, else the smallest virtual one, else "".
    std::string getMacAddress();
    std::string getComputerName();
    std::vector<std::string> getIpList();

    // "Mac OS 13" for "13", ..., "Mac" for a major version it does not know.
    static std::string getOsTypeFromMajor(const std::string &major);

    // Where the identifier is kept between starts.
    static std::string uuidFilePath();

private:
    int initializeLocked();
    void initializeUuidLocked();

    std::mutex m_mutex;
    uint32_t m_cpuNumber = 0;
    uint32_t m_memorySize = 0;
    std::string m_osVersion;
    std::string m_osDistro;
    bool m_x64 = false;
    bool m_arm = false;
    std::string m_uuid;
    uint32_t m_majorVersion = 0;
};
