#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The proxy double's own reading and checking of NTLM messages. It is written
// apart from the client's code (EVP with the legacy provider, iconv, its own
// key expansion) so that a check does not repeat the client's mistakes.
namespace vanetest {
namespace ntlm {

using Bytes = std::vector<uint8_t>;

Bytes utf16le(const std::string &utf8);
std::string upper(const std::string &text);
Bytes ntHash(const std::string &password);                         // 16 bytes
Bytes lmHash(const std::string &password);                         // 16 bytes
Bytes desResponse(const Bytes &hash16, const uint8_t *challenge8); // 24 bytes
Bytes hmacMd5(const Bytes &key, const Bytes &data);

// The challenge a proxy sends. Without target information it is the short,
// 32-byte form.
Bytes challengeMessage(const uint8_t *serverChallenge8, const Bytes &targetInfo);

// Fields of a negotiate or authenticate message.
struct Negotiate {
    uint32_t flags = 0;
    std::string domain;
    std::string workstation;
};
struct Authenticate {
    Bytes lm, nt, domain, user, workstation;
    uint32_t flags = 0;
};
// Empty string when the message is well formed, else what is wrong.
std::string parseNegotiate(const Bytes &message, Negotiate *out);
std::string parseAuthenticate(const Bytes &message, Authenticate *out);

// Empty string when the answer proves the password, else what is wrong.
std::string checkV1(const Authenticate &message, const uint8_t *serverChallenge8,
                    const std::string &user, const std::string &domain,
                    const std::string &password);
std::string checkV2(const Authenticate &message, const uint8_t *serverChallenge8,
                    const Bytes &targetInfo, const std::string &user, const std::string &domain,
                    const std::string &password);

} // namespace ntlm
} // namespace vanetest
