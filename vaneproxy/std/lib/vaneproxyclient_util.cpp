/*
 * Text and encoding helpers for the proxy client: trimming, bounded substrings and copies, ASCII
 * upper-casing, UTF-8 to little-endian UTF-16, Base64 in both directions through OpenSSL's block
 * coder, and masking of credential headers before a request is logged. Each helper works only on
 * its arguments, with no shared state.
 */
#include "vaneproxy/std/lib/vaneproxyclient_util.h"

#include <openssl/evp.h>

#include <cctype>
#include <cstring>
#include <strings.h>

void VANEProxyClientStrimWhiteSpace(char *text) {
    if (text == nullptr) {
        return;
    }
    size_t length = std::strlen(text);
    // Only trailing whitespace is removed, in place; leading spaces stay.
    while (length > 0 && std::isspace(static_cast<unsigned char>(text[length - 1]))) {
        text[--length] = '\0';
    }
}

std::optional<std::string> VANEProxyClientSubString(const char *text, size_t start, size_t length) {
    if (text == nullptr || length == 0) {
        return std::nullopt;
    }
    const size_t total = std::strlen(text);
    // The whole substring must fit. Example: for "abcdef" from 2, a length of 4 gives "cdef" and a
    // length of 5 fails.
    if (start >= total || length >= total - start + 1) {
        return std::nullopt;
    }
    return std::string(text + start, length);
}

void UTF8ToNativeChar(const char *source, char *destination, size_t size) {
    if (destination == nullptr || size == 0) {
        return;
    }
    size_t n = 0;
    if (source != nullptr) {
        // At most size - 1 bytes are copied so the terminator always fits; a null source gives an
        // empty string.
        while (n + 1 < size && source[n] != '\0') {
            destination[n] = source[n];
            ++n;
        }
    }
    destination[n] = '\0';
}

std::string StrToUpper(const char *text) {
    std::string upper = text != nullptr ? text : "";
    for (char &c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return upper;
}

namespace {

void appendUnit(std::string *out, uint32_t unit) {
    // Low byte first, which gives UTF-16 little-endian.
    out->push_back(static_cast<char>(unit & 0xff));
    out->push_back(static_cast<char>((unit >> 8) & 0xff));
}

} // namespace

int StrToUnicode(std::string *out, const char *text) {
    if (out == nullptr || text == nullptr) {
        return -1;
    }
    std::string result;
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    while (*p != 0) {
        uint32_t cp = 0;
        int follow = 0;
        if (*p < 0x80) {
            cp = *p;
        } else if ((*p & 0xe0) == 0xc0) {
            cp = *p & 0x1f;
            follow = 1;
        } else if ((*p & 0xf0) == 0xe0) {
            cp = *p & 0x0f;
            follow = 2;
        } else if ((*p & 0xf8) == 0xf0) {
            cp = *p & 0x07;
            follow = 3;
        } else {
            return -1;
        }
        ++p;
        for (int i = 0; i < follow; ++i, ++p) {
            // A terminator also fails this test, so a truncated sequence ends the parse instead of
            // reading past it.
            if ((*p & 0xc0) != 0x80) {
                return -1;
            }
            cp = (cp << 6) | (*p & 0x3f);
        }
        static const uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        // Rejects overlong forms, values above 0x10FFFF and surrogate code points. Example: C3 A9
        // decodes to 0xE9 and is written as E9 00, two bytes.
        if (cp < smallest[follow] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
            return -1;
        }
        // Example: U+1F600 becomes 0xF600 after the subtraction, which gives the units D83D and
        // DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            appendUnit(&result, 0xd800 + (cp >> 10));
            appendUnit(&result, 0xdc00 + (cp & 0x3ff));
        } else {
            appendUnit(&result, cp);
        }
    }
    *out = std::move(result);
    // The result is a byte count, twice the number of UTF-16 units.
    return static_cast<int>(out->size());
}

int ToBase64(std::string *out, const unsigned char *bytes, size_t length) {
    if (out == nullptr || (bytes == nullptr && length > 0) || length > (1u << 30)) {
        PROXY_ERROR("Convert to base64 failed");
        return -1;
    }
    // Four characters for each started group of three bytes, plus the NUL the encoder writes.
    // Example: 5 bytes need 8 + 1.
    std::string text(4 * ((length + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&text[0]), bytes,
                                        static_cast<int>(length));
    if (written < 0) {
        PROXY_ERROR("Convert to base64 failed");
        return -1;
    }
    text.resize(static_cast<size_t>(written));
    *out = std::move(text);
    return 0;
}

int FromBase64(std::vector<unsigned char> *out, const char *text) {
    if (out == nullptr || text == nullptr) {
        return -1;
    }
    const size_t length = std::strlen(text);
    if (length % 4 != 0 || length > (1u << 30)) {
        return -1;
    }
    std::vector<unsigned char> bytes(length / 4 * 3 + 1);
    const int decoded = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char *>(text),
                                        static_cast<int>(length));
    if (decoded < 0) {
        return -1;
    }
    // The block decoder counts the padding as zero bytes.
    size_t padding = 0;
    if (length > 0 && text[length - 1] == '=') {
        ++padding;
        if (text[length - 2] == '=') {
            ++padding;
        }
    }
    // Example: "TQ==" decodes to 3 bytes, and removing 2 padding bytes leaves 1.
    bytes.resize(static_cast<size_t>(decoded) - padding);
    *out = std::move(bytes);
    return static_cast<int>(out->size());
}

std::string VANEProxyClientMaskRequest(const std::string &request) {
    static const char kName[] = "proxy-authorization:";
    const size_t nameLength = sizeof(kName) - 1;
    std::string masked;
    size_t start = 0;
    while (start < request.size()) {
        size_t end = request.find('\n', start);
        end = end == std::string::npos ? request.size() : end + 1;
        const std::string line = request.substr(start, end - start);
        // Example: "Proxy-Authorization: NTLM abc\r\n" becomes "Proxy-Authorization: NTLM
        // <hidden>\r\n". With no space after the scheme, only the header name is kept, so the
        // whole value is hidden. A masked line always ends in CRLF.
        if (line.size() >= nameLength && strncasecmp(line.c_str(), kName, nameLength) == 0) {
            // Keep the scheme so the log still shows which handshake ran.
            size_t scheme = line.find_first_not_of(' ', nameLength);
            size_t schemeEnd =
                scheme == std::string::npos ? std::string::npos : line.find(' ', scheme);
            masked += line.substr(0, schemeEnd == std::string::npos ? nameLength : schemeEnd);
            masked += " <hidden>\r\n";
        } else {
            masked += line;
        }
        start = end;
    }
    return masked;
}
