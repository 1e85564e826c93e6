#pragma once

#include <future>
#include <mutex>
#include <string>

class BackupContext;
class CmdRunner;

// The side task of one image backup: once a second it looks whether it must
// stop; every 10 seconds it signs the hidden user on (Apple silicon only) and
// checks the free space of the APFS container that holds "/"; every 5
// seconds it logs the backup kernel extension's memory zones. It also owns
// the reading of the hidden user's password file and that user's sign-on,
// which the local secure-token commands use as well.
//
// One runner per image: startBackupRoutine, waitBackupRoutineDone, then
// isSpaceFull and isAuthFailed tell the pipeline job how the image fared.
class BackupRoutineRunner {
public:
    BackupRoutineRunner();
    // Stops a routine still running and waits for it.
    ~BackupRoutineRunner();
    BackupRoutineRunner(const BackupRoutineRunner &) = delete;
    BackupRoutineRunner &operator=(const BackupRoutineRunner &) = delete;

    // Clears the flags and starts the routine for the context's image. Without
    // a system container nothing starts: the backup status becomes "error",
    // space full is set and the shortage is logged for the task.
    void startBackupRoutine(BackupContext *context);
    // Stops the routine and waits for it; at once when none was started. A
    // command the routine still runs some seconds after the stop is ended:
    // its tools run without a time-out of their own.
    void waitBackupRoutineDone();

    bool isAbort();
    void setAbort(bool abort);
    bool isSpaceFull();
    void setSpaceFull(bool full);
    // Reading the password or signing the hidden user on failed for this image.
    bool isAuthFailed();

    // The running-task log of a cache location below its lower bound.
    void insertSpaceFullLog();

    // The three parts of the password file: nonce, ciphertext and tag.
    bool readFileContext(std::string &nonce, std::string &ciphertext, std::string &tag);
    // The hidden user's password from the password file; empty on failure.
    bool loadUserPW(std::string &password);
    // The local user of exactly that name exists and the password is its own.
    bool logon(const std::string &userName, const std::string &password);
    bool logonDefaultUser(const std::string &password);
    // 0, or -1 after the refused sign-on was logged for the task.
    int doAuth(const std::string &password);
    // The routine loop; 0.
    int run();

    // The 16-byte key of the password file: the random secret its writer
    // keeps readable by root alone; empty when it cannot be had.
    static std::string getEncKey();

    // The hidden user's account name.
    static const char *hiddenUserName();

private:
    void setAuthFailed(bool failed);
    // run(), with whatever escapes it logged instead of left in the future.
    int runLogged();
    // Stops the routine and waits for it, ending a command that hangs.
    void endRoutine();
    void endCommandUnderWay();

    std::mutex m_lock;
    bool m_abort = false;
    // The routine's runner of commands while the routine runs, so that a
    // stop that waited long enough ends a command under way.
    CmdRunner *m_commands = nullptr;
    bool m_commandsEnded = false;
    bool m_spaceFull = false;
    bool m_authFailed = false;
    std::string m_passwordFilePath;
    std::string m_systemContainer;
    std::future<int> m_routineTask;
    BackupContext *m_context = nullptr;
};
