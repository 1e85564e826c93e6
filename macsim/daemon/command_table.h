#pragma once

#include <json/value.h>

#include <map>
#include <string>
#include <vector>

namespace macsimd {

class SimMac;

// What a simulated tool prints and how it exits.
struct ToolResult {
    int status = 0;
    std::string out;
    std::string err;
};

// A tool of the Mac, chosen by the client's argv[0]: gets the arguments after
// the program name; sets `changed` when it altered the Mac.
typedef ToolResult (*ToolHandler)(SimMac &mac, const std::vector<std::string> &args, bool &changed);
// A system call of the Mac: gets the request, answers {"result": 0, ...} or
// {"result": -1, "errno": "ENOENT"}.
typedef Json::Value (*CallHandler)(SimMac &mac, const Json::Value &request, bool &changed);

// Everything the simulated Mac can run. Each group of tools or calls
// registers itself here, so new ones (disk images, asr, the kernel
// extension's host) join the same process.
struct CommandTable {
    std::map<std::string, ToolHandler> tools;
    std::map<std::string, CallHandler> calls;
};

void registerDiskTools(CommandTable &table);
void registerSnapshotCalls(CommandTable &table);
void registerHostTools(CommandTable &table);
void registerUserCalls(CommandTable &table);
void registerAccountTools(CommandTable &table);
// The keychain tool (certificate export).
void registerKeychainTools(CommandTable &table);

// zprint: the kernel's memory zones.
void registerZoneTools(CommandTable &table);
// log show: the unified log.
void registerLogTools(CommandTable &table);
// What the running tool got on its standard input (the tool client sends it
// only for the tools that read it); set for the tool that runs on this thread.
void setToolInput(const std::string &input);

void registerEventCalls(CommandTable &table);

// mdutil and tmutil, which record their exclusions on the volume.
void registerVolumeAdminTools(CommandTable &table);
// diskutil apfs addVolume: a new volume in the container, mounted under
// /Volumes.
ToolResult addApfsVolume(SimMac &mac, const std::vector<std::string> &args, bool &changed);

// Serves a connection that listens to the Mac's system events (op "events")
// until the listener or macsimd (stopFd readable) goes away.
void serveEventStream(int fd, int stopFd);

// Update images for hdiutil (other images go to an hdiutil registered before)
// and the package installer: register after the other tools.
void registerUpdateImageTools(CommandTable &table);

// Hands standard output of the running tool to its caller at once (tools
// whose output is a progress report): kStreamed; kNotStreaming when the
// caller takes the output only at the end (the tool keeps it in its result);
// kCallerGone when the caller went away (the tool may stop).
enum StreamResult { kStreamed, kNotStreaming, kCallerGone };
StreamResult streamToolOutput(const std::string &text);

// Answer of a failed call.
Json::Value callError(const char *errnoName);

} // namespace macsimd
