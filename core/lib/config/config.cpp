/*
 * Loads and saves text files of key=value lines through a sorted map. read hands each line from
 * fgets to parse, which accepts optional space, a key of letters, digits and "-._", an '=', then a
 * bare or quoted value, and after it only space or a '#' comment; one syntax error drops every
 * pair held. write renders the map into a temporary sibling file and renames it over the target.
 * The preserve flag links both directions: parse keeps a quoted value's quotes, and write then
 * adds none.
 */
#include "core/lib/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>

namespace {

enum ParseResult { PAIR = 0, IGNORED = 1, SYNTAX_ERROR = 2 };

// fgets stores at most 8191 bytes plus the NUL, so a longer line arrives in pieces, and each piece
// is parsed as a line of its own.
const int kLineBufferSize = 8192;

} // namespace

Config::Config() = default;

Config::Config(const std::string &path) {
    read(path);
}

Config::~Config() = default;

bool Config::is_key_char(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

bool Config::is_value_char(unsigned char c) {
    return c > 31 && c != 127;
}

bool Config::is_space(unsigned char c) {
    return c == ' ' || (c >= 9 && c <= 13);
}

int Config::parse(char *line, int /*length*/, std::string &key, std::string &value) {
    unsigned char *p = reinterpret_cast<unsigned char *>(line);
    while (is_space(*p)) {
        ++p;
    }

    unsigned char *keyBegin = p;
    while (is_key_char(*p)) {
        ++p;
    }
    unsigned char *keyEnd = p;
    // A key that runs into the NUL or a '#' makes the line ignored, so a lone word at the very end
    // of a file with no line feed is skipped. "key\n" stops on the newline instead and fails the
    // '=' check below.
    if (*p == '\0' || *p == '#') {
        return IGNORED;
    }

    while (is_space(*p)) {
        ++p;
    }
    if (*p != '=') {
        return SYNTAX_ERROR;
    }
    ++p;
    while (is_space(*p)) {
        ++p;
    }
    // An empty value has to be written as "" or ''; nothing after the '=' is an error.
    if (*p == '\0') {
        return SYNTAX_ERROR;
    }

    // For a bare value the terminator is a space, and tab and the other control bytes fail
    // is_value_char, so any white space ends it. '#', '=' and quotes inside stay part of it:
    // "k=a#b" gives "a#b".
    unsigned char terminator = ' ';
    bool quoted = false;
    if (*p == '"' || *p == '\'') {
        terminator = *p;
        quoted = true;
        ++p;
    }
    unsigned char *valueBegin = p;
    while (*p != terminator && is_value_char(*p)) {
        ++p;
    }
    unsigned char *valueEnd = p;
    // In a quoted value only the matching quote ends the scan; a control byte such as a tab stops
    // it short of the quote, and the line is then an error.
    if (quoted) {
        if (*p != terminator) {
            return SYNTAX_ERROR;
        }
        ++p;
    }

    while (is_space(*p)) {
        ++p;
    }
    if (*p != '\0' && *p != '#') {
        return SYNTAX_ERROR;
    }

    *keyEnd = '\0';
    *valueEnd = '\0';
    key.assign(reinterpret_cast<char *>(keyBegin), keyEnd - keyBegin);
    value.assign(reinterpret_cast<char *>(valueBegin), valueEnd - valueBegin);
    // The value is wrapped again in the same quote character it was read with.
    if (quoted && m_preserve) {
        const char quote = static_cast<char>(terminator);
        value = quote + value + quote;
    }
    return PAIR;
}

int Config::read(const std::string &path) {
    if (path.empty()) {
        return -1;
    }
    FILE *file = std::fopen(path.c_str(), "re");
    if (file == nullptr) {
        return -1;
    }
    int result = 0;
    char buffer[kLineBufferSize];
    while (std::fgets(buffer, sizeof(buffer), file) != nullptr) {
        std::string key;
        std::string value;
        int kind = parse(buffer, static_cast<int>(std::strlen(buffer)), key, value);
        if (kind == PAIR) {
            m_values[key] = value;
        } else if (kind == SYNTAX_ERROR) {
            // This also drops pairs held from earlier reads or set by hand.
            m_values.clear();
            result = -1;
            break;
        }
    }
    // A file that opens but cannot be read (a folder, an I/O error) was not
    // read in full; saying so beats a silent partial result.
    if (result == 0 && std::ferror(file)) {
        result = -1;
    }
    std::fclose(file);
    return result;
}

int Config::write(const std::string &path) const {
    if (path.empty()) {
        return -1;
    }
    // The pairs go to a sibling file that replaces the old one only when it is
    // complete, so a crash or a full disk never leaves an empty or half file.
    std::string tmpPath = path + ".XXXXXX";
    // mkostemp replaces the six X's in place and creates the file with mode 0600, closed on exec.
    const int fd = ::mkostemp(tmpPath.data(), O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat old {};
    // The old file's mode is copied so the replacement keeps its permissions. A new file gets what
    // a plain create with 0666 would give.
    if (::stat(path.c_str(), &old) == 0) {
        ::fchmod(fd, old.st_mode & 07777);
    } else {
        // The umask can only be read by setting it, so it is set to 0 and restored at once.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd, 0666 & ~mask);
    }
    FILE *file = ::fdopen(fd, "w");
    if (file == nullptr) {
        ::close(fd);
        ::unlink(tmpPath.c_str());
        return -1;
    }
    bool ok = true;
    for (const auto &pair : m_values) {
        const std::string &value = pair.second;
        const char *quote = "";
        // Double quotes are used unless the value holds one, then single quotes, and with both
        // kinds none at all: it's"x" is written bare. Under preserve, values go out exactly as
        // held.
        if (!m_preserve) {
            if (value.find('"') == std::string::npos) {
                quote = "\"";
            } else if (value.find('\'') == std::string::npos) {
                quote = "'";
            }
        }
        if (std::fprintf(file, "%s=%s%s%s\n", pair.first.c_str(), quote, value.c_str(), quote) <
            0) {
            ok = false;
        }
    }
    // Each call comes before "&& ok", so it still runs after an earlier failure. fclose always
    // releases the stream and its descriptor, and fsync puts the bytes on disk before the rename.
    ok = std::fflush(file) == 0 && ok;
    ok = ::fsync(::fileno(file)) == 0 && ok;
    ok = std::fclose(file) == 0 && ok;
    // rename swaps the complete file in for the old one in one step. On any failure the temporary
    // is removed, so the folder keeps no leftover.
    if (!ok || ::rename(tmpPath.c_str(), path.c_str()) != 0) {
        ::unlink(tmpPath.c_str());
        return -1;
    }
    return 0;
}

std::string &Config::operator[](const std::string &key) {
    return m_values[key];
}

int Config::get_int(const std::string &key) {
    std::istringstream in(m_values[key]);
    int number = 0;
    // On failure extraction stores 0, or the nearest limit when out of range.
    in >> number;
    return number;
}

bool Config::get_bool(const std::string &key) {
    return m_values[key] == "true";
}

void Config::unset(const std::string &key) {
    m_values.erase(key);
}

void Config::set_preserve(bool preserve) {
    m_preserve = preserve;
}
