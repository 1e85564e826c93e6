#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <type_traits>
#include <utility>

namespace logger_detail {
// Only named in unevaluated operands: tells a started argument list apart.
void acceptsVaList(va_list args);
} // namespace logger_detail

// The daemon's one logging facility: any number of named logs, each writing to
// the system log, standard output, standard error or a rotated file, filtered
// per component. Callers log through VANE_LOG / VANE_LOG_TO below, which put
// the level tag, the source file's name and the line in front of the text.
//
// Messages may come from any thread. A log is created by Initialize or by the
// first use of its name (then it writes time-stamped lines to standard error
// and lets levels 2 to 4 through).
class Logger {
public:
    // The numbering of the system log; a message is written when its level is at
    // most the level of its component (4 for a component without one).
    typedef int Level;
    enum : int {
        LEVEL_CRIT = 2,
        LEVEL_ERROR = 3,
        LEVEL_WARNING = 4,
        LEVEL_INFO = 6,
        LEVEL_DEBUG = 7
    };

    // Output kind of a log. Any other value opens its path like a file log but
    // writes its messages unformatted to standard error.
    typedef int Type;
    enum : int { TYPE_SYSLOG = 1, TYPE_STDOUT = 2, TYPE_STDERR = 3, TYPE_FILE = 4 };

    // For a file log: 1 or more gives the log its own mutex around every message;
    // above 1 each message also picks up a rotation done through shared counters.
    typedef int SafetyScope;

    struct LoggerInfo {
        std::map<std::string, int> compLevels;
        Type type = TYPE_STDOUT;
        FILE *stream = stderr;
        std::unique_ptr<int32_t> byteCounter;
        int rotateCount = 70;
        std::string prefix;
        std::string path;
        // Recursive, so a caller that holds the log through Lock() may still
        // write to it (Initialize and Destroy must not run meanwhile).
        std::unique_ptr<std::recursive_mutex> mutex;
        SafetyScope safetyScope = 1;
        std::unique_ptr<uint64_t> rotationCounter;
        uint64_t ownRotationCount = 0;
        bool enabled = true;
        // strftime format of the stamp in front of each line, and whether
        // DEBUG lines add the milliseconds after it.
        std::string stampFormat = "%b %d %H:%M:%S %z ";
        bool debugMilliseconds = true;
        // Descriptor of the lock file that processes sharing the file log hold
        // around each message and rotation; -1 when the file is not shared.
        int fileLockFd = -1;
    };

    // (Re)creates the log `name`: 0 on success, -1 for a file log with an empty
    // path or a path that cannot be opened for appending. levelFile, when not
    // empty, is a key=value file of component levels; rotateCount counts the
    // numbered files of a file log (at most rotateCount - 1 are kept).
    static int Initialize(Type type, const std::string &path, const std::string &levelFile,
                          const std::string &prefix, int rotateCount, SafetyScope scope,
                          const std::string &name = "DEFAULT");

    // To the log "DEFAULT".
    static void LogMsg(Level level, const std::string &component, const char *format, ...)
        __attribute__((format(printf, 3, 4)));
    static void LogMsg(const std::string &name, Level level, const std::string &component,
                       const char *format, ...) __attribute__((format(printf, 4, 5)));
    // With a started argument list. A template, so that a single extra argument
    // of the plain form (a literal 0, NULL) can never be taken for a va_list.
    template <typename VaList,
              typename = decltype(logger_detail::acceptsVaList(std::declval<VaList>())),
              typename = std::enable_if_t<!std::is_same<VaList, std::nullptr_t>::value>>
    static void LogMsg(const std::string &name, Level level, const std::string &component,
                       const char *format, VaList args) {
        LogMsgV(name, level, component, format, args);
    }
    static void LogMsg2(Level level, const std::string &component, const char *format, va_list args,
                        const std::string &name);

    static bool IsNeedToLog(Level level, const std::string &component,
                            const std::string &name = "DEFAULT");
    // 4 when the component has no level of its own.
    static int GetCompLevel(const std::string &name, const std::string &component);
    // Ignored while the log is disabled (during or after a failed Initialize).
    static void SetCompLevel(const std::string &name, const std::string &component, Level level);

    // Adds bytes to a file log's counter and rotates when it passes 1 MiB.
    static int RotateIfFileBig(const std::string &name, int bytes);
    static int Rotate(const std::string &name);
    // Low 32 bits of the file's size; 0 (reported to the log `name`) on failure.
    static int GetFileSize(const std::string &path, const std::string &name);
    static void ReloadLogFile(const std::string &name);

    // Date, time and text to the log's stream: no level, prefix, filter or
    // counting. Characters written, 0 without a stream. Pass the name as a
    // std::string: a string literal would also fit the form without a name.
    static int PrintToFilePointer(const std::string &name, const char *format, ...)
        __attribute__((format(printf, 2, 3)));
    static int PrintToFilePointer(const char *format, ...) __attribute__((format(printf, 1, 2)));
    static int PrintToFilePointerV(const char *format, va_list args, const std::string &name);
    // The writer of time-stamped lines (DEBUG lines add the milliseconds).
    static int PrintToFilePointerVByLevel(Level level, const char *format, va_list args,
                                          const std::string &name);

    // Closes and forgets one log, or every log.
    static void Destroy(const std::string &name);
    static void Destroy();

    static void InitializeLock(const std::string &name);
    static void DestroyLock(const std::string &name);
    static void Lock(const std::string &name);
    static void Unlock(const std::string &name);
    static void InitializeSharedData(const std::string &name);
    static void DestroySharedData(const std::string &name);
    // For a file log that other processes write too: every message and every
    // rotation then holds an exclusive lock on the file path + ".lock", a
    // message follows the file to the path when another process rotated it,
    // and rotation goes by the file's real size. 0, or -1 when the log is not
    // a file log or the lock file cannot be opened. Initialize drops it.
    static int InitializeFileLock(const std::string &name);
    static void DestroyFileLock(const std::string &name);
    // The stamp of the log's lines (strftime format) and whether DEBUG lines
    // add the milliseconds; ignored while the log is disabled.
    static void SetTimeStampFormat(const std::string &name, const std::string &format,
                                   bool debugMilliseconds);

    // Names the local caller on whose behalf the calling thread works, for
    // the scope's life (an inner scope names its own caller until it ends).
    // Any local user can make the daemon write lines as fast as it can
    // connect; unbounded, they would rotate the whole log history away. So
    // every line a thread writes inside the scope of a caller other than root
    // or the daemon's own user (a caller the kernel could not name is one
    // caller) is charged to that caller, in all logs: lines that pass the
    // level filter spend the caller's budget, which refills at
    // kCallerBytesPerSecond up to kCallerBurstBytes. While it is spent the
    // caller's lines are left out and counted, and its next written line
    // ends with how many. Lines outside any scope (the daemon's own work,
    // also when a request started it) are never left out.
    class CallerScope {
    public:
        CallerScope(bool known, uid_t uid);
        ~CallerScope();
        CallerScope(const CallerScope &) = delete;
        CallerScope &operator=(const CallerScope &) = delete;

    private:
        bool m_outerSet;
        bool m_outerKnown;
        uid_t m_outerUid;
    };
    // Room for the lines of a few ordinary requests at once, and a rate far
    // below a flood's: 120 s of any flood, burst included, stay well within
    // what one log file holds.
    static constexpr double kCallerBytesPerSecond = 2048;
    static constexpr double kCallerBurstBytes = 32768;
    // The end of a written line that tells how many lines of its caller were
    // left out before it; empty for none.
    static std::string CallerLeftOutNote(bool known, uid_t uid, unsigned long long leftOut);

private:
    static void LogMsgV(const std::string &name, Level level, const std::string &component,
                        const char *format, va_list args);

    // The logs by name and the lock Initialize holds for its whole run. Built on
    // first use and never torn down, so threads still logging while the process
    // exits (or static objects logging from their destructors) find them intact.
    static std::map<std::string, LoggerInfo> &_log_info();
    static std::mutex &_settingLock();
};

// The text with a line feed appended unless it already ends with one.
std::string newLine(const std::string &text);

// The one way to log a line: the level tag, the source file's own name (never the
// build's path) and the line number go in front of the text, the line feed after it.
//   VANE_LOG(ERROR, "connection", "open '%s' failed: %d", host.c_str(), ret);
// The level is one of CRIT, ERROR, WARNING, INFO and DEBUG. A unit whose lines
// carry a fixed source name instead of its file's redefines VANE_LOG_SOURCE after
// its includes (#undef, then #define VANE_LOG_SOURCE "stream").
#define VANE_LOG_SOURCE __FILE_NAME__
#define VANE_LOG(level, component, format, ...)                                                  \
    Logger::LogMsg(Logger::LEVEL_##level, component, "[" #level "] %s (%d): " format "\n",      \
                   VANE_LOG_SOURCE, __LINE__, ##__VA_ARGS__)
// The same to the log named `name` (a std::string).
#define VANE_LOG_TO(name, level, component, format, ...)                                         \
    Logger::LogMsg(name, Logger::LEVEL_##level, component, "[" #level "] %s (%d): " format "\n", \
                   VANE_LOG_SOURCE, __LINE__, ##__VA_ARGS__)
