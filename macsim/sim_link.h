#pragma once

#include <json/value.h>

#include <chrono>
#include <string>

// The link between the simulated Mac's callers (the tool client, the snapshot
// and mount-table calls, tests) and the process that plays the Mac, macsimd.
// Requests and replies are JSON documents, each sent as a 4-byte big-endian
// length followed by the compact JSON text, over a Unix stream socket in the
// sandbox's root folder.
namespace macsim {

// The folder of macsimd's socket, state and log: hostPath("/.macsim").
std::string simFolder();
// simFolder() + "/macsimd.sock".
std::string simSocketPath();
// Where the Mac's tools note the descriptors they were started with, while a
// test asks for it by making the file: each run of a tool appends one line,
// a JSON document {"tool", "pids": [its own, its parent's, ... up to 1],
// "descriptors": [{"fd", "target"} of each above 2]}.
std::string toolDescriptorRecordPath();

// Largest frame either side accepts, so a broken peer cannot make us allocate
// without bound.
constexpr size_t kMaxFrameBytes = 64u << 20;

// Whole-frame I/O on a connected socket; false on any error or a closed peer.
bool writeFrame(int fd, const Json::Value &message);
bool readFrame(int fd, Json::Value &message);

// Sends one request to macsimd and waits for its reply. On failure (macsimd
// not reachable, not owned by root or by this user, refused, closed early)
// returns false with `error` set. The reply's own "error" member, if any, is
// left to the caller.
bool simRequest(const Json::Value &request, Json::Value &reply, std::string &error);
// The same within `limit` from the call, connecting, sending and reading the
// reply together: for callers that must not wait on a macsimd that stopped
// answering (a stopped process, a stuck server thread).
bool simRequest(const Json::Value &request, Json::Value &reply, std::string &error,
                std::chrono::milliseconds limit);

// A connected socket to macsimd, checked to belong to root or to this user;
// -1 with `error` set.
int simConnect(std::string &error);
// Raw bytes after a frame (structure data of the IOKit calls).
bool writeBytes(int fd, const void *data, size_t size);
bool readBytes(int fd, void *data, size_t size);

// Errno values cross the link by name ("EBUSY"), so the numbers of the Mac
// stay in this layer. Unknown names map to EIO, unknown numbers to "EIO".
int errnoFromName(const std::string &name);
std::string errnoName(int value);

} // namespace macsim
