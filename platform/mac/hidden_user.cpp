/*
 * Helpers around the hidden user. runProgram runs a system tool with its input fed from a string
 * and its output and errors collected together; checkFileVault and checkAdminUser read that
 * result. getEncKey keeps one random 16-byte key in a file and creates it when missing.
 * checkSecureToken loads the hidden user's password and logs that user on through
 * BackupRoutineRunner, stopping at the first failure.
 */
#include "platform/mac/hidden_user.h"

#include "core/lib/encoding/encoding.h"
#include "core/lib/log/logger.h"
#include "lib/mac-utils/spawn_program.h"
#include "macsim/host_root.h"
#include "platform/mac/backup_routine_runner.h"

#include <openssl/rand.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace hidden_user {

namespace {

const char kComponent[] = "default_component";
const char kKeyFile[] = "/Library/Norvane/Halcyra/data/.hidden-user-key";
constexpr size_t kKeySize = 16;

bool readFile(const std::string &path, std::string &data) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::stringstream bytes;
    bytes << in.rdbuf();
    data = bytes.str();
    return true;
}

std::string joined(const std::vector<std::string> &argv) {
    std::string text;
    for (const std::string &word : argv) {
        text += (text.empty() ? "" : " ") + word;
    }
    return text;
}

} // namespace

// A default RunResult comes back when argv is empty or a pipe or the spawn fails. Stdout and
// stderr share one pipe, so output holds both, interleaved.
RunResult runProgram(const std::vector<std::string> &argv, const std::string &input) {
    RunResult result;
    if (argv.empty()) {
        return result;
    }
    const std::string program = macsim::hostPath(argv[0]);
    // The strings are copied so their buffers can serve as the writable char* array the spawn
    // takes; words must outlive the spawn.
    std::vector<std::string> words = argv;
    words[0] = program;
    std::vector<char *> args;
    for (std::string &word : words) {
        args.push_back(&word[0]);
    }
    args.push_back(nullptr);
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
        return result;
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return result;
    }
    spawning::Streams streams;
    streams.in = in[0];
    streams.out = out[1];
    streams.err = out[1];
    // Asked on the daemon's main loop, so the daemon is not forked for it.
    const pid_t pid = spawning::spawnProgram(program.c_str(), args.data(), nullptr, streams);
    if (pid < 0) {
        for (int fd : {in[0], in[1], out[0], out[1]}) {
            ::close(fd);
        }
        return result;
    }
    ::close(in[0]);
    ::close(out[1]);
    // A tool that does not read its input ends the write with EPIPE: the
    // daemon ignores SIGPIPE from start-up.
    size_t done = 0;
    // Writes retry on EINTR until all input is sent; any other failure stops the feed. Closing
    // in[1] afterwards gives the tool end of file.
    while (done < input.size()) {
        const ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
        if (n <= 0 && errno != EINTR) {
            break;
        }
        done += n > 0 ? size_t(n) : 0;
    }
    ::close(in[1]);
    char buffer[4096];
    ssize_t n = 0;
    // End of file comes only once every holder of out[1] has closed it, which is why the parent
    // closed its own copy before writing.
    while ((n = ::read(out[0], buffer, sizeof(buffer))) != 0) {
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        result.output.append(buffer, size_t(n));
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // As in shells, a tool killed by a signal reports 128 plus its number: SIGKILL gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// No leading '-', so a name cannot be taken as an option by the tools it is passed to.
bool isValidUserName(const std::string &name) {
    if (name.empty() || name.size() > 255 || name[0] == '-') {
        return false;
    }
    for (unsigned char c : name) {
        if (!std::isalnum(c) && c != '_' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

// A key file of exactly 16 bytes is reused; otherwise a new random key goes to a .tmp file, is
// flushed and renamed over it, so readers see a whole file. On failure the temporary file is
// removed.
bool getEncKey(std::string &key) {
    const std::string path = macsim::hostPath(kKeyFile);
    if (readFile(path, key) && key.size() == kKeySize) {
        return true;
    }
    unsigned char secret[kKeySize];
    if (RAND_bytes(secret, sizeof(secret)) != 1) {
        return false;
    }
    const std::string temp = path + ".tmp";
    // fchmod sets 0600 even on a file that already existed, since open's mode applies only on
    // creation.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        VANE_LOG(ERROR, kComponent, "Cannot create the key file: %s", std::strerror(errno));
        return false;
    }
    const bool written = ::fchmod(fd, 0600) == 0 &&
                         ::write(fd, secret, sizeof(secret)) == ssize_t(sizeof(secret)) &&
                         ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    key.assign(reinterpret_cast<char *>(secret), sizeof(secret));
    return true;
}

bool loadUserPW(std::string &password) {
    return BackupRoutineRunner().loadUserPW(password);
}

bool logonDefaultUser(const std::string &password) {
    return BackupRoutineRunner().logonDefaultUser(password);
}

bool checkSecureToken() {
    std::string password;
    if (!loadUserPW(password)) {
        VANE_LOG(ERROR, kComponent, "Failed to load hidden user password");
        return false;
    }
    if (!logonDefaultUser(password)) {
        VANE_LOG(ERROR, kComponent, "Failed to logon hidden user");
        return false;
    }
    return true;
}

bool checkFileVault(const std::string &user) {
    const std::vector<std::string> argv{"/usr/bin/fdesetup", "list"};
    const RunResult run = runProgram(argv);
    if (run.status != 0) {
        VANE_LOG(ERROR, kComponent, "'%s' failed with %d, detail '%s'", joined(argv).c_str(),
                 run.status, run.output.c_str());
        return false;
    }
    std::istringstream lines(run.output);
    std::string line;
    while (std::getline(lines, line)) {
        VANE_LOG(INFO, kComponent, "line: %s", line.c_str());
        const size_t comma = line.find(',');
        if (comma == std::string::npos) {
            continue;
        }
        // Only the text before the first comma must equal the user, so "bob" does not match
        // "bobby,…".
        if (line.compare(0, comma, user) == 0 && comma == user.size()) {
            VANE_LOG(INFO, kComponent, "Login user (%s) is in file vault user list", user.c_str());
            return true;
        }
    }
    return false;
}

// 0 for an admin member, -3 for exit 67, -2 for exit 64 or an unusable name, and -1 otherwise.
int checkAdminUser(const std::string &user) {
    // A name that no Mac user can have is no user: it never reaches the tool.
    if (!isValidUserName(user)) {
        VANE_LOG(ERROR, kComponent, "User (%s) is not existed", user.c_str());
        return -2;
    }
    const std::vector<std::string> argv{"/usr/sbin/dseditgroup", "-q", "-o", "checkmember",
                                        "-m", user, "admin"};
    const RunResult run = runProgram(argv);
    if (run.status == 0) {
        return 0;
    }
    VANE_LOG(ERROR, kComponent, "'%s' failed with %d, detail '%s'", joined(argv).c_str(),
             run.status, run.output.c_str());
    if (run.status == 67) {
        VANE_LOG(ERROR, kComponent, "User (%s) is not in admin group", user.c_str());
        return -3;
    }
    if (run.status == 64) {
        VANE_LOG(ERROR, kComponent, "User (%s) is not existed", user.c_str());
        return -2;
    }
    VANE_LOG(ERROR, kComponent, "Unrecognized output: %s", run.output.c_str());
    return -1;
}

const char *bundleToolPath() {
    return "/Applications/Norvane Halcyra Agent.app/Contents/MacOS/nvqbackupservicectrl";
}

} // namespace hidden_user
