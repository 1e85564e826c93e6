#pragma once

#include <json/value.h>

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vanenvk {
namespace fmt {

// printf into a string of any length; the empty string when formatting fails.
std::string sprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string vsprintf(const char *format, va_list args);

std::string to_string(unsigned long long number);
// Compact JSON text, no trailing line feed.
std::string to_string(const Json::Value &value);
// "" for null, a string's own text, compact JSON for everything else.
std::string to_weak_type_string(const Json::Value &value);
// Local time of `seconds` through strftime; "" when it cannot be converted.
std::string to_strftime(long seconds, const char *format);
// "1.50 KB": binary units from bytes to EB.
std::string to_converted_size(unsigned long long bytes, int precision);
// Replaces every "{{name}}" by resolve(name).
std::string format(const std::string &text,
                   const std::function<std::string(const std::string &)> &resolve);

// null for "", TypeError for text that is not JSON.
Json::Value to_json(const std::string &text);
// Writes the compact text of the value to fd; errno classes on failure.
void jsonDump(int fd, const Json::Value &value);

// Typed reads: JsonCpp's conversions, with its errors turned into InvalidArgument.
bool is_member(const Json::Value &value, const std::string &key);
bool as_bool(const Json::Value &value, const std::string &key);
int32_t as_int(const Json::Value &value, const std::string &key);
uint32_t as_uint(const Json::Value &value, const std::string &key);
int64_t as_int64(const Json::Value &value, const std::string &key);
uint64_t as_uint64(const Json::Value &value, const std::string &key);
float as_float(const Json::Value &value, const std::string &key);
double as_double(const Json::Value &value, const std::string &key);
std::string as_string(const Json::Value &value, const std::string &key);
bool as_bool(const Json::Value &value);
int32_t as_int(const Json::Value &value);
uint32_t as_uint(const Json::Value &value);
int64_t as_int64(const Json::Value &value);
uint64_t as_uint64(const Json::Value &value);
float as_float(const Json::Value &value);
double as_double(const Json::Value &value);
std::string as_string(const Json::Value &value);

// As the keyed reads, but a missing member throws InvalidArgument.
std::string get_str_member(const Json::Value &value, const std::string &key);
uint32_t get_uint_member(const Json::Value &value, const std::string &key);
uint64_t get_uint64_member(const Json::Value &value, const std::string &key);
bool get_bool_member(const Json::Value &value, const std::string &key);
// A copy of the member, which must be an array.
Json::Value get_array_member(const Json::Value &value, const std::string &key);

// Text before and after the first separator; NotFound when there is none.
std::pair<std::string, std::string> splitpair(const std::string &text,
                                              const std::string &separator);
// Splits at any of the separator characters; `compress` merges adjacent ones.
std::vector<std::string> split(const std::string &text, const std::string &separators,
                               bool compress);
std::string join(const std::vector<std::string> &items, const std::string &separator);
std::string join(const std::vector<int> &items, const std::string &separator);
std::string replace(const std::string &text, const std::string &from, const std::string &to,
                    bool all);
// Strip trailing / leading characters of the set `chars`.
std::string rtrim(const std::string &text, const std::string &chars);
std::string ltrim(const std::string &text, const std::string &chars);

} // namespace fmt
} // namespace vanenvk
