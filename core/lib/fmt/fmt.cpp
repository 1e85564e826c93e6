/*
 * Implements the string, number, time and JSON helpers declared in fmt.h. JSON reads run inside
 * guarded or guardedMember, which rethrow any exception from JsonCpp as InvalidArgument carrying
 * the compact document text; requireMember adds the presence check used by the get_*_member
 * family. vsprintf backs sprintf with a stack buffer plus a second, exactly sized pass for long
 * output. The deprecated Reader and FastWriter are used throughout, with their warnings silenced
 * for the whole file.
 */
#include "core/lib/fmt/fmt.h"

#include "core/lib/exception/exception.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <json/json.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <sstream>

// The old reader and writer are what the stored texts were made with; keep them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace vanenvk {
namespace fmt {

namespace ex = vanenvk::exception;

namespace {

// Process id for the "[%u]" message prefixes, cast to unsigned to match %u.
unsigned pid() {
    return static_cast<unsigned>(::getpid());
}

// FastWriter output ends with a line feed; to_string strips it, while jsonDump's error message
// uses this raw form.
std::string fastWrite(const Json::Value &value) {
    Json::FastWriter writer;
    return writer.write(value);
}

// Runs a conversion of the whole document and turns JsonCpp's refusal into
// InvalidArgument.
template <typename Fn> auto guarded(const Json::Value &value, Fn fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (const std::exception &e) {
        // JsonCpp's own text, for example "Value is not convertible to Int.", is appended after
        // the document.
        throw ex::InvalidArgument("[%u]%s:%d parse json[%s] failed, what [%s]", pid(),
                                  __FILE_NAME__, __LINE__, to_string(value).c_str(), e.what());
    } catch (...) {
        // A throw not derived from std::exception still becomes InvalidArgument, only without the
        // what part.
        throw ex::InvalidArgument("[%u]%s:%d parse json[%s] failed", pid(), __FILE_NAME__, __LINE__,
                                  to_string(value).c_str());
    }
}

// The same for a conversion of one member, naming the key.
template <typename Fn>
auto guardedMember(const Json::Value &value, const std::string &key, Fn fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (const std::exception &e) {
        // The key appears in brackets before "parse", so the message tells which member failed;
        // the JSON shown is the whole document, not the member.
        throw ex::InvalidArgument("[%u]%s:%d [%s]parse json[%s] failed, what [%s]", pid(),
                                  __FILE_NAME__, __LINE__, key.c_str(), to_string(value).c_str(),
                                  e.what());
    } catch (...) {
        throw ex::InvalidArgument("[%u]%s:%d [%s]parse json[%s] failed", pid(), __FILE_NAME__,
                                  __LINE__, key.c_str(), to_string(value).c_str());
    }
}

// A null document has no members and gets the "no member" message; for an array, isMember itself
// throws, so guarded's message surfaces instead.
void requireMember(const Json::Value &value, const std::string &key) {
    if (!is_member(value, key)) {
        throw ex::InvalidArgument("[%u]%s:%d parse json[%s] failed, no member [%s]", pid(),
                                  __FILE_NAME__, __LINE__, to_string(value).c_str(), key.c_str());
    }
}

} // namespace

// Collects the variadic arguments into a va_list and hands them to vsprintf, which does all the
// work.
std::string sprintf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string result = vsprintf(format, args);
    va_end(args);
    return result;
}

// Formats in one pass when the text fits in 127 characters plus the terminator; otherwise it
// measures and formats again into an exactly sized string. Each vsnprintf gets its own va_copy
// because a va_list can be consumed only once; args itself is left for the caller's va_end.
std::string vsprintf(const char *format, va_list args) {
    char buffer[128];
    va_list first;
    va_copy(first, args);
    const int length = std::vsnprintf(buffer, sizeof(buffer), format, first);
    va_end(first);
    // A negative length means an encoding or format error; the result is then empty, never
    // partial.
    if (length < 0) {
        return std::string();
    }
    // Example: 127 characters fit (127 < 128), while 128 do not, because the terminator would need
    // a 129th byte.
    if (static_cast<size_t>(length) < sizeof(buffer)) {
        return std::string(buffer, static_cast<size_t>(length));
    }
    // One extra byte for the terminator that vsnprintf writes; the resize below drops it.
    std::string result(static_cast<size_t>(length) + 1, '\0');
    va_list second;
    va_copy(second, args);
    const int written = std::vsnprintf(&result[0], result.size(), format, second);
    va_end(second);
    // Keeps at most the length measured in the first pass, and nothing if the second pass fails.
    result.resize(written < 0 ? 0 : static_cast<size_t>(written < length ? written : length));
    return result;
}

std::string to_string(unsigned long long number) {
    return std::to_string(number);
}

std::string to_string(const Json::Value &value) {
    std::string text = fastWrite(value);
    // Dropping FastWriter's line feed keeps the text usable inside messages and comparisons, e.g.
    // {"k":"v","n":3}.
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

// Null maps to "" and a string to its raw content without quotes; numbers, booleans, arrays and
// objects use compact JSON, so 42 gives "42".
std::string to_weak_type_string(const Json::Value &value) {
    if (value.isNull()) {
        return std::string();
    }
    if (value.isString()) {
        return value.asString();
    }
    return to_string(value);
}

std::string to_strftime(long seconds, const char *format) {
    const time_t when = static_cast<time_t>(seconds);
    struct tm local {};
    // localtime_r fills the caller's tm instead of a shared static one; a time it cannot convert
    // yields "".
    if (::localtime_r(&when, &local) == nullptr) {
        return std::string();
    }
    char buffer[128] = {};
    // Nothing is returned for a text that does not fit: a cut-off time misleads.
    if (std::strftime(buffer, sizeof(buffer), format, &local) == 0) {
        return std::string();
    }
    return std::string(buffer);
}

std::string to_converted_size(unsigned long long bytes, int precision) {
    static const char *const units[] = {"bytes", "KB", "MB", "GB", "TB", "PB", "EB"};
    size_t unit = 0;
    unsigned long long divisor = 1;
    // The unit bound is tested first and short-circuits, so divisor * 1024 is computed at most up
    // to 2^60 and never overflows; ~0ULL therefore ends in EB.
    while (unit + 1 < sizeof(units) / sizeof(units[0]) && bytes >= divisor * 1024ULL) {
        divisor *= 1024ULL;
        ++unit;
    }
    std::ostringstream out;
    out << std::fixed << std::setprecision(precision)
        << static_cast<double>(bytes) / static_cast<double>(divisor) << ' ' << units[unit];
    return out.str();
}

// Substitutes resolve(name) for each "{{name}}". If there is no "{{", or no "}}" after it, the
// rest is copied verbatim. When several "{{" come before the same "}}", the last one opens the
// placeholder and the earlier ones stay literal, so "{{a{{b}}" gives "{{a" followed by
// resolve("b").
std::string format(const std::string &text,
                   const std::function<std::string(const std::string &)> &resolve) {
    std::string result;
    size_t pos = 0;
    while (true) {
        size_t open = text.find("{{", pos);
        // close stays npos when there is no opener, so this single check ends the loop in both
        // cases.
        const size_t close = open == std::string::npos ? open : text.find("}}", open + 2);
        if (close == std::string::npos) {
            result.append(text, pos, std::string::npos);
            return result;
        }
        // Moves open to the last "{{" that starts before close. For "{{{x}}", open is 0 and close
        // is 4; the next "{{" is at 1, so the name is "x" and the leading brace is kept.
        for (size_t next = text.find("{{", open + 1); next != std::string::npos && next < close;
             next = text.find("{{", open + 1)) {
            open = next;
        }
        result.append(text, pos, open - pos);
        result += resolve(text.substr(open + 2, close - open - 2));
        // Scanning resumes after the closing braces, so a surplus "}}", as in "{{a}}}}", is copied
        // as text.
        pos = close + 2;
    }
}

// Empty text returns null without parsing; anything the Reader rejects, "{" for instance, throws
// TypeError quoting the text. The false argument tells the Reader not to collect comments.
Json::Value to_json(const std::string &text) {
    Json::Value result;
    if (text.empty()) {
        return result;
    }
    Json::Reader reader;
    if (!reader.parse(text, result, false)) {
        throw ex::TypeError("[%u]%s:%d convert to json failed, text=[%s]", pid(), __FILE_NAME__,
                            __LINE__, text.c_str());
    }
    return result;
}

// Loops until every byte is written, because write may accept fewer bytes than asked. An
// interrupted call is retried; any other failure throws through throwErrnoError, which picks the
// class from errno.
void jsonDump(int fd, const Json::Value &value) {
    const std::string text = to_string(value);
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            if (errno == EINTR) {
                continue;
            }
            // The value is quoted through fastWrite, so the message keeps FastWriter's trailing
            // line feed.
            ex::throwErrnoError("%s:%d(%u) json dump failed [%s]", __FILE_NAME__, __LINE__, pid(),
                                fastWrite(value).c_str());
        }
        done += static_cast<size_t>(n);
    }
}

bool is_member(const Json::Value &value, const std::string &key) {
    // JsonCpp's isMember throws for values that are neither object nor null; guarded turns that
    // into InvalidArgument.
    return guarded(value, [&] { return value.isMember(key); });
}

// Defines a keyed and a whole-value reader for each JsonCpp conversion. value[key] on a const
// value yields null for a missing key, so a missing member reads as that type's null conversion
// (0, false, "") without error, while a value of the wrong type becomes InvalidArgument.
#define VANENVK_AS(name, type, method)                                                             \
    type name(const Json::Value &value, const std::string &key) {                                  \
        return guardedMember(value, key, [&] { return value[key].method(); });                     \
    }                                                                                              \
    type name(const Json::Value &value) {                                                          \
        return guarded(value, [&] { return value.method(); });                                     \
    }

VANENVK_AS(as_bool, bool, asBool)
VANENVK_AS(as_int, int32_t, asInt)
VANENVK_AS(as_uint, uint32_t, asUInt)
VANENVK_AS(as_int64, int64_t, asInt64)
VANENVK_AS(as_uint64, uint64_t, asUInt64)
VANENVK_AS(as_float, float, asFloat)
VANENVK_AS(as_double, double, asDouble)
VANENVK_AS(as_string, std::string, asString)

#undef VANENVK_AS

std::string get_str_member(const Json::Value &value, const std::string &key) {
    // Presence is checked first, so a missing key throws instead of returning the empty string
    // that as_string gives for null.
    requireMember(value, key);
    return as_string(value, key);
}

uint32_t get_uint_member(const Json::Value &value, const std::string &key) {
    requireMember(value, key);
    return as_uint(value, key);
}

uint64_t get_uint64_member(const Json::Value &value, const std::string &key) {
    requireMember(value, key);
    return as_uint64(value, key);
}

bool get_bool_member(const Json::Value &value, const std::string &key) {
    requireMember(value, key);
    return as_bool(value, key);
}

Json::Value get_array_member(const Json::Value &value, const std::string &key) {
    requireMember(value, key);
    const Json::Value &member = value[key];
    // isArray never throws, so the type needs this explicit check; its message shows the member,
    // not the whole document.
    if (!member.isArray()) {
        throw ex::InvalidArgument("[%u]%s:%d parse json[%s] failed, member is not array [%s]",
                                  pid(), __FILE_NAME__, __LINE__, to_string(member).c_str(),
                                  key.c_str());
    }
    return member;
}

std::pair<std::string, std::string> splitpair(const std::string &text,
                                              const std::string &separator) {
    // With an empty separator, find returns 0, which gives an empty first part and the whole text
    // as the second.
    const size_t pos = text.find(separator);
    if (pos == std::string::npos) {
        throw ex::NotFound("[%u]%s:%d delimiter not found. sep=[%s]", pid(), __FILE_NAME__,
                           __LINE__, separator.c_str());
    }
    return {text.substr(0, pos), text.substr(pos + separator.size())};
}

std::vector<std::string> split(const std::string &text, const std::string &separators,
                               bool compress) {
    std::vector<std::string> pieces;
    // Even with compression, Boost keeps the empty pieces at the ends ("/a" gives "" and "a");
    // compression only merges runs of separators between pieces.
    boost::algorithm::split(pieces, text, boost::algorithm::is_any_of(separators),
                            compress ? boost::algorithm::token_compress_on
                                     : boost::algorithm::token_compress_off);
    return pieces;
}

std::string join(const std::vector<std::string> &items, const std::string &separator) {
    size_t size = 0;
    for (const std::string &item : items) {
        // Counts one separator per item, one more than the result needs, so the appends below
        // never regrow the string.
        size += item.size() + separator.size();
    }
    std::string result;
    result.reserve(size);
    for (size_t i = 0; i < items.size(); ++i) {
        if (i != 0) {
            result += separator;
        }
        result += items[i];
    }
    return result;
}

std::string join(const std::vector<int> &items, const std::string &separator) {
    std::vector<std::string> texts;
    texts.reserve(items.size());
    // std::to_string keeps the sign of negative numbers; the texts are then joined by the string
    // overload.
    for (int item : items) {
        texts.push_back(std::to_string(item));
    }
    return join(texts, separator);
}

std::string replace(const std::string &text, const std::string &from, const std::string &to,
                    bool all) {
    std::string result = text;
    // An empty pattern would match at every position without end, so the text is returned
    // unchanged.
    if (from.empty()) {
        return result;
    }
    size_t pos = 0;
    while ((pos = result.find(from, pos)) != std::string::npos) {
        result.replace(pos, from.size(), to);
        // The search resumes after the inserted text, so a replacement that contains the pattern
        // is not scanned again: "aaa" with "a" to "aa" becomes "aaaaaa".
        pos += to.size();
        if (!all) {
            break;
        }
    }
    return result;
}

std::string rtrim(const std::string &text, const std::string &chars) {
    if (chars.empty()) {
        return text;
    }
    const size_t last = text.find_last_not_of(chars);
    // find_last_not_of returns npos when every character is in the set, which gives ""; an empty
    // set leaves the text unchanged.
    return last == std::string::npos ? std::string() : text.substr(0, last + 1);
}

std::string ltrim(const std::string &text, const std::string &chars) {
    if (chars.empty()) {
        return text;
    }
    const size_t first = text.find_first_not_of(chars);
    // Mirror of rtrim: npos from find_first_not_of means the whole text is in the set.
    return first == std::string::npos ? std::string() : text.substr(first);
}

} // namespace fmt
} // namespace vanenvk

#pragma GCC diagnostic pop
