#include "ui-agent/common/app_logger.h"

namespace AppLogger {

namespace {

// The application's lines carry no time zone, unlike the daemon's.
constexpr char kStampFormat[] = "%b %d %H:%M:%S ";

} // namespace

int Initialize(Logger::Type type, const std::string &path, const std::string &levelFile,
               int rotateCount, Logger::SafetyScope scope) {
    const int result = Logger::Initialize(type, path, levelFile, "", rotateCount, scope);
    if (result != 0) {
        return result;
    }
    Logger::SetTimeStampFormat("DEFAULT", kStampFormat, false);
    if (type == Logger::TYPE_FILE) {
        // Without the lock the log still works; only a rotation racing another
        // session's could then misplace lines.
        Logger::InitializeFileLock("DEFAULT");
    }
    return 0;
}

int InitializeForApplication(const std::string &logFolder, const std::string &resourceFolder) {
    return Initialize(Logger::TYPE_FILE, logFolder + "/" + kLogFileName,
                      resourceFolder + "/" + kLevelFileName, kRotateCount, kSafetyScope);
}

} // namespace AppLogger
