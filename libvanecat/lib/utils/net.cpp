/*
 * Parses IPv4 and IPv6 address literals with optional ports and classifies private ranges.
 * ParseIPv4 scans four octets with sscanf and hands any trailing text to parsePortSuffix.
 * ParseIPv6 first rewrites a dotted IPv4 tail as two hex groups, then strips optional brackets
 * with sscanf character sets, and finally expands the text into eight values through parseGroups.
 * parseGroups reads the groups before and after a double colon with readGroups. Outputs are
 * written only after every check passes, so a failed call leaves the caller's buffers untouched.
 */
#include "libvanecat/lib/utils/net.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace cat {
namespace {

// A trailing ":port" with nothing after it, the port below 65536.
bool parsePortSuffix(const char *rest, int *port) {
    int value = 0;
    char tail[33];
    // The count is 1 only when a number follows the colon and no text follows the number. A bare
    // ':' gives 0 and ':80x' gives 2, and both are refused.
    if (std::sscanf(rest, ":%d%32s", &value, tail) != 1) {
        return false;
    }
    // The cast turns a negative port such as -1 into a huge value, so a single comparison rejects
    // values both below 0 and above 65535.
    if (static_cast<unsigned int>(value) >= 65536U) {
        return false;
    }
    *port = value;
    return true;
}

// Callers pass only characters that isxdigit accepted, so letters a to f, in either case, map to
// 10 to 15.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

// Reads groups of 1 to 4 hex digits separated by ':' until an empty group (the
// place of a double colon, or the end) or until `max` groups are read.
// Returns false on a character that is not a hex digit or ':' or on a group of
// more than four digits.
bool readGroups(const char *&p, unsigned int *out, int max, int &count) {
    count = 0;
    while (count < max) {
        unsigned int value = 0;
        int digits = 0;
        while (std::isxdigit(static_cast<unsigned char>(*p))) {
            if (++digits > 4) {
                return false;
            }
            value = value * 16 + static_cast<unsigned int>(hexValue(*p));
            ++p;
        }
        if (*p != ':' && *p != '\0') {
            return false;
        }
        // No digits means an empty group: a ':' here is the second colon of '::', and '\0' is the
        // end of the text. In both cases p stays on that character for the caller.
        if (digits == 0) {
            return true;
        }
        out[count++] = value;
        // The separator is consumed so the next group starts on a digit. At '\0' p stays put, and
        // the next round sees an empty group.
        if (*p == ':') {
            ++p;
        }
    }
    return true;
}

bool parseGroups(const char *text, unsigned int *groups) {
    unsigned int head[8];
    unsigned int tail[8];
    int headCount = 0;
    int tailCount = 0;
    const char *p = text;
    if (!readGroups(p, head, 8, headCount)) {
        return false;
    }
    // Eight groups fill the address, so nothing may follow. '1:2:3:4:5:6:7:8:' still passes,
    // because readGroups consumes the trailing colon and p reaches '\0'.
    if (headCount == 8) {
        if (*p != '\0') {
            return false;
        }
        std::memcpy(groups, head, sizeof(head));
        return true;
    }
    if (*p != ':') {
        return false; // fewer than eight groups and no double colon
    }
    // With a head, readGroups has already consumed the first colon, so this step passes the second
    // one. With no head, p was on the first colon, and the step below must find and pass another.
    ++p;
    if (headCount == 0) {
        if (*p != ':') {
            return false;
        }
        ++p;
    }
    // The tail must run to the end of the text, so '1::2::3' stops at its second '::' and is
    // refused.
    if (!readGroups(p, tail, 8, tailCount) || *p != '\0') {
        return false;
    }
    int total = headCount + tailCount;
    // '::' on its own gives 0 groups and is refused. Eight groups around a '::' would leave it
    // nothing to stand for.
    if (total < 1 || total > 7) {
        return false;
    }
    unsigned int result[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < headCount; ++i) {
        result[i] = head[i];
    }
    for (int i = 0; i < tailCount; ++i) {
        // Tail groups fill from the right: for 'fe80::1', head {fe80} and tail {1} give
        // fe80,0,0,0,0,0,0,1.
        result[8 - tailCount + i] = tail[i];
    }
    std::memcpy(groups, result, sizeof(result));
    return true;
}

} // namespace

int Net::ParseIPv4(const char *text, unsigned int *octets, int *port) {
    if (text == nullptr) {
        return -1;
    }
    unsigned int a = 0, b = 0, c = 0, d = 0;
    char rest[65];
    // n is 4 for a bare address and 5 when text follows, which must then be a port. '1.2.3' gives
    // 3 and fails.
    int n = std::sscanf(text, "%u.%u.%u.%u%64s", &a, &b, &c, &d, rest);
    if (n != 4 && n != 5) {
        return -1;
    }
    // The OR of the four values exceeds 255 exactly when at least one of them does, as in
    // 256.1.1.1.
    if ((a | b | c | d) > 255) {
        return -1;
    }
    // Stays -1 when no port suffix is given, and that is the port reported.
    int parsedPort = -1;
    if (n == 5 && !parsePortSuffix(rest, &parsedPort)) {
        return -1;
    }
    if (octets != nullptr) {
        octets[0] = a;
        octets[1] = b;
        octets[2] = c;
        octets[3] = d;
    }
    if (port != nullptr) {
        *port = parsedPort;
    }
    return 0;
}

bool Net::IsIPv4(const char *text) {
    unsigned int octets[4];
    int port = 0;
    return ParseIPv4(text, octets, &port) == 0;
}

int Net::ParseIPv6(const char *text, unsigned int *groups, int *port) {
    if (text == nullptr) {
        return -1;
    }
    std::string work(text);

    // An IPv4 last group becomes two hex groups.
    std::string::size_type bracket = work.rfind(']');
    std::string::size_type groupEnd = bracket == std::string::npos ? work.size() : bracket;
    std::string::size_type colon =
        groupEnd == 0 ? std::string::npos : work.rfind(':', groupEnd - 1);
    if (colon != std::string::npos) {
        std::string last = work.substr(colon + 1, groupEnd - colon - 1);
        unsigned int v4[4];
        int v4port = 0;
        if (ParseIPv4(last.c_str(), v4, &v4port) == 0) {
            char replacement[32];
            std::snprintf(replacement, sizeof(replacement), "%x%02x:%x%02x", v4[0], v4[1], v4[2],
                          v4[3]);
            work.replace(colon + 1, groupEnd - colon - 1, replacement);
        }
    }
    // After the cut, the %64 field widths below leave any excess in `rest`, and only the bracketed
    // form accepts text there, and then only as a port.
    if (work.size() > 127) {
        work.resize(127);
    }

    char address[65];
    char rest[65];
    int parsedPort = -1;
    // n is 1 only when the whole text is hex digits and colons. A leading '[' (n 0) or trailing
    // text such as '%eth0' (n 2) falls through to the bracketed form.
    int n = std::sscanf(work.c_str(), "%64[0123456789abcdefABCDEF:]%64s", address, rest);
    if (n != 1) {
        n = std::sscanf(work.c_str(), "[%64[0123456789abcdefABCDEF:]]%64s", address, rest);
        if (n == 2) {
            // Text after ']' is taken as a port suffix: '[::1]:5510' gives 5510, while '[::1]:'
            // and a port of 70000 fail.
            if (!parsePortSuffix(rest, &parsedPort)) {
                return -1;
            }
        } else if (n != 1) {
            return -1;
        }
    }
    unsigned int result[8];
    if (!parseGroups(address, result)) {
        return -1;
    }
    if (groups != nullptr) {
        std::memcpy(groups, result, sizeof(result));
    }
    if (port != nullptr) {
        *port = parsedPort;
    }
    return 0;
}

bool Net::IsIPv6(const char *text) {
    unsigned int groups[8];
    int port = 0;
    return ParseIPv6(text, groups, &port) == 0;
}

bool Net::IsLocalAddressv4(unsigned int *octets) {
    if (octets == nullptr) {
        return false;
    }
    return octets[0] == 10 || (octets[0] == 192 && octets[1] == 168) ||
           (octets[0] == 172 && octets[1] >= 16 && octets[1] <= 31);
}

bool Net::IsLocalAddressv6(unsigned int *groups) {
    // fc00::/7 fixes the top seven bits of the first group, so fc00 through fdff match and fe00
    // does not.
    return groups != nullptr && (groups[0] & 0xfe00U) == 0xfc00U;
}

} // namespace cat
