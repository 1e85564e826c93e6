#pragma once

#include "shared-struct/log_type.h"

#include <map>
#include <string>

namespace Json {
class Value;
}
class BackupRestoreEvent;

// Entries of the activity log, timed on the server's clock, stored in the
// local log database and/or queued for upload. Always 0: the database and the
// queue log their own failures.
int InsertActivityLog(vanenvk::LogType type, const std::string &event, bool upload, bool local);
int InsertActivityLog(vanenvk::LogType type, const Json::Value &event, bool upload, bool local);
// An entry of one backup or restore run, stamped with the run's identifiers
// so that the server can attach it to the run's result.
int InsertRunningTaskLog(vanenvk::LogType type, const Json::Value &params,
                         const BackupRestoreEvent &event, bool upload);

// No notification centre is used on this platform.
bool SendNotification(const std::string &title, const std::map<std::string, std::string> &params);

// The server identifier of the current link; empty while there is none. 0.
int GetQvID(std::string &out);

// The oldest server build the agent works with.
constexpr int kOldestServerBuild = 3078;
// 0 for a build of kOldestServerBuild or later; -1 (logged) otherwise,
// including a text that is not a number.
int CheckServerTooOld(const std::string &build);

// The kernel extension's state as reported to the server.
std::string getDriverStatus();
