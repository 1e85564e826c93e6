/*
 * Writes shell scripts that play a command-line tool in tests and reads back what their runs left
 * behind. ScriptedAsr keeps shell steps, an exit status and a hang flag, and each builder call
 * rewrites the whole script through install(). Each run appends its arguments to a journal in a
 * per-tool data folder and leaves its pid there, which calls(), lastPid() and lastProcessGroup()
 * read back.
 */
#include "testing/support/scripted_tools.h"

#include "testing/support/temp_dir.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

namespace vanetest {
namespace {

// Creates each prefix that ends at a '/', then the full path. It starts at 1 so a leading '/'
// gives no empty name: "/a/b" makes "/a" and then "/a/b". A folder that already exists is not an
// error.
void makeDirs(const std::string &path) {
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos == path.size() || path[pos] == '/') {
            const std::string part = path.substr(0, pos);
            if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
                throw std::runtime_error("cannot create folder " + part);
            }
        }
    }
}

// Single-quotes text for sh, turning each ' into '\'' (close the quote, an escaped quote, reopen):
// it's becomes 'it'\''s'.
std::string shellWord(const std::string &text) {
    std::string out = "'";
    for (char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// Fields of /proc/<pid>/stat after the command name: state, parent, group.
bool readStat(long pid, char &state, long &group) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) {
        return false;
    }
    // The command name sits in parentheses and may itself hold spaces or ')', so parsing starts
    // after the last ')'.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) {
        return false;
    }
    std::istringstream rest(line.substr(close + 1));
    long parent = 0;
    rest >> state >> parent >> group;
    return static_cast<bool>(rest);
}

} // namespace

ScriptedAsr::ScriptedAsr(const std::string &root, const std::string &toolPath) {
    if (toolPath.empty() || toolPath[0] != '/') {
        throw std::invalid_argument("scripted tool path must be absolute: " + toolPath);
    }
    m_path = root + toolPath;
    // The data folder is named after the tool path with '/' turned to '_': "/usr/sbin/asr" gives
    // "usr_sbin_asr".
    std::string id = toolPath.substr(1);
    for (char &c : id) {
        c = c == '/' ? '_' : c;
    }
    m_dataDir = root + "/.scripted-tools/" + id;
    makeDirs(m_dataDir);
    makeDirs(m_path.substr(0, m_path.rfind('/')));
    // Empties any journal left by an earlier object, then installs a script with no steps that
    // exits 0, so the tool exists before any builder call.
    writeFile(m_dataDir + "/journal", "");
    install();
}

ScriptedAsr &ScriptedAsr::print(const std::string &text) {
    // Each text goes to its own numbered file that the script cats; clear() never resets m_pieces,
    // so piece names never repeat.
    const std::string piece = m_dataDir + "/piece" + std::to_string(m_pieces++);
    if (!writeFile(piece, text)) {
        throw std::runtime_error("cannot write " + piece);
    }
    m_steps.push_back("cat " + shellWord(piece));
    install();
    return *this;
}

ScriptedAsr &ScriptedAsr::printError(const std::string &text) {
    const std::string piece = m_dataDir + "/piece" + std::to_string(m_pieces++);
    if (!writeFile(piece, text)) {
        throw std::runtime_error("cannot write " + piece);
    }
    m_steps.push_back("cat " + shellWord(piece) + " >&2");
    install();
    return *this;
}

ScriptedAsr &ScriptedAsr::pause(std::chrono::milliseconds pause) {
    char seconds[32];
    // Milliseconds become seconds with three decimals for sleep: 1500 ms gives "1.500" and 20 ms
    // gives "0.020".
    std::snprintf(seconds, sizeof seconds, "%lld.%03lld",
                  static_cast<long long>(pause.count() / 1000),
                  static_cast<long long>(pause.count() % 1000));
    m_steps.push_back(std::string("sleep ") + seconds);
    install();
    return *this;
}

ScriptedAsr &ScriptedAsr::exitWith(int status) {
    m_status = status;
    install();
    return *this;
}

ScriptedAsr &ScriptedAsr::hang() {
    m_hang = true;
    install();
    return *this;
}

ScriptedAsr &ScriptedAsr::clear() {
    m_steps.clear();
    m_status = 0;
    m_hang = false;
    install();
    return *this;
}

std::string ScriptedAsr::volumeLines(const std::vector<int> &percents) {
    std::string text = "PSTT\t0\t100\tRestoring\n";
    for (int percent : percents) {
        text += "PINF\t" + std::to_string(percent) + "\t100\tcopying\n";
    }
    return text + "PSTP\t100\t100\tRestoring\n";
}

void ScriptedAsr::install() {
    // For arguments "ab" and "" a run appends three lines, call 2, 2:ab and 0:. The lengths let
    // arguments hold newlines. The pid goes to pid.new and is then renamed, so a reader never sees
    // half a pid.
    std::ostringstream s;
    s << "#!/bin/sh\n"
         "# Generated test double.\n"
         "d="
      << shellWord(m_dataDir)
      << "\n"
         "rec=\"call $#\n\"\n"
         "for a in \"$@\"; do rec=\"$rec${#a}:$a\n\"; done\n"
         "printf '%s' \"$rec\" >>\"$d/journal\"\n"
         "echo $$ >\"$d/pid.new\" && mv \"$d/pid.new\" \"$d/pid\"\n";
    for (const std::string &step : m_steps) {
        s << step << "\n";
    }
    if (m_hang) {
        // The sleep runs in the background while the script waits, so a second process of the
        // script's group lives until the group is killed.
        s << "sleep 300 &\nwait\n";
    }
    s << "exit " << m_status << "\n";
    // The script is written beside the target and renamed over it, so a run starting meanwhile
    // gets the old script or the new one, never a partial file.
    const std::string temp = m_path + ".new";
    if (!writeFile(temp, s.str()) || ::chmod(temp.c_str(), 0755) != 0 ||
        std::rename(temp.c_str(), m_path.c_str()) != 0) {
        throw std::runtime_error("cannot install scripted tool " + m_path);
    }
}

std::vector<std::vector<std::string>> ScriptedAsr::calls() const {
    std::ifstream in(m_dataDir + "/journal", std::ios::binary);
    std::vector<std::vector<std::string>> result;
    std::string word;
    // Parses the records install() writes. An empty journal gives no calls. A wrong first word or
    // any read failure throws instead of returning partial data.
    while (in >> word) {
        size_t count = 0;
        in >> count;
        in.get();
        std::vector<std::string> args;
        for (size_t k = 0; k < count; ++k) {
            size_t length = 0;
            in >> length;
            in.get();
            std::string arg(length, '\0');
            in.read(&arg[0], static_cast<std::streamsize>(length));
            in.get();
            args.push_back(std::move(arg));
        }
        if (word != "call" || !in) {
            throw std::runtime_error("scripted tool journal is damaged: " + m_dataDir);
        }
        result.push_back(std::move(args));
    }
    return result;
}

long ScriptedAsr::lastPid() const {
    const std::string text = readFile(m_dataDir + "/pid");
    return text.empty() ? -1 : std::stol(text);
}

long ScriptedAsr::lastProcessGroup() const {
    const long pid = lastPid();
    char state = 0;
    long group = -1;
    // A zombie has ended but is not yet reaped, so it counts as not running.
    if (pid < 0 || !readStat(pid, state, group) || state == 'Z') {
        return -1;
    }
    return group;
}

ScriptedLog::ScriptedLog(const std::string &root) : m_tool(root, "/usr/bin/log") {
    lines({});
}

ScriptedLog &ScriptedLog::lines(const std::vector<std::string> &lines, int status) {
    std::string text;
    for (const std::string &line : lines) {
        text += line + "\n";
    }
    m_tool.otherwise({text, "", status});
    return *this;
}

std::string ScriptedLog::inodeLine(const std::string &inode) {
    return "2026-12-13 10:00:00.000000+0000 0x1f3 Default 0x0 0 0 kernel: (apfs) "
           "apfs_jobj_check:1204: disk5s1 xid 90 ek " +
           inode + " paddr 0x4c1d0 failed validation";
}

bool processGroupAlive(long processGroup) {
    DIR *proc = ::opendir("/proc");
    if (proc == nullptr) {
        return false;
    }
    bool alive = false;
    while (const dirent *entry = ::readdir(proc)) {
        char *end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Only all-digit names are process folders; names like "self" or "1a" are skipped.
        if (end == entry->d_name || *end != '\0') {
            continue;
        }
        char state = 0;
        long group = -1;
        // A process that vanished before its stat file was read fails readStat and is skipped; the
        // scan stops at the first live member.
        if (readStat(pid, state, group) && group == processGroup && state != 'Z') {
            alive = true;
            break;
        }
    }
    ::closedir(proc);
    return alive;
}

} // namespace vanetest
