/*
 * Answers sysctlbyname by asking macsimd for the named value and laying its typed reply out as the
 * bytes the caller's buffer expects.
 */
#include "macsim/sysctl.h"

#include "macsim/sim_link.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/time.h>

int sysctlbyname(const char *name, void *oldp, size_t *oldlenp, void *newp, size_t) {
    // The name is sent to macsimd, and oldlenp carries the buffer size in and the result size out,
    // so neither may be null.
    if (name == nullptr || oldlenp == nullptr) {
        errno = EFAULT;
        return -1;
    }
    // Checked before macsimd is contacted, so an attempt to set a value gets EPERM even when no
    // simulated Mac runs.
    if (newp != nullptr) {
        errno = EPERM;
        return -1;
    }
    Json::Value request;
    request["op"] = "call";
    request["call"] = "sysctlbyname";
    request["path"] = name; // names the value in macsimd's journal
    request["name"] = name;
    Json::Value reply;
    std::string error;
    if (!macsim::simRequest(request, reply, error)) {
        // A failure of the link carries no errno from the Mac, so it becomes EIO.
        errno = EIO;
        return -1;
    }
    if (reply["result"].asInt() != 0) {
        errno = macsim::errnoFromName(reply["errno"].asString());
        return -1;
    }

    std::string bytes;
    const std::string type = reply["type"].asString();
    if (type == "string") {
        bytes = reply["value"].asString();
        // The NUL counts in the length: "abc" takes 4 bytes.
        bytes.push_back('\0');
    } else if (type == "int32") {
        // Read as 64-bit, then narrowed to 32 bits and laid out in host byte order.
        const int32_t value = static_cast<int32_t>(reply["value"].asInt64());
        bytes.assign(reinterpret_cast<const char *>(&value), sizeof value);
    } else if (type == "int64") {
        const int64_t value = reply["value"].asInt64();
        bytes.assign(reinterpret_cast<const char *>(&value), sizeof value);
    } else if (type == "timeval") {
        struct timeval value {};
        // Only seconds are filled; tv_usec stays 0 from the value-initialisation.
        value.tv_sec = static_cast<time_t>(reply["value"].asInt64());
        bytes.assign(reinterpret_cast<const char *>(&value), sizeof value);
    } else {
        errno = EIO;
        return -1;
    }
    if (oldp == nullptr) {
        *oldlenp = bytes.size();
        return 0;
    }
    // Copies the smaller of the two sizes: a 4-byte buffer given an int64 gets its first 4 bytes,
    // *oldlenp becomes 4, and the call fails with ENOMEM.
    const size_t copied = bytes.size() < *oldlenp ? bytes.size() : *oldlenp;
    std::memcpy(oldp, bytes.data(), copied);
    *oldlenp = copied;
    if (copied < bytes.size()) {
        errno = ENOMEM;
        return -1;
    }
    return 0;
}
