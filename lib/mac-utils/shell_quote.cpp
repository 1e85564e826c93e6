/*
 * Quotes text as one shell word and rewrites the program paths of a command line through
 * macsim::hostPath. rootProgramPaths walks the line left to right, copying blanks and operators as
 * they are, and uses readWord to find the extent of each word and the value the shell would give
 * it. The flag atCommand tracks whether the next word is the program of a simple command, and
 * redirectTarget marks the word after < or >. Only a word in program position whose value is a
 * literal absolute path is replaced, by the quoted host path. When readWord meets a construct it
 * cannot bound, or a here-document begins, the scan stops and the rest of the line is copied
 * unchanged.
 */
#include "lib/mac-utils/shell_quote.h"

#include "macsim/host_root.h"

#include <cstring>

namespace shell {
namespace {

// The '\0' test is needed because strchr would otherwise match the set's terminator and call a
// null byte plain.
bool isPlainChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && std::strchr("_@%+:,./-", c) != nullptr);
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

bool endsWord(char c) {
    // Here c may be '\0'; strchr then finds the terminator, so a null byte counts as the end of a
    // word.
    return isBlank(c) || c == '\n' || std::strchr("|&;()<>", c) != nullptr;
}

struct Word {
    size_t end = 0;
    // The value the shell gives the word, when it has no expansion or glob.
    std::string value;
    // Cleared by an unquoted $, *, ?, [ or a leading ~, or by a $ inside double quotes; such a
    // word is never rewritten.
    bool literal = true;
    // Met something whose end this scanner cannot find reliably.
    bool unsupported = false;
};

Word readWord(const std::string &line, size_t pos) {
    Word word;
    const size_t n = line.size();
    size_t j = pos;
    while (j < n && !endsWord(line[j])) {
        const char c = line[j];
        // Outside quotes a backslash keeps the next character literally, and backslash-newline is
        // a line continuation that adds nothing; a lone trailing backslash stays as itself.
        if (c == '\\') {
            if (j + 1 < n) {
                if (line[j + 1] != '\n') {
                    word.value += line[j + 1];
                }
                j += 2;
            } else {
                word.value += c;
                ++j;
            }
        } else if (c == '\'') {
            // Single quotes take everything up to the next single quote verbatim; an unclosed one
            // makes the word unsupported.
            const size_t close = line.find('\'', j + 1);
            if (close == std::string::npos) {
                word.unsupported = true;
                return word;
            }
            word.value.append(line, j + 1, close - j - 1);
            j = close + 1;
        } else if (c == '"') {
            ++j;
            for (;;) {
                if (j >= n) {
                    word.unsupported = true;
                    return word;
                }
                const char d = line[j];
                if (d == '"') {
                    ++j;
                    break;
                }
                if (d == '`' ||
                    (d == '$' && j + 1 < n && (line[j + 1] == '(' || line[j + 1] == '{'))) {
                    word.unsupported = true;
                    return word;
                }
                if (d == '$') {
                    word.literal = false;
                }
                if (d == '\\' && j + 1 < n && std::strchr("$`\"\\\n", line[j + 1]) != nullptr) {
                    if (line[j + 1] != '\n') {
                        word.value += line[j + 1];
                    }
                    j += 2;
                    continue;
                }
                word.value += d;
                ++j;
            }
        } else if (c == '`' ||
                   (c == '$' && j + 1 < n && (line[j + 1] == '(' || line[j + 1] == '{'))) {
            word.unsupported = true;
            return word;
        } else {
            if (c == '$' || c == '*' || c == '?' || c == '[' || (c == '~' && j == pos)) {
                word.literal = false;
            }
            word.value += c;
            ++j;
        }
    }
    // end is set only on this normal exit; rootProgramPaths stops on an unsupported word before
    // reading it.
    word.end = j;
    return word;
}

// True for NAME=... where NAME starts with a letter or underscore and goes on with letters, digits
// or underscores: "PATH=/x" is one, "1A=x" and "=x" are not.
bool isAssignment(const std::string &text) {
    const size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) {
        return false;
    }
    for (size_t k = 0; k < eq; ++k) {
        const char c = text[k];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        if (!letter && !(k > 0 && c >= '0' && c <= '9')) {
            return false;
        }
    }
    return true;
}

// Words after which the next word is still the program of the command.
bool keepsCommandPosition(const std::string &text) {
    static const char *const words[] = {"!",     "{",     "if", "then", "else", "elif",
                                        "while", "until", "do", "exec", "nohup"};
    for (const char *w : words) {
        if (text == w) {
            return true;
        }
    }
    return false;
}

bool allDigits(const std::string &text) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

} // namespace

std::string quote(const std::string &text) {
    // Without explicit quotes an empty value would vanish from the command line instead of being
    // an empty word.
    if (text.empty()) {
        return "''";
    }
    bool plain = true;
    for (char c : text) {
        if (!isPlainChar(c)) {
            plain = false;
            break;
        }
    }
    if (plain) {
        return text;
    }
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            // A single quote cannot appear inside single quotes, so the quoting is closed, an
            // escaped quote added and the quoting reopened: "it's" becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

std::string rootProgramPaths(const std::string &line) {
    // With the host root "/" the line is returned without scanning.
    if (macsim::hostRoot() == "/") {
        return line;
    }
    std::string out;
    out.reserve(line.size() + 64);
    const size_t n = line.size();
    size_t i = 0;
    bool atCommand = true;
    bool redirectTarget = false;
    while (i < n) {
        const char c = line[i];
        if (isBlank(c)) {
            out += c;
            ++i;
        } else if (c == '\n') {
            out += c;
            ++i;
            atCommand = true;
        } else if (c == '#') {
            // A comment runs to the end of the line.
            const size_t eol = line.find('\n', i);
            const size_t stop = eol == std::string::npos ? n : eol;
            out.append(line, i, stop - i);
            i = stop;
        } else if (c == '|' || c == '&' || c == ';' || c == '(') {
            out += c;
            ++i;
            atCommand = true;
        } else if (c == ')') {
            out += c;
            ++i;
            atCommand = false;
        } else if (c == '<' || c == '>') {
            // The body of a here-document cannot be followed by this scanner, so from << on the
            // text is copied as it is.
            if (c == '<' && i + 1 < n && line[i + 1] == '<') {
                break; // here-document: leave the rest alone
            }
            out += c;
            ++i;
            // Two-character forms such as >&, >> and >| are copied whole; the word after them is
            // the target and never a program.
            if (i < n && (line[i] == '&' || line[i] == '>' || line[i] == '|')) {
                out += line[i];
                ++i;
            }
            redirectTarget = true;
        } else {
            const Word word = readWord(line, i);
            if (word.unsupported) {
                break;
            }
            const std::string text = line.substr(i, word.end - i);
            i = word.end;
            if (redirectTarget) {
                redirectTarget = false;
                out += text;
            } else if (allDigits(text) && i < n && (line[i] == '<' || line[i] == '>')) {
                out += text; // descriptor number of a redirection
            } else if (!atCommand) {
                out += text;
            } else if (isAssignment(text) || keepsCommandPosition(text)) {
                out += text;
            } else {
                atCommand = false;
                if (word.literal && !word.value.empty() && word.value[0] == '/') {
                    const std::string rooted = macsim::hostPath(word.value);
                    // The original text, with its own quoting, is kept when the mapping changes
                    // nothing; otherwise the mapped path is emitted through quote.
                    out += rooted == word.value ? text : quote(rooted);
                } else {
                    out += text;
                }
            }
        }
    }
    // After a break, i still points at the start of the word or here-document that stopped the
    // scan, so everything from there on is appended unchanged.
    out.append(line, i, std::string::npos);
    return out;
}

} // namespace shell
