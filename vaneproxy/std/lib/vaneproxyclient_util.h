#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/lib/log/logger.h"

// Every line of the tunnel client goes to this component; the level tag, the
// source unit and the line lead each message as everywhere in the daemon.
#define PROXY_CRIT(fmt, ...) VANE_LOG(CRIT, "proxy_debug", fmt, ##__VA_ARGS__)
#define PROXY_ERROR(fmt, ...) VANE_LOG(ERROR, "proxy_debug", fmt, ##__VA_ARGS__)
#define PROXY_WARN(fmt, ...) VANE_LOG(WARNING, "proxy_debug", fmt, ##__VA_ARGS__)
#define PROXY_INFO(fmt, ...) VANE_LOG(INFO, "proxy_debug", fmt, ##__VA_ARGS__)

// Removes trailing white space (line ends included) in place.
void VANEProxyClientStrimWhiteSpace(char *text);

// The part [start, start + length) of text; nothing when length is 0 or the
// part does not end before the end of the text.
std::optional<std::string> VANEProxyClientSubString(const char *text, size_t start, size_t length);

// Copies at most size - 1 bytes of source and always terminates the copy.
void UTF8ToNativeChar(const char *source, char *destination, size_t size);

// A copy with the letters a to z in upper case; other bytes are kept.
std::string StrToUpper(const char *text);

// UTF-16LE form of a UTF-8 text, without terminator. Returns its length in
// bytes, or -1 when there is no text or it is not valid UTF-8.
int StrToUnicode(std::string *out, const char *text);

// Standard Base64 with "=" padding and no line breaks. ToBase64 gives 0 or -1;
// FromBase64 the number of bytes decoded, negative when the text is not Base64.
int ToBase64(std::string *out, const unsigned char *bytes, size_t length);
int FromBase64(std::vector<unsigned char> *out, const char *text);

// The request with the value of every Proxy-Authorization line replaced, for
// the log: the value carries the credentials or what an attacker could crack.
std::string VANEProxyClientMaskRequest(const std::string &request);
