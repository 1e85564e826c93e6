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
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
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
