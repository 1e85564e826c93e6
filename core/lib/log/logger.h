#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

// The daemon's one logging facility: any number of named logs, each writing to
// the system log, standard output, standard error or a rotated file, filtered
// per component. Callers pass the level tag, source file and line in the
// format: Logger::LogMsg(3, "default_component", "[ERROR] %s (%d): open failed\n",
// __FILE__, __LINE__);
class Logger {
public:
    enum Level { LEVEL_CRIT = 2, LEVEL_ERROR = 3, LEVEL_WARNING = 4, LEVEL_INFO = 6, LEVEL_DEBUG = 7 };
    typedef int Type;
    enum : int { TYPE_SYSLOG = 1, TYPE_STDOUT = 2, TYPE_STDERR = 3, TYPE_FILE = 4 };
    typedef int SafetyScope;

    struct LoggerInfo {
        std::map<std::string, int> compLevels;
        Type type = TYPE_STDOUT;
        FILE *stream = stderr;
        int32_t *byteCounter = nullptr;
        int rotateCount = 70;
        std::string prefix;
        std::string path;
        std::mutex *mutex = nullptr;
        SafetyScope safetyScope = 1;
        uint64_t *rotationCounter = nullptr;
        uint64_t ownRotationCount = 0;
        bool enabled = true;
    };

    static int Initialize(Type type, const std::string &path, const std::string &levelFile,
                          const std::string &prefix, int rotateCount, SafetyScope scope,
                          const std::string &name = "DEFAULT");

    static void LogMsg(int level, const std::string &component, const char *format, ...)
        __attribute__((format(printf, 3, 4)));
    static void LogMsg(const std::string &name, int level, const std::string &component,
                       const char *format, ...) __attribute__((format(printf, 4, 5)));
    static void LogMsg(const std::string &name, int level, const std::string &component,
                       const char *format, va_list args);
    static void LogMsg2(int level, const std::string &component, const char *format, va_list args,
                        const std::string &name);

    static bool IsNeedToLog(int level, const std::string &component,
                            const std::string &name = "DEFAULT");
    static int GetCompLevel(const std::string &name, const std::string &component);
    static void SetCompLevel(const std::string &name, const std::string &component, int level);

    static int RotateIfFileBig(const std::string &name, int bytes);
    static int Rotate(const std::string &name);
    static int GetFileSize(const std::string &path, const std::string &name);
    static void ReloadLogFile(const std::string &name);

    static int PrintToFilePointer(const std::string &name, const char *format, ...)
        __attribute__((format(printf, 2, 3)));
    static int PrintToFilePointer(const char *format, ...) __attribute__((format(printf, 1, 2)));
    static int PrintToFilePointerV(const char *format, va_list args, const std::string &name);
    static int PrintToFilePointerVByLevel(int level, const char *format, va_list args,
                                          const std::string &name);

    static void Destroy(const std::string &name);
    static void Destroy();

    static void InitializeLock(const std::string &name);
    static void DestroyLock(const std::string &name);
    static void Lock(const std::string &name);
    static void Unlock(const std::string &name);
    static void InitializeSharedData(const std::string &name);
    static void DestroySharedData(const std::string &name);
    static void InitializeFileLock(const std::string &name);
    static void DestroyFileLock(const std::string &name);

private:
    static LoggerInfo &record(const std::string &name);

    static std::map<std::string, LoggerInfo> _log_info;
    static std::mutex _settingLock;
};

// The text with a line feed appended unless it already ends with one.
std::string newLine(const std::string &text);
