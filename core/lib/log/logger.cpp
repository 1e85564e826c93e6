#include "core/lib/log/logger.h"

#include "core/lib/config/config.h"
#include "macsim/clock.h"
#include "macsim/syslog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <new>
#include <shared_mutex>
#include <vector>

namespace {

// Log lines can name users, servers and tasks: a new log file is readable by
// its owner only. The descriptor stays out of the shell commands the daemon
// starts, so no child can write into (or hold open) a rotated log.
FILE *openLogFile(const std::string &path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return nullptr;
    }
    FILE *stream = ::fdopen(fd, "a");
    if (stream == nullptr) {
        ::close(fd);
    }
    return stream;
}

const int32_t kRotateThreshold = 1024 * 1024;
const int kDefaultComponentLevel = 4;
const char kDefaultLog[] = "DEFAULT";

// A reader/writer lock that lets a waiting writer in before new readers, so a
// steady stream of messages cannot hold Initialize or Destroy off for good.
class MapLock {
public:
    MapLock() {
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
#ifdef __GLIBC__
        pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
#endif
        pthread_rwlock_init(&m_lock, &attr);
        pthread_rwlockattr_destroy(&attr);
    }
    ~MapLock() {
        pthread_rwlock_destroy(&m_lock);
    }
    MapLock(const MapLock &) = delete;
    MapLock &operator=(const MapLock &) = delete;

    void lock() {
        pthread_rwlock_wrlock(&m_lock);
    }
    void unlock() {
        pthread_rwlock_unlock(&m_lock);
    }
    void lock_shared() {
        pthread_rwlock_rdlock(&m_lock);
    }
    void unlock_shared() {
        pthread_rwlock_unlock(&m_lock);
    }

private:
    pthread_rwlock_t m_lock;
};

// The caller named by the innermost Logger::CallerScope of this thread.
struct ThreadCaller {
    bool set = false;
    bool known = false;
    uid_t uid = static_cast<uid_t>(-1);
};
thread_local ThreadCaller t_caller;

// What a stamp and a prefix add to a line at most, charged beside its text.
constexpr size_t kChargedStampBytes = 32;
// Past this many callers, those whose budget is whole and who owe no note
// are forgotten.
constexpr size_t kRememberedCallers = 256;

// The budgets of the callers whose lines are bounded, by (known, uid).
class CallerBudgets {
public:
    // Whether a line of `bytes` is written now for the caller; when it is,
    // `note` is what the line is to end with (the note of the lines left out
    // before it, charged too).
    bool admit(bool known, uid_t uid, size_t bytes, std::string &note) {
        using namespace std::chrono;
        note.clear();
        const steady_clock::time_point now = macsim::steadyNow();
        std::lock_guard<std::mutex> lock(m_mutex);
        const Key key(known, known ? uid : static_cast<uid_t>(-1));
        auto found = m_budgets.find(key);
        if (found == m_budgets.end()) {
            forgetIdle(now);
            found = m_budgets.emplace(key, Budget{Logger::kCallerBurstBytes, now, 0}).first;
        }
        Budget &budget = found->second;
        refill(budget, now);
        if (budget.bytes <= 0) {
            ++budget.leftOut;
            return false;
        }
        note = Logger::CallerLeftOutNote(known, uid, budget.leftOut);
        budget.leftOut = 0;
        // A line longer than what is left is written whole and paid off later.
        budget.bytes -= static_cast<double>(bytes + note.size());
        return true;
    }

private:
    using Key = std::pair<bool, uid_t>;
    struct Budget {
        double bytes;
        std::chrono::steady_clock::time_point refilled;
        unsigned long long leftOut;
    };

    static void refill(Budget &budget, std::chrono::steady_clock::time_point now) {
        // A clock set back (a test's) refills nothing.
        if (now > budget.refilled) {
            const double seconds = std::chrono::duration<double>(now - budget.refilled).count();
            budget.bytes = std::min(Logger::kCallerBurstBytes,
                                    budget.bytes + seconds * Logger::kCallerBytesPerSecond);
        }
        budget.refilled = now;
    }

    void forgetIdle(std::chrono::steady_clock::time_point now) {
        if (m_budgets.size() < kRememberedCallers) {
            return;
        }
        for (auto it = m_budgets.begin(); it != m_budgets.end();) {
            refill(it->second, now);
            if (it->second.bytes >= Logger::kCallerBurstBytes && it->second.leftOut == 0) {
                it = m_budgets.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::mutex m_mutex;
    std::map<Key, Budget> m_budgets;
};

// Whether the calling thread's lines are charged to a caller: inside the
// scope of one who is neither root nor the daemon's own user.
bool lineIsBounded() {
    return t_caller.set && !(t_caller.known && (t_caller.uid == 0 || t_caller.uid == ::geteuid()));
}

// The format without its closing line feed, if it has one.
std::string withoutLineFeed(const char *format) {
    std::string text(format);
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

struct State {
    std::map<std::string, Logger::LoggerInfo> logs;
    CallerBudgets callerBudgets;
    std::mutex settingLock;
    // Guards the map itself. Messages hold it shared for their whole run, so
    // many threads log at once while Initialize, Destroy and the first use of a
    // name wait until no message is under way.
    MapLock mapLock;
};

State &state() {
    static State *instance = new State;
    return *instance;
}

bool isFileKind(Logger::Type type) {
    return type != Logger::TYPE_SYSLOG && type != Logger::TYPE_STDOUT &&
           type != Logger::TYPE_STDERR;
}

// Takes the log's own mutex when it has one.
class RecordGuard {
public:
    explicit RecordGuard(Logger::LoggerInfo &info) : m_mutex(info.mutex.get()) {
        if (m_mutex != nullptr) {
            m_mutex->lock();
        }
    }
    ~RecordGuard() {
        if (m_mutex != nullptr) {
            m_mutex->unlock();
        }
    }
    RecordGuard(const RecordGuard &) = delete;
    RecordGuard &operator=(const RecordGuard &) = delete;

private:
    std::recursive_mutex *m_mutex;
};

// Runs fn on the record of name with the map held shared, creating the record
// with its defaults first when the name is new.
template <typename Fn> auto withRecord(const std::string &name, Fn &&fn) {
    State &s = state();
    for (;;) {
        {
            std::shared_lock<MapLock> lock(s.mapLock);
            auto it = s.logs.find(name);
            if (it != s.logs.end()) {
                return fn(it->second);
            }
        }
        std::unique_lock<MapLock> lock(s.mapLock);
        s.logs.try_emplace(name);
    }
}

// Runs fn on the record of name with the map held exclusively (for changes of
// the record's members that messages read without a lock).
template <typename Fn> auto withRecordExclusive(const std::string &name, Fn &&fn) {
    State &s = state();
    std::unique_lock<MapLock> lock(s.mapLock);
    return fn(s.logs[name]);
}

// Now in the format (by default "Dec 12 01:51:07 +0100 "); the milliseconds
// within the second go to ms.
std::string timeStamp(const std::string &format, int &ms) {
    using namespace std::chrono;
    const system_clock::time_point now = macsim::clock().wallNow();
    const microseconds sinceEpoch = duration_cast<microseconds>(now.time_since_epoch());
    seconds whole = duration_cast<seconds>(sinceEpoch);
    microseconds within = sinceEpoch - whole;
    if (within.count() < 0) {
        whole -= seconds(1);
        within += seconds(1);
    }
    ms = static_cast<int>(within.count() / 1000);
    const time_t secs = static_cast<time_t>(whole.count());
    struct tm local;
    localtime_r(&secs, &local);
    char buffer[512];
    size_t length = std::strftime(buffer, sizeof(buffer), format.c_str(), &local);
    return std::string(buffer, length);
}

int printStampedLocked(Logger::LoggerInfo &info, const char *format, va_list args) {
    if (info.stream == nullptr) {
        return 0;
    }
    int ms = 0;
    const std::string stamp = timeStamp(info.stampFormat, ms);
    flockfile(info.stream);
    int head = std::fprintf(info.stream, "%s", stamp.c_str());
    int body = std::vfprintf(info.stream, format, args);
    std::fflush(info.stream);
    funlockfile(info.stream);
    if (head < 0 || body < 0) {
        return -1;
    }
    return head + body;
}

int printByLevelLocked(Logger::LoggerInfo &info, int level, const char *format, va_list args) {
    if (info.stream == nullptr) {
        return 0;
    }
    int ms = 0;
    const std::string stamp = timeStamp(info.stampFormat, ms);
    // One lock over stamp and message, so lines of logs without a mutex of
    // their own do not interleave.
    flockfile(info.stream);
    int head = 0;
    if ((level >= 0 && level <= 6) || (level == 7 && !info.debugMilliseconds)) {
        head = std::fprintf(info.stream, "%s", stamp.c_str());
    } else if (level == 7) {
        head = std::fprintf(info.stream, "%s:%d ", stamp.c_str(), ms);
    }
    int body = std::vfprintf(info.stream, format, args);
    std::fflush(info.stream);
    funlockfile(info.stream);
    if (head < 0 || body < 0) {
        return -1;
    }
    return head + body;
}

int printStampedF(Logger::LoggerInfo &info, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
int printStampedF(Logger::LoggerInfo &info, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int written = printStampedLocked(info, format, args);
    va_end(args);
    return written;
}

// Writes the stat failure to the log `name` with the map already held (shared
// or exclusive). A name without a record stands for a fresh default log, which
// writes to standard error.
void reportStatFailure(const std::string &name, const std::string &path, int error) {
    State &s = state();
    auto it = s.logs.find(name);
    if (it != s.logs.end()) {
        RecordGuard guard(it->second);
        printStampedF(it->second, "stat(%s): %s (%d)\n", path.c_str(), std::strerror(error), error);
        return;
    }
    Logger::LoggerInfo fallback;
    printStampedF(fallback, "stat(%s): %s (%d)\n", path.c_str(), std::strerror(error), error);
}

// The file's size with the map already held.
int fileSizeLocked(const std::string &path, const std::string &reportTo) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        reportStatFailure(reportTo, path, errno);
        return 0;
    }
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(info.st_size)));
}

// Holds the lock file of a log shared with other processes, if it has one.
class FileLockGuard {
public:
    explicit FileLockGuard(const Logger::LoggerInfo &info) : m_fd(info.fileLockFd) {
        while (m_fd >= 0 && ::flock(m_fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                // Writing unlocked still beats losing the line.
                m_fd = -1;
            }
        }
    }
    ~FileLockGuard() {
        if (m_fd >= 0) {
            ::flock(m_fd, LOCK_UN);
        }
    }
    FileLockGuard(const FileLockGuard &) = delete;
    FileLockGuard &operator=(const FileLockGuard &) = delete;

private:
    int m_fd;
};

// With the lock file held: when another process has rotated the shared file
// (or removed it), writes move to the file now at the path, so no line lands
// in a rotated file that may be deleted next.
void followSharedFileLocked(Logger::LoggerInfo &info) {
    if (info.fileLockFd < 0 || info.stream == nullptr || info.path.empty()) {
        return;
    }
    struct stat atPath;
    struct stat held;
    if (::stat(info.path.c_str(), &atPath) == 0 && ::fstat(fileno(info.stream), &held) == 0 &&
        atPath.st_dev == held.st_dev && atPath.st_ino == held.st_ino) {
        return;
    }
    FILE *stream = openLogFile(info.path);
    if (stream == nullptr) {
        return;
    }
    std::fclose(info.stream);
    info.stream = stream;
}

// The size of a shared file as it is (other processes write to it too).
int64_t sharedFileSize(const Logger::LoggerInfo &info) {
    struct stat held;
    if (info.stream == nullptr || ::fstat(fileno(info.stream), &held) != 0) {
        return -1;
    }
    return static_cast<int64_t>(held.st_size);
}

std::string numbered(const std::string &path, int number) {
    return path + "_" + std::to_string(number);
}

int rotateLocked(Logger::LoggerInfo &info) {
    // Only a file log has a file to move; closing a standard stream here would
    // silence the whole process.
    if (!isFileKind(info.type) || info.path.empty()) {
        return -1;
    }
    const std::string &path = info.path;
    const int count = info.rotateCount;
    for (int n = count - 2; n >= 0; --n) {
        std::rename(numbered(path, n).c_str(), numbered(path, n + 1).c_str());
    }
    std::remove(numbered(path, count - 1).c_str());
    if (info.stream != nullptr) {
        std::fclose(info.stream);
        info.stream = nullptr;
    }
    if (std::rename(path.c_str(), numbered(path, 0).c_str()) != 0) {
        return -1;
    }
    FILE *stream = openLogFile(path);
    if (stream == nullptr) {
        return -1;
    }
    info.stream = stream;
    if (info.rotationCounter) {
        ++*info.rotationCounter;
    }
    ++info.ownRotationCount;
    return 0;
}

void reloadLocked(Logger::LoggerInfo &info) {
    if (!isFileKind(info.type) || info.safetyScope <= 1 || !info.rotationCounter) {
        return;
    }
    if (info.ownRotationCount == *info.rotationCounter) {
        return;
    }
    if (info.stream != nullptr) {
        std::fclose(info.stream);
    }
    info.stream = openLogFile(info.path);
    const int size = fileSizeLocked(info.path, kDefaultLog);
    if (info.byteCounter) {
        *info.byteCounter = size;
    }
    info.ownRotationCount = *info.rotationCounter;
}

// Adds a message's count to a file log's counter and rotates past 1 MiB.
void countAndRotateLocked(Logger::LoggerInfo &info, int64_t bytes) {
    if (!info.byteCounter) {
        return;
    }
    int64_t total = static_cast<int64_t>(*info.byteCounter) + bytes;
    if (info.fileLockFd >= 0) {
        const int64_t size = sharedFileSize(info);
        if (size >= 0) {
            total = size;
        }
    }
    if (total > kRotateThreshold) {
        rotateLocked(info);
        total = 0;
    }
    *info.byteCounter = static_cast<int32_t>(total);
}

int levelOf(const Logger::LoggerInfo &info, const std::string &component) {
    auto it = info.compLevels.find(component);
    return it == info.compLevels.end() ? kDefaultComponentLevel : it->second;
}

void destroyLocked(std::map<std::string, Logger::LoggerInfo> &logs, const std::string &name) {
    auto it = logs.find(name);
    if (it == logs.end()) {
        return;
    }
    Logger::LoggerInfo &info = it->second;
    info.enabled = false;
    if (info.fileLockFd >= 0) {
        ::close(info.fileLockFd);
        info.fileLockFd = -1;
    }
    if (isFileKind(info.type) && info.stream != nullptr && info.stream != stdout &&
        info.stream != stderr) {
        std::fclose(info.stream);
    }
    info.stream = nullptr;
    logs.erase(it);
}

} // namespace

std::map<std::string, Logger::LoggerInfo> &Logger::_log_info() {
    return state().logs;
}

std::mutex &Logger::_settingLock() {
    return state().settingLock;
}

std::string newLine(const std::string &text) {
    if (!text.empty() && text.back() == '\n') {
        return text;
    }
    return text + "\n";
}

int Logger::Initialize(Type type, const std::string &path, const std::string &levelFile,
                       const std::string &prefix, int rotateCount, SafetyScope scope,
                       const std::string &name) {
    std::lock_guard<std::mutex> settingGuard(_settingLock());
    State &s = state();
    std::unique_lock<MapLock> mapGuard(s.mapLock);

    destroyLocked(s.logs, name);
    LoggerInfo &info = s.logs[name];
    info.enabled = false;

    info.path = path;
    info.safetyScope = (type == TYPE_FILE) ? scope : 0;
    if (info.safetyScope >= 1 && !info.mutex) {
        info.mutex.reset(new (std::nothrow) std::recursive_mutex);
    }

    if (!info.byteCounter || !info.rotationCounter) {
        info.byteCounter.reset(new (std::nothrow) int32_t(0));
        info.rotationCounter.reset(new (std::nothrow) uint64_t(0));
    }
    if (!info.byteCounter || !info.rotationCounter) {
        return -1;
    }

    info.compLevels["default_component"] = kDefaultComponentLevel;
    if (!levelFile.empty()) {
        // A missing or malformed level file leaves the defaults in place.
        Config levels;
        levels.read(levelFile);
        std::vector<std::string> components;
        for (const auto &pair : levels) {
            components.push_back(pair.first);
        }
        for (const std::string &component : components) {
            info.compLevels[component] = levels.get_int(component);
        }
    }

    info.type = type;
    info.prefix = prefix;

    if (!isFileKind(type)) {
        info.stream = (type == TYPE_STDOUT) ? stdout : (type == TYPE_STDERR) ? stderr : nullptr;
        info.path.clear();
        *info.byteCounter = -1;
        *info.rotationCounter = 0;
        info.ownRotationCount = 0;
        info.enabled = true;
        return 0;
    }

    // A file log that cannot open its file stays silent rather than falling
    // back to the default record's standard error.
    info.stream = nullptr;
    if (info.path.empty()) {
        return -1;
    }
    FILE *stream = openLogFile(info.path);
    if (stream == nullptr) {
        return -1;
    }
    info.stream = stream;
    info.rotateCount = rotateCount;
    *info.rotationCounter = 0;
    info.ownRotationCount = 0;
    *info.byteCounter = fileSizeLocked(info.path, name);
    info.enabled = true;
    return 0;
}

void Logger::LogMsg(Level level, const std::string &component, const char *format, ...) {
    va_list args;
    va_start(args, format);
    LogMsgV(kDefaultLog, level, component, format, args);
    va_end(args);
}

void Logger::LogMsg(const std::string &name, Level level, const std::string &component,
                    const char *format, ...) {
    va_list args;
    va_start(args, format);
    LogMsgV(name, level, component, format, args);
    va_end(args);
}

void Logger::LogMsg2(Level level, const std::string &component, const char *format, va_list args,
                     const std::string &name) {
    LogMsgV(name, level, component, format, args);
}

void Logger::LogMsgV(const std::string &name, Level level, const std::string &component,
                     const char *format, va_list args) {
    if (format == nullptr) {
        return;
    }
    withRecord(name, [&](LoggerInfo &info) {
        if (!info.enabled || levelOf(info, component) < level) {
            return;
        }
        // Before the log's locks, so that the lines a flood has left out
        // hold up no other thread's. The note holds digits and words only,
        // so it can go into the format.
        std::string note;
        if (lineIsBounded()) {
            va_list measure;
            va_copy(measure, args);
            const int length = std::vsnprintf(nullptr, 0, format, measure);
            va_end(measure);
            const size_t bytes =
                static_cast<size_t>(std::max(length, 0)) + info.prefix.size() + kChargedStampBytes;
            if (!state().callerBudgets.admit(t_caller.known, t_caller.uid, bytes, note)) {
                return;
            }
        }
        RecordGuard guard(info);
        FileLockGuard fileLock(info);
        // Checked under the log's mutex: a rotation may just have dropped the stream.
        if (info.type != TYPE_SYSLOG && info.stream == nullptr) {
            return;
        }
        followSharedFileLocked(info);
        reloadLocked(info);

        int count = 0;
        if (info.type == TYPE_STDOUT || info.type == TYPE_STDERR || info.type == TYPE_FILE) {
            const std::string lineFormat =
                note.empty() ? info.prefix + newLine(format)
                             : info.prefix + withoutLineFeed(format) + note + "\n";
            count = printByLevelLocked(info, level, lineFormat.c_str(), args);
        } else if (info.type == TYPE_SYSLOG) {
            const std::string syslogFormat =
                note.empty() ? info.prefix + format : info.prefix + withoutLineFeed(format) + note;
            va_list measure;
            va_copy(measure, args);
            int length = std::vsnprintf(nullptr, 0, syslogFormat.c_str(), measure);
            va_end(measure);
            if (length >= 0) {
                std::string text(static_cast<size_t>(length) + 1, '\0');
                std::vsnprintf(&text[0], text.size(), syslogFormat.c_str(), args);
                text.resize(static_cast<size_t>(length));
                macsim::syslogWrite(3, text);
            }
        } else {
            std::vfprintf(stderr, format, args);
        }

        if (count >= 0 && info.type == TYPE_FILE) {
            countAndRotateLocked(info, count);
        }
    });
}

Logger::CallerScope::CallerScope(bool known, uid_t uid)
    : m_outerSet(t_caller.set), m_outerKnown(t_caller.known), m_outerUid(t_caller.uid) {
    t_caller.set = true;
    t_caller.known = known;
    t_caller.uid = uid;
}

Logger::CallerScope::~CallerScope() {
    t_caller.set = m_outerSet;
    t_caller.known = m_outerKnown;
    t_caller.uid = m_outerUid;
}

std::string Logger::CallerLeftOutNote(bool known, uid_t uid, unsigned long long leftOut) {
    if (leftOut == 0) {
        return "";
    }
    const std::string whose =
        known ? "uid " + std::to_string(uid) : std::string("callers the kernel did not name");
    return " (" + std::to_string(leftOut) + " more lines of " + whose + " left out of the log)";
}

bool Logger::IsNeedToLog(Level level, const std::string &component, const std::string &name) {
    return withRecord(
        name, [&](LoggerInfo &info) { return info.enabled && levelOf(info, component) >= level; });
}

int Logger::GetCompLevel(const std::string &name, const std::string &component) {
    return withRecord(name, [&](LoggerInfo &info) { return levelOf(info, component); });
}

void Logger::SetCompLevel(const std::string &name, const std::string &component, Level level) {
    withRecordExclusive(name, [&](LoggerInfo &info) {
        if (info.enabled) {
            info.compLevels[component] = level;
        }
    });
}

int Logger::RotateIfFileBig(const std::string &name, int bytes) {
    return withRecord(name, [&](LoggerInfo &info) {
        if (!isFileKind(info.type) || bytes < 0 || !info.byteCounter) {
            return 0;
        }
        RecordGuard guard(info);
        FileLockGuard fileLock(info);
        followSharedFileLocked(info);
        int64_t total = static_cast<int64_t>(*info.byteCounter) + bytes;
        if (total <= kRotateThreshold) {
            *info.byteCounter = static_cast<int32_t>(total);
            return 0;
        }
        *info.byteCounter = 0;
        return rotateLocked(info);
    });
}

int Logger::Rotate(const std::string &name) {
    return withRecord(name, [&](LoggerInfo &info) {
        RecordGuard guard(info);
        FileLockGuard fileLock(info);
        followSharedFileLocked(info);
        return rotateLocked(info);
    });
}

int Logger::GetFileSize(const std::string &path, const std::string &name) {
    struct stat info;
    if (::stat(path.c_str(), &info) == 0) {
        return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(info.st_size)));
    }
    const int error = errno;
    withRecord(name, [&](LoggerInfo &) { reportStatFailure(name, path, error); });
    return 0;
}

void Logger::ReloadLogFile(const std::string &name) {
    withRecord(name, [&](LoggerInfo &info) {
        RecordGuard guard(info);
        reloadLocked(info);
    });
}

int Logger::PrintToFilePointer(const std::string &name, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int written = PrintToFilePointerV(format, args, name);
    va_end(args);
    return written;
}

int Logger::PrintToFilePointer(const char *format, ...) {
    va_list args;
    va_start(args, format);
    int written = PrintToFilePointerV(format, args, kDefaultLog);
    va_end(args);
    return written;
}

int Logger::PrintToFilePointerV(const char *format, va_list args, const std::string &name) {
    return withRecord(name, [&](LoggerInfo &info) {
        RecordGuard guard(info);
        return printStampedLocked(info, format, args);
    });
}

int Logger::PrintToFilePointerVByLevel(Level level, const char *format, va_list args,
                                       const std::string &name) {
    return withRecord(name, [&](LoggerInfo &info) {
        RecordGuard guard(info);
        return printByLevelLocked(info, level, format, args);
    });
}

void Logger::Destroy(const std::string &name) {
    State &s = state();
    std::unique_lock<MapLock> lock(s.mapLock);
    destroyLocked(s.logs, name);
}

void Logger::Destroy() {
    State &s = state();
    std::unique_lock<MapLock> lock(s.mapLock);
    while (!s.logs.empty()) {
        destroyLocked(s.logs, s.logs.begin()->first);
    }
}

void Logger::InitializeLock(const std::string &name) {
    withRecordExclusive(name, [](LoggerInfo &info) {
        if (info.safetyScope >= 1 && !info.mutex) {
            info.mutex.reset(new std::recursive_mutex);
        }
    });
}

void Logger::DestroyLock(const std::string &name) {
    withRecordExclusive(name, [](LoggerInfo &info) { info.mutex.reset(); });
}

void Logger::Lock(const std::string &name) {
    withRecord(name, [](LoggerInfo &info) {
        if (info.mutex) {
            info.mutex->lock();
        }
    });
}

void Logger::Unlock(const std::string &name) {
    withRecord(name, [](LoggerInfo &info) {
        if (info.mutex) {
            info.mutex->unlock();
        }
    });
}

void Logger::InitializeSharedData(const std::string &name) {
    withRecordExclusive(name, [](LoggerInfo &info) {
        if (!info.byteCounter || !info.rotationCounter) {
            info.byteCounter.reset(new int32_t(0));
            info.rotationCounter.reset(new uint64_t(0));
        }
    });
}

void Logger::DestroySharedData(const std::string &name) {
    withRecordExclusive(name, [](LoggerInfo &info) {
        info.byteCounter.reset();
        info.rotationCounter.reset();
    });
}

int Logger::InitializeFileLock(const std::string &name) {
    return withRecordExclusive(name, [](LoggerInfo &info) {
        if (!info.enabled || info.type != TYPE_FILE || info.path.empty()) {
            return -1;
        }
        if (info.fileLockFd >= 0) {
            return 0;
        }
        const std::string lockPath = info.path + ".lock";
        info.fileLockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        return info.fileLockFd >= 0 ? 0 : -1;
    });
}

void Logger::DestroyFileLock(const std::string &name) {
    withRecordExclusive(name, [](LoggerInfo &info) {
        if (info.fileLockFd >= 0) {
            ::close(info.fileLockFd);
            info.fileLockFd = -1;
        }
    });
}

void Logger::SetTimeStampFormat(const std::string &name, const std::string &format,
                                bool debugMilliseconds) {
    withRecordExclusive(name, [&](LoggerInfo &info) {
        if (info.enabled) {
            info.stampFormat = format;
            info.debugMilliseconds = debugMilliseconds;
        }
    });
}
