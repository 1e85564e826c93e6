/*
 * Runs a background loop for an image backup. Every 10 one-second ticks it signs on the hidden
 * user (only on Arm Macs, with a password decrypted from a file in the working space) and checks
 * free space on the container holding '/'; every 5 ticks it runs the "zprint" command template.
 * startBackupRoutine clears the shared flags and launches the loop with std::async, and
 * waitBackupRoutineDone or the destructor sets the abort flag and polls until the loop returns,
 * aborting its CmdRunner once a grace period has passed. The flags and the lent CmdRunner pointer
 * share m_lock, because both the loop thread and the owner's thread touch them. A free-space
 * shortage or a failed container lookup sets the space-full flag, and a failed password load or
 * sign-on sets the auth-failed flag, which stops further sign-ons until the next start.
 */
#include "platform/mac/backup_routine_runner.h"

#include "core/lib/encoding/encoding.h"
#include "core/lib/log/logger.h"
#include "lib/mac-utils/command_template.h"
#include "log/activity_log.h"
#include "macsim/clock.h"
#include "macsim/cs_identity.h"
#include "platform/mac/cmd_runner.h"
#include "platform/mac/device_info.h"
#include "platform/mac/hidden_user.h"
#include "platform/mac/paths.h"
#include "platform/mac/utilities.h"
#include "system-db/backup_context.h"

#include <json/value.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <unistd.h>

namespace {

const char kComponent[] = "default_component";
const char kHiddenUser[] = "_dirareridudeduzu";
const char kPasswordFileName[] = "en";

const vanenvk::LogType kSpaceFullLog = vanenvk::LOG_PC_CACHE_STORAGE_QUOTA_FULL;
const vanenvk::LogType kPasswordFileLog = vanenvk::LOG_PC_FAILED_READ_PW_FILE;
const vanenvk::LogType kSignOnLog = vanenvk::LOG_PC_FAILED_LOGIN_HIDDEN_USER;

// The password file holds the nonce in its first 12 bytes, the tag in its last 16 and the
// ciphertext between them. A 60-byte file, for example, gives a nonce at 0..12, ciphertext at
// 12..44 (32 bytes) and a tag at 44..60.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// Periods in loop ticks: free-space check and sign-on every 10, the probe command every 5.
constexpr int kSpaceCheckSeconds = 10;
constexpr int kProbeSeconds = 5;
const std::chrono::seconds kTick(1);
// The routine's tools end within moments; one that still runs this many
// ticks after the routine's stop hangs (they run without a time-out of their
// own), and the stop ends it rather than wait for ever. Sooner would end
// tools that are only slow, and the routine would log their failure.
const int kCommandGraceTicks = 10;

// Reads `length` bytes at `offset` into out, which always receives `length`
// bytes (zeros where nothing could be read). True only when all were read; a
// range of no bytes counts as not read.
bool readRange(FILE *file, uint64_t offset, uint64_t length, std::string &out) {
    std::string buffer(length, '\0');
    uint64_t done = 0;
    bool complete = false;
    for (;;) {
        // Each pass seeks again to offset + done, so a short fread resumes exactly where the
        // previous one stopped.
        if (std::feof(file)) {
            VANE_LOG(ERROR, kComponent, "read unfinish but meet eof, offset: %llu, length %llu",
                     static_cast<unsigned long long>(offset),
                     static_cast<unsigned long long>(length));
            break;
        }
        if (::fseeko(file, static_cast<off_t>(offset + done), SEEK_SET) != 0) {
            VANE_LOG(ERROR, kComponent, "fseek failed, %d", errno);
            break;
        }
        const size_t read = std::fread(&buffer[0] + done, 1, length - done, file);
        // A zero-byte read, whether from an error or the end of the file, ends the loop with
        // complete still false.
        if (read == 0) {
            break;
        }
        done += read;
        if (done == length) {
            complete = true;
            break;
        }
    }
    // Swapping hands over the zero-filled buffer even on failure, so callers always get exactly
    // `length` bytes.
    out.swap(buffer);
    return complete;
}

// Releases a Core Foundation object when there is one.
void release(CFTypeRef object) {
    if (object != nullptr) {
        CFRelease(object);
    }
}

} // namespace

// The password file sits in the working space, joined to it with the platform's path separator.
BackupRoutineRunner::BackupRoutineRunner()
    : m_passwordFilePath(Paths::getInstance()->getWorkingSpacePath() + getSystemPathsSlash() +
                         kPasswordFileName) {}

BackupRoutineRunner::~BackupRoutineRunner() {
    // A routine nobody stopped would otherwise keep its owner's end waiting
    // for ever.
    endRoutine();
}

const char *BackupRoutineRunner::hiddenUserName() {
    return kHiddenUser;
}

// Must be paired with waitBackupRoutineDone; the context is kept only until then and is used for
// the routine's logs and status.
void BackupRoutineRunner::startBackupRoutine(BackupContext *context) {
    // A routine of an earlier image still running would never see its abort
    // once the flags are cleared below: finish it first.
    if (m_routineTask.valid()) {
        waitBackupRoutineDone();
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_abort = false;
        m_commandsEnded = false;
        m_spaceFull = false;
        m_authFailed = false;
    }
    m_context = context;
    // Without the container holding '/' the space check cannot run. The failure is therefore
    // reported as a full disk and the loop is never started, so m_routineTask stays invalid.
    if (getSystemContainerIdentifier(m_systemContainer) != 0) {
        VANE_LOG(ERROR, kComponent, "failed to get '/' container disk");
        if (m_context != nullptr) {
            m_context->setStatus("error");
        }
        setSpaceFull(true);
        insertSpaceFullLog();
        return;
    }
    m_routineTask = std::async(std::launch::async, &BackupRoutineRunner::runLogged, this);
}

void BackupRoutineRunner::waitBackupRoutineDone() {
    endRoutine();
    m_context = nullptr;
}

// Also called by the destructor. Because get() leaves the future invalid, a second call after
// waitBackupRoutineDone only sets the abort flag and returns.
void BackupRoutineRunner::endRoutine() {
    setAbort(true);
    if (!m_routineTask.valid()) {
        return;
    }
    int waited = 0;
    while (m_routineTask.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        VANE_LOG(INFO, kComponent, "backup routine runner not end yet, wait 1 sec");
        // The check uses == rather than >=, so the command is ended only once, on the 10th tick of
        // waiting; after that the loop keeps polling until the routine returns.
        if (++waited == kCommandGraceTicks) {
            endCommandUnderWay();
        }
        macsim::sleepFor(kTick);
    }
    // runLogged catches every exception, so this get() only collects the int result.
    m_routineTask.get();
}

// The flag is also set when no command is lent yet, so a loop that starts afterwards aborts its
// runner as soon as it lends it.
void BackupRoutineRunner::endCommandUnderWay() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_commandsEnded = true;
    if (m_commands != nullptr) {
        VANE_LOG(WARNING, kComponent,
                 "backup routine runner still waits on a command %d s after its stop, end it",
                 kCommandGraceTicks);
        m_commands->setAbort(true);
    }
}

bool BackupRoutineRunner::isAbort() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_abort;
}

void BackupRoutineRunner::setAbort(bool abort) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_abort = abort;
}

bool BackupRoutineRunner::isSpaceFull() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_spaceFull;
}

void BackupRoutineRunner::setSpaceFull(bool full) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_spaceFull = full;
}

bool BackupRoutineRunner::isAuthFailed() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_authFailed;
}

void BackupRoutineRunner::setAuthFailed(bool failed) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_authFailed = failed;
}

// Needs a context; after waitBackupRoutineDone has cleared it, nothing is logged.
void BackupRoutineRunner::insertSpaceFullLog() {
    if (m_context == nullptr) {
        return;
    }
    Json::Value params;
    params["task_name"] = m_context->getTaskInfo().name;
    params["lower_bound_value"] = "1";
    params["lower_bound_unit"] = "%";
    InsertRunningTaskLog(kSpaceFullLog, params, m_context->getEventInfo(), true);
}

// All three outputs are cleared first, so on failure none of them keeps data from an earlier call.
bool BackupRoutineRunner::readFileContext(std::string &nonce, std::string &ciphertext,
                                          std::string &tag) {
    nonce.clear();
    ciphertext.clear();
    tag.clear();
    struct stat info;
    if (::lstat(m_passwordFilePath.c_str(), &info) != 0) {
        VANE_LOG(ERROR, kComponent, "stat file failed, path: %s", m_passwordFilePath.c_str());
        return false;
    }
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    // Not through a link: the size above is the file's own.
    const int fd = ::open(m_passwordFilePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // If fdopen fails, the descriptor is closed here; once it succeeds, fclose below also closes
    // the descriptor.
    FILE *file = fd >= 0 ? ::fdopen(fd, "rb") : nullptr;
    if (file == nullptr) {
        if (fd >= 0) {
            ::close(fd);
        }
        VANE_LOG(ERROR, kComponent, "Failed to open pw file, path: %s", m_passwordFilePath.c_str());
        return false;
    }
    // A file without room for the nonce and the tag has no ciphertext length.
    const bool read = size >= kNonceSize + kTagSize && readRange(file, 0, kNonceSize, nonce) &&
                      readRange(file, kNonceSize, size - kNonceSize - kTagSize, ciphertext) &&
                      readRange(file, size - kTagSize, kTagSize, tag);
    std::fclose(file);
    if (!read) {
        VANE_LOG(ERROR, kComponent, "read nonse from file failed");
        return false;
    }
    return true;
}

// Clears any partial output when hidden_user::getEncKey fails, so the caller gets an empty string.
std::string BackupRoutineRunner::getEncKey() {
    std::string key;
    if (!hidden_user::getEncKey(key)) {
        key.clear();
    }
    return key;
}

bool BackupRoutineRunner::loadUserPW(std::string &password) {
    password.clear();
    const std::string key = getEncKey();
    std::string nonce;
    std::string ciphertext;
    std::string tag;
    if (!readFileContext(nonce, ciphertext, tag)) {
        VANE_LOG(ERROR, kComponent, "Failed to read context");
        return false;
    }
    // On failure the password is cleared so that no partial plaintext is left for the loop to use.
    if (!DecryptAesGcm128(key, nonce, ciphertext, tag, password)) {
        password.clear();
        VANE_LOG(ERROR, kComponent, "decrypt pw failed");
        return false;
    }
    return true;
}

bool BackupRoutineRunner::logon(const std::string &userName, const std::string &password) {
    CFStringRef name =
        CFStringCreateWithCString(kCFAllocatorDefault, userName.c_str(), kCFStringEncodingUTF8);
    CSIdentityQueryRef query =
        name != nullptr
            ? CSIdentityQueryCreateForName(kCFAllocatorDefault, name, kCSIdentityQueryStringEquals,
                                           kCSIdentityClassUser, CSGetDefaultIdentityAuthority())
            : nullptr;
    CFArrayRef results = nullptr;
    if (query != nullptr) {
        CSIdentityQueryExecute(query, kCSIdentityQueryGenerateUpdateEvents, nullptr);
        results = CSIdentityQueryCopyResults(query);
    }
    bool authenticated = false;
    // Only a single exact match is accepted; zero matches or several both count as a mismatch.
    if (results != nullptr && CFArrayGetCount(results) == 1) {
        CFStringRef secret =
            CFStringCreateWithCString(kCFAllocatorDefault, password.c_str(), kCFStringEncodingUTF8);
        const auto identity = static_cast<CSIdentityRef>(CFArrayGetValueAtIndex(results, 0));
        authenticated = secret != nullptr && CSIdentityAuthenticateUsingPassword(identity, secret);
        release(secret);
        if (!authenticated) {
            VANE_LOG(ERROR, kComponent, "Failed to auth user by password");
        }
    } else {
        VANE_LOG(ERROR, kComponent, "Username didn't match");
    }
    // Released in the reverse order of creation; release skips the objects whose creation returned
    // null.
    release(results);
    release(query);
    release(name);
    return authenticated;
}

bool BackupRoutineRunner::logonDefaultUser(const std::string &password) {
    return logon(kHiddenUser, password);
}

// Returns 0 without trying on machines that are not Arm. A failure sets the auth-failed flag, so
// run stops calling this until the next start clears the flag.
int BackupRoutineRunner::doAuth(const std::string &password) {
    if (!DeviceInfo::getInstance().isArm()) {
        return 0;
    }
    if (logon(kHiddenUser, password)) {
        return 0;
    }
    VANE_LOG(ERROR, kComponent, "Failed to logon hidden user");
    setAuthFailed(true);
    if (m_context != nullptr) {
        InsertRunningTaskLog(kSignOnLog, Json::Value(Json::objectValue), m_context->getEventInfo(),
                             true);
    }
    return -1;
}

// std::async would keep an escaping exception and rethrow it from endRoutine's get(); catching
// here turns it into a logged -1 instead.
int BackupRoutineRunner::runLogged() {
    try {
        return run();
    } catch (const std::exception &error) {
        VANE_LOG(ERROR, kComponent, "routine loop ended by an exception: %s", error.what());
    } catch (...) {
        VANE_LOG(ERROR, kComponent, "routine loop ended by an unknown exception");
    }
    return -1;
}

int BackupRoutineRunner::run() {
    VANE_LOG(INFO, kComponent, "routine loop start");
    std::string password;
    // On Arm, a password that cannot be loaded marks the auth as failed up front, so doAuth is
    // never tried with the empty password.
    if (DeviceInfo::getInstance().isArm() && !loadUserPW(password)) {
        VANE_LOG(ERROR, kComponent, "Failed to load user's password");
        setAuthFailed(true);
        if (m_context != nullptr) {
            InsertRunningTaskLog(kPasswordFileLog, Json::Value(Json::objectValue),
                                 m_context->getEventInfo(), true);
        }
    }
    CmdRunner runner;
    // Lent to endCommandUnderWay while the loop runs, however it ends.
    struct Lent {
        BackupRoutineRunner &owner;
        Lent(BackupRoutineRunner &o, CmdRunner &runner) : owner(o) {
            std::lock_guard<std::mutex> lock(owner.m_lock);
            owner.m_commands = &runner;
            // The stop reached its grace limit before the loop began, so the runner is aborted at
            // once.
            if (owner.m_commandsEnded) {
                runner.setAbort(true);
            }
        }
        ~Lent() {
            std::lock_guard<std::mutex> lock(owner.m_lock);
            owner.m_commands = nullptr;
        }
    } lent(*this, runner);
    int spaceCounter = 0;
    int probeCounter = 0;
    while (!isAbort()) {
        if (spaceCounter == 0) {
            // A sign-on failure is only logged and flagged here; the loop goes on to the space
            // check.
            if (!isAuthFailed() && doAuth(password) < 0) {
                VANE_LOG(INFO, kComponent, "end routine while loop on doAuth");
            }
            if (doFreeSpaceCheck(m_systemContainer, runner) != 0) {
                VANE_LOG(INFO, kComponent, "end routine while loop on doFreeSpaceCheck");
                // The pipeline job stops the image on it: a shortage that only
                // ended this loop would let the backup fill the Mac's disk.
                setSpaceFull(true);
                insertSpaceFullLog();
                break;
            }
        }
        // Both counters start at 0, so the first pass runs every step. Later ones run the space
        // check at ticks 10, 20, … and the probe at ticks 5, 10, 15, …
        if (probeCounter == 0) {
            runner.executeCmd(CommandTemplate::getInstance().getFilledCommand("zprint"), 1, 0, true,
                              true);
        }
        // The abort flag is checked only once per tick, so a stop takes effect within about one
        // second unless a command is running.
        macsim::sleepFor(kTick);
        spaceCounter = (spaceCounter + 1) % kSpaceCheckSeconds;
        probeCounter = (probeCounter + 1) % kProbeSeconds;
    }
    VANE_LOG(INFO, kComponent, "end routine loop");
    return 0;
}
