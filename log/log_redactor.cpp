#include "log/log_redactor.h"

#include "lib/protocol/pobject.h"

#include <cctype>

namespace {

const char kMask[] = "********";

bool isKeyChar(unsigned char c) {
    return std::isalnum(c) || c == '_';
}

} // namespace

std::string redactLogText(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!isKeyChar(c) || (i > 0 && isKeyChar(static_cast<unsigned char>(text[i - 1])))) {
            out.push_back(text[i++]);
            continue;
        }
        size_t end = i;
        while (end < text.size() && isKeyChar(static_cast<unsigned char>(text[end]))) {
            ++end;
        }
        std::string word = text.substr(i, end - i);
        out.append(word);
        i = end;
        std::string lowered;
        for (char ch : word) {
            lowered.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
        }
        if (!PObject::IsSecretKey(word) && !PObject::IsSecretKey(lowered)) {
            continue;
        }
        // Key, optional closing quote, spaces, ':' or '=', spaces, then the value.
        size_t j = i;
        if (j < text.size() && text[j] == '"') {
            ++j;
        }
        while (j < text.size() && text[j] == ' ') {
            ++j;
        }
        if (j >= text.size() || (text[j] != ':' && text[j] != '=')) {
            continue;
        }
        ++j;
        while (j < text.size() && text[j] == ' ') {
            ++j;
        }
        out.append(text, i, j - i);
        size_t valueEnd = j;
        if (j < text.size() && (text[j] == '"' || text[j] == '\'')) {
            const char quote = text[j];
            valueEnd = j + 1;
            while (valueEnd < text.size() && text[valueEnd] != quote && text[valueEnd] != '\n') {
                valueEnd += text[valueEnd] == '\\' && valueEnd + 1 < text.size() ? 2 : 1;
            }
            if (valueEnd < text.size() && text[valueEnd] == quote) {
                ++valueEnd;
            }
            out.push_back(quote);
            out.append(kMask);
            out.push_back(quote);
        } else {
            while (valueEnd < text.size() && !std::isspace(static_cast<unsigned char>(text[valueEnd])) &&
                   text[valueEnd] != ',' && text[valueEnd] != '}' && text[valueEnd] != ';' &&
                   text[valueEnd] != '&') {
                ++valueEnd;
            }
            if (valueEnd > j) {
                out.append(kMask);
            }
        }
        i = valueEnd;
    }
    return out;
}
