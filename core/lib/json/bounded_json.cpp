#include "core/lib/json/bounded_json.h"

#include "core/lib/log/logger.h"

#include <json/reader.h>

#include <exception>

// Log lines of this unit carry the source name "json".
#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "json"

namespace boundedjson {
namespace {

const char kComponent[] = "json";

const char *ownerText(const std::string &owner) {
    return owner.empty() ? "a JSON text" : owner.c_str();
}

} // namespace

int nestingDepth(const std::string &text, int limit) {
    // Read as the library's reader reads it: a string runs to the next
    // unescaped quote, a "/*" comment to the next "*/" after it, a "//"
    // comment to the end of its line. A bracket anywhere else counts, even
    // past a point where the reader stops at an error or after the first
    // value: counting too deep only refuses a text that is broken anyway.
    int depth = 0;
    int deepest = 0;
    const size_t size = text.size();
    for (size_t i = 0; i < size; ++i) {
        switch (text[i]) {
        case '"':
            for (++i; i < size && text[i] != '"'; ++i) {
                if (text[i] == '\\') {
                    ++i;
                }
            }
            break;
        case '/':
            if (i + 1 < size && text[i + 1] == '*') {
                const size_t end = text.find("*/", i + 2);
                i = end == std::string::npos ? size : end + 1;
            } else if (i + 1 < size && text[i + 1] == '/') {
                while (i < size && text[i] != '\n' && text[i] != '\r') {
                    ++i;
                }
            }
            break;
        case '[':
        case '{':
            if (++depth > deepest) {
                deepest = depth;
                if (deepest > limit) {
                    return deepest;
                }
            }
            break;
        case ']':
        case '}':
            if (depth > 0) {
                --depth;
            }
            break;
        default:
            break;
        }
    }
    return deepest;
}

bool parse(const std::string &text, Json::Value &root, const std::string &owner) {
    root = Json::Value();
    if (text.size() > kMaxBytes) {
        VANE_LOG(ERROR, kComponent, "Ignored %s: %zu bytes, more than %zu", ownerText(owner),
                 text.size(), kMaxBytes);
        return false;
    }
    // Counted before parsing: the library's reader throws past its caller on
    // deep input, and a value that deep would recurse in every later reader.
    if (nestingDepth(text, kMaxDepth) > kMaxDepth) {
        VANE_LOG(ERROR, kComponent, "Ignored %s: nested deeper than %d levels", ownerText(owner),
                 kMaxDepth);
        return false;
    }
    try {
        Json::Reader reader;
        return reader.parse(text, root, false);
    } catch (const std::exception &error) {
        root = Json::Value();
        VANE_LOG(ERROR, kComponent, "Ignored %s: %s", ownerText(owner), error.what());
        return false;
    }
}

} // namespace boundedjson
