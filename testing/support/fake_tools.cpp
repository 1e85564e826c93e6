/*
 * Writes a shell script that stands in for a command-line tool and reads back what that script
 * recorded. Each on or otherwise call saves the answer's texts as files in the data folder and
 * regenerates the whole script from m_cases and m_default, so the script matches every answer
 * given so far. The script appends each call to a journal file, which calls parses back into
 * argument lists; cases with several answers keep a counter file beside it. Tests set answers
 * before running the code under test and read calls afterwards.
 */
#include "testing/support/fake_tools.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

namespace vanetest {
namespace {

void makeDirs(const std::string &path) {
    // Starts at 1 to skip the leading slash, then makes each prefix in turn: "/a/b" makes "/a",
    // then "/a/b". Existing folders are accepted.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos == path.size() || path[pos] == '/') {
            const std::string part = path.substr(0, pos);
            if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
                throw std::runtime_error("cannot create folder " + part);
            }
        }
    }
}

void writeWhole(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

// A single-quoted shell word with the value `text`.
std::string shellWord(const std::string &text) {
    std::string out = "'";
    for (char c : text) {
        // Each quote closes the word, adds an escaped quote and reopens it: it's becomes
        // 'it'\''s'.
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

std::string parentOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    // A path with no slash or only a leading one has "/" as its parent: "/x" gives "/", "/a/b"
    // gives "/a".
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

} // namespace

FakeTool::FakeTool(const std::string &root, const std::string &toolPath) {
    if (toolPath.empty() || toolPath[0] != '/') {
        throw std::invalid_argument("fake tool path must be absolute: " + toolPath);
    }
    m_path = root + toolPath;
    // Slashes become underscores to name one flat data folder: "/usr/sbin/tool" gives
    // "usr_sbin_tool".
    std::string id = toolPath.substr(1);
    for (char &c : id) {
        if (c == '/') {
            c = '_';
        }
    }
    m_dataDir = root + "/.fake-tools/" + id;
    makeDirs(m_dataDir);
    makeDirs(parentOf(m_path));
    writeWhole(m_dataDir + "/journal", "");
    // Installs the script at once, so the tool exists and answers before any case is added.
    otherwise({"", toolPath + ": no scripted answer for these arguments\n", 1});
}

FakeTool &FakeTool::on(const std::vector<std::string> &args, const ToolAnswer &answer) {
    size_t index = 0;
    // A second answer for identical arguments joins the existing case rather than making a new
    // one; cases are never removed, so index stays valid for the counter and file names.
    while (index < m_cases.size() && m_cases[index].args != args) {
        ++index;
    }
    if (index == m_cases.size()) {
        m_cases.push_back({args, {}});
    }
    Case &entry = m_cases[index];
    entry.answers.push_back(
        store("c" + std::to_string(index) + ".a" + std::to_string(entry.answers.size()), answer));
    install();
    return *this;
}

FakeTool &FakeTool::otherwise(const ToolAnswer &answer) {
    m_default = store("default", answer);
    install();
    return *this;
}

FakeTool::Stored FakeTool::store(const std::string &name, const ToolAnswer &answer) {
    // Only non-empty texts get files; the flags tell the script whether to print them.
    Stored stored{name, !answer.out.empty(), !answer.err.empty(), answer.status};
    if (stored.hasOut) {
        writeWhole(m_dataDir + "/" + name + ".out", answer.out);
    }
    if (stored.hasErr) {
        writeWhole(m_dataDir + "/" + name + ".err", answer.err);
    }
    return stored;
}

void FakeTool::install() {
    // Kept to shell built-ins where possible: tools may be called many times.
    const auto answerLine = [](const Stored &a) {
        return "answer " + a.name + ' ' + (a.hasOut ? '1' : '0') + ' ' + (a.hasErr ? '1' : '0') +
               ' ' + std::to_string(a.status);
    };
    std::ostringstream s;
    // LC_ALL=C makes ${#a} count bytes, so the journal's lengths match the bytes calls reads back.
    s << "#!/bin/sh\n"
         "# Generated test double.\n"
         "LC_ALL=C\n"
         "export LC_ALL\n"
         "d="
      << shellWord(m_dataDir)
      << "\n"
         "rec=\"call $#\n\"\n"
         "for a in \"$@\"; do rec=\"$rec${#a}:$a\n\"; done\n"
         "printf '%s' \"$rec\" >>\"$d/journal\"\n"
         "answer() {\n"
         "  if [ \"$2\" = 1 ]; then cat \"$d/$1.out\"; fi\n"
         "  if [ \"$3\" = 1 ]; then cat \"$d/$1.err\" >&2; fi\n"
         "  exit \"$4\"\n"
         "}\n";
    for (size_t index = 0; index < m_cases.size(); ++index) {
        const Case &entry = m_cases[index];
        // Cases are tested in order, and the first match exits inside answer, so the default line
        // runs only when none matched.
        s << "if [ \"$#\" -eq " << entry.args.size() << " ]";
        for (size_t k = 0; k < entry.args.size(); ++k) {
            // Both sides get an "x" prefix so that an argument such as "-n" or "=" is never read
            // by test as an operator.
            s << " && [ \"x${" << (k + 1) << "}\" = " << shellWord("x" + entry.args[k]) << " ]";
        }
        s << "; then\n";
        if (entry.answers.size() == 1) {
            s << "  " << answerLine(entry.answers[0]) << "\n";
        } else {
            const std::string counter = "\"$d/c" + std::to_string(index) + ".count\"";
            // The counter file holds how many calls came before: call 0 takes answer 0, and every
            // call from the last index on takes the last answer.
            s << "  n=0\n"
              << "  if [ -f " << counter << " ]; then read -r n <" << counter << "; fi\n"
              << "  echo $((n + 1)) >" << counter << "\n"
              << "  case $n in\n";
            for (size_t k = 0; k + 1 < entry.answers.size(); ++k) {
                s << "  " << k << ") " << answerLine(entry.answers[k]) << " ;;\n";
            }
            s << "  *) " << answerLine(entry.answers.back()) << " ;;\n"
              << "  esac\n";
        }
        s << "fi\n";
    }
    s << answerLine(m_default) << "\n";

    const std::string temp = m_path + ".new";
    writeWhole(temp, s.str());
    // Written beside the target and renamed over it, so a caller never runs a half-written script.
    if (::chmod(temp.c_str(), 0755) != 0 || std::rename(temp.c_str(), m_path.c_str()) != 0) {
        throw std::runtime_error("cannot install fake tool " + m_path);
    }
}

std::vector<std::vector<std::string>> FakeTool::calls() const {
    std::ifstream in(m_dataDir + "/journal", std::ios::binary);
    std::vector<std::vector<std::string>> result;
    std::string word;
    // Each record is "call N" and a line feed, then N lines of "length:argument"; reading exactly
    // length bytes keeps spaces and line feeds inside arguments. An empty journal gives no calls.
    while (in >> word) {
        if (word != "call") {
            throw std::runtime_error("fake tool journal is damaged: " + m_dataDir);
        }
        size_t count = 0;
        in >> count;
        in.get(); // line feed
        std::vector<std::string> args;
        for (size_t k = 0; k < count; ++k) {
            size_t length = 0;
            in >> length;
            if (in.get() != ':') {
                throw std::runtime_error("fake tool journal is damaged: " + m_dataDir);
            }
            std::string arg(length, '\0');
            in.read(&arg[0], static_cast<std::streamsize>(length));
            in.get(); // line feed
            args.push_back(std::move(arg));
        }
        if (!in) {
            throw std::runtime_error("fake tool journal is damaged: " + m_dataDir);
        }
        result.push_back(std::move(args));
    }
    return result;
}

void FakeTool::clearCalls() {
    writeWhole(m_dataDir + "/journal", "");
}

} // namespace vanetest
