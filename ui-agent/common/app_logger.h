#pragma once

#include "core/lib/log/logger.h"

#include <string>

// The desktop application's log, "ui.log": the program has one Logger, so the
// messaging and utility code it shares with the daemon writes there as well.
// Application code logs with VANE_LOG on the components below; a level file
// ("agent.debug", key=value lines of component and level) can raise them.
namespace AppLogger {

constexpr char kDefaultComponent[] = "default_component";
constexpr char kClientManagerComponent[] = "client_manager_debug";

constexpr char kLogFileName[] = "ui.log";
constexpr char kLevelFileName[] = "agent.debug";
constexpr int kRotateCount = 50;
constexpr Logger::SafetyScope kSafetyScope = 1;

// (Re)initialises the program's log; 0, or -1 when the file cannot be opened
// (nothing is logged then). A file log is shared by every session of the
// user's that runs the application, so it is written and rotated under a lock
// file beside it.
int Initialize(Logger::Type type, const std::string &path, const std::string &levelFile,
               int rotateCount, Logger::SafetyScope scope);

// The application's own set-up: "ui.log" in logFolder, the level file
// "agent.debug" in resourceFolder, 50 rotations, one mutex.
int InitializeForApplication(const std::string &logFolder, const std::string &resourceFolder);

} // namespace AppLogger
