#pragma once

#include "core/lib/json/bounded_json.h"

#include <json/value.h>

#include <cstdint>
#include <string>

// Readers for the JSON texts kept in the system database. A member of an
// unexpected JSON type reads as absent instead of raising the JSON library's
// exception, so a damaged row can never take the database layer down.
namespace dbjson {

// The member of an object; null for a missing member or a non-object.
inline const Json::Value &member(const Json::Value &value, const char *key) {
    static const Json::Value null;
    return value.isObject() ? value[key] : null;
}

// Strings as they are, numbers and booleans as their text; else "".
inline std::string textOf(const Json::Value &value) {
    switch (value.type()) {
    case Json::stringValue:
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
    case Json::booleanValue:
        return value.asString();
    default:
        return std::string();
    }
}

// An integral number (its bit pattern for large unsigned ones); 0 else.
inline int64_t integerOf(const Json::Value &value) {
    switch (value.type()) {
    case Json::intValue:
        return value.asInt64();
    case Json::uintValue:
        return static_cast<int64_t>(value.asUInt64());
    case Json::booleanValue:
        return value.asBool() ? 1 : 0;
    case Json::realValue:
        return value.isConvertibleTo(Json::intValue) ? value.asInt() : 0;
    default:
        return 0;
    }
}

inline int32_t int32Of(const Json::Value &value) {
    return static_cast<int32_t>(integerOf(value));
}

inline bool boolOf(const Json::Value &value) {
    return value.isConvertibleTo(Json::booleanValue) && value.asBool();
}

// A text for a log line: itself when short, else only its size, so that a
// huge value never floods the log.
inline std::string shown(const std::string &text) {
    constexpr size_t kShownBytes = 512;
    return text.size() <= kShownBytes ? text : "<" + std::to_string(text.size()) + " bytes>";
}

// Parses through the bounded reader; false when the text does not parse or is
// refused (too deep or too big: then logged naming `owner`, and `root` is
// null). `root` holds whatever the reader made of a text that does not parse.
inline bool parse(const std::string &text, Json::Value &root,
                  const std::string &owner = "a stored JSON text") {
    return boundedjson::parse(text, root, owner);
}

} // namespace dbjson
