/*
 * Builds and runs the three authenticated CONNECT handshakes with a proxy: Basic, NTLMv1 and
 * NTLMv2. Basic first sends an unauthenticated probe and sends credentials only after a 407 that
 * offers Basic. NTLM sends a type-1 message from VANEProxyClientPrepareNTLMRequest, and
 * VANEProxyClientNTLMChallengeExchange decodes the proxy's type-2 challenge and answers with a
 * type-3 message built by VANEProxyClientNTLMResponseType3Cal from the hash helpers above it. Each
 * entry point sets up one VANEProxyHandshakeDeadline so that all its waits share a single time
 * limit, and secret buffers are wiped with OPENSSL_cleanse once they have been used.
 */
#include "vaneproxy/std/lib/vaneproxyclient_auth.h"

#include "macsim/clock.h"
#include "vaneproxy/std/lib/vaneproxyclient_httpheader.h"
#include "vaneproxy/std/lib/vaneproxyclient_util.h"

#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md4.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <strings.h>

namespace {

constexpr uint32_t kNegotiateFlagsV1 = 0x00008201; // Unicode, NTLM, always sign
constexpr uint32_t kNegotiateFlagsV2 = 0x00088205; // + request target, extended security
// Fixed part of the type-1 message; its payload starts at byte 32.
constexpr size_t kNegotiateHeaderSize = 32;
// Fixed part of the type-3 message; its payload starts at byte 64.
constexpr size_t kAuthenticateHeaderSize = 64;
constexpr size_t kServerChallengeEnd = 32; // the challenge holds at least bytes 0-31
constexpr size_t kMaxField = 0xffff;       // NTLM lengths are 16 bits
const unsigned char kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

// Little-endian writers into bytes that already exist: the vector must already be long enough,
// because nothing here grows it or checks the index.
void put16(std::vector<unsigned char> &m, size_t at, size_t value) {
    m[at] = static_cast<unsigned char>(value & 0xff);
    m[at + 1] = static_cast<unsigned char>((value >> 8) & 0xff);
}

void put32(std::vector<unsigned char> &m, size_t at, size_t value) {
    for (int i = 0; i < 4; ++i) {
        m[at + i] = static_cast<unsigned char>((value >> (8 * i)) & 0xff);
    }
}

// Length twice (length, maximum length), then the offset.
void putField(std::vector<unsigned char> &m, size_t at, size_t length, size_t offset) {
    put16(m, at, length);
    put16(m, at + 2, length);
    put32(m, at + 4, offset);
}

// Reads a little-endian 16-bit value; p must point at two readable bytes.
size_t get16(const unsigned char *p) {
    return p[0] | (static_cast<size_t>(p[1]) << 8);
}

void append(std::vector<unsigned char> &m, const void *bytes, size_t length) {
    const auto *p = static_cast<const unsigned char *>(bytes);
    m.insert(m.end(), p, p + length);
}

std::string textOrEmpty(const char *text) {
    return text != nullptr ? text : "";
}

// Converts to UTF-16LE; an absent text gives an empty one.
bool toUnicode(const std::string &text, std::string *out) {
    if (text.empty()) {
        out->clear();
        return true;
    }
    // A negative result from StrToUnicode is failure; an empty text never reaches it.
    return StrToUnicode(out, text.c_str()) >= 0;
}

// Odd parity in the lowest bit of each key byte.
unsigned char oddParity(unsigned char byte) {
    int ones = 0;
    for (int bit = 1; bit < 8; ++bit) {
        ones += (byte >> bit) & 1;
    }
    // Bit 0 is set so that the whole byte has an odd number of ones; for example 0x00 becomes
    // 0x01, and 0x02 (one high bit set) stays 0x02.
    return static_cast<unsigned char>((byte & 0xfe) | ((ones % 2 == 0) ? 1 : 0));
}

// One DES-ECB block with a 7-byte key. OpenSSL 3 keeps DES and MD4 in the
// legacy provider for EVP; the direct calls work without it and are the only
// deprecated ones in this file.
void desEncrypt(const unsigned char *key7, const unsigned char *plain, unsigned char *out) {
    // setup_des_key expands the 56 key bits into the 8-byte form that DES expects before the
    // schedule is built.
    DES_cblock key;
    setup_des_key(key7, key);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    DES_key_schedule schedule;
    DES_set_key_unchecked(&key, &schedule);
    DES_cblock input;
    DES_cblock output;
    std::memcpy(input, plain, sizeof(input));
    DES_ecb_encrypt(&input, &output, &schedule, DES_ENCRYPT);
    std::memcpy(out, output, sizeof(output));
#pragma GCC diagnostic pop
    // The schedule and the expanded key are derived from password material, so both are wiped
    // before returning.
    OPENSSL_cleanse(&schedule, sizeof(schedule));
    OPENSSL_cleanse(key, sizeof(key));
}

} // namespace

// Spreads 7 bytes (56 bits) over 8 bytes, 7 bits in the top of each, then sets the low bit of each
// byte as odd parity; key must hold 8 bytes.
void setup_des_key(const unsigned char *k, unsigned char *key) {
    key[0] = k[0];
    key[1] = static_cast<unsigned char>((k[0] << 7) | (k[1] >> 1));
    key[2] = static_cast<unsigned char>((k[1] << 6) | (k[2] >> 2));
    key[3] = static_cast<unsigned char>((k[2] << 5) | (k[3] >> 3));
    key[4] = static_cast<unsigned char>((k[3] << 4) | (k[4] >> 4));
    key[5] = static_cast<unsigned char>((k[4] << 3) | (k[5] >> 5));
    key[6] = static_cast<unsigned char>((k[5] << 2) | (k[6] >> 6));
    key[7] = static_cast<unsigned char>(k[6] << 1);
    for (int i = 0; i < 8; ++i) {
        key[i] = oddParity(key[i]);
    }
}

// Despite its name, this computes a plain MD4 digest of data with no key; out must hold 16 bytes.
// Zero length with null data is allowed.
int hmac_md4(const unsigned char *data, size_t length, unsigned char *out) {
    if ((data == nullptr && length > 0) || out == nullptr) {
        return -1;
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return MD4(data, length, out) != nullptr ? 0 : -1;
#pragma GCC diagnostic pop
}

// Fails unless OpenSSL returns exactly 16 bytes, so on success out always holds a full MD5-sized
// result.
int hmac_md5(const unsigned char *key, size_t keyLength, const unsigned char *data,
             size_t dataLength, unsigned char *out) {
    unsigned int outLength = 0;
    if (HMAC(EVP_md5(), key, static_cast<int>(keyLength), data, dataLength, out, &outLength) ==
            nullptr ||
        outLength != 16) {
        return -1;
    }
    return 0;
}

// Zero-pads the 16-byte hash to 21 bytes and splits it into three 7-byte DES keys, each encrypting
// the same 8-byte challenge, so out must hold 24 bytes; the return value is that byte count.
int ntlm_calc_resp(unsigned char *out, const unsigned char *hash, const unsigned char *challenge) {
    if (out == nullptr || hash == nullptr || challenge == nullptr) {
        return -1;
    }
    unsigned char keys[21] = {0};
    std::memcpy(keys, hash, 16);
    for (int i = 0; i < 3; ++i) {
        desEncrypt(keys + 7 * i, challenge, out + 8 * i);
    }
    OPENSSL_cleanse(keys, sizeof(keys));
    return 24;
}

// Null password gives an empty vector, which callers treat as failure.
std::vector<unsigned char> ntlm_hash_lm_password(const char *password) {
    static const unsigned char kMagic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
    if (password == nullptr) {
        return {};
    }
    unsigned char key[14] = {0};
    const std::string upper = StrToUpper(password);
    // The uppercased password is cut to 14 bytes or zero-padded to 14; each 7-byte half is a DES
    // key over the fixed 8-byte plaintext, giving two 8-byte halves of the 16-byte hash.
    std::memcpy(key, upper.data(), upper.size() < 14 ? upper.size() : 14);
    std::vector<unsigned char> hash(16);
    desEncrypt(key, kMagic, hash.data());
    desEncrypt(key + 7, kMagic, hash.data() + 8);
    OPENSSL_cleanse(key, sizeof(key));
    return hash;
}

// A null password hashes as an empty text; the Unicode copy is wiped whether or not hashing
// succeeds.
std::vector<unsigned char> ntlm_hash_nt_password(const char *password) {
    std::string unicode;
    if (!toUnicode(textOrEmpty(password), &unicode)) {
        PROXY_ERROR("Trans to unicode fail");
        return {};
    }
    // 21 bytes, of which MD4 fills the first 16 and the last 5 stay zero; callers read only the
    // first 16.
    std::vector<unsigned char> hash(21, 0);
    const int rc = hmac_md4(reinterpret_cast<const unsigned char *>(unicode.data()), unicode.size(),
                            hash.data());
    OPENSSL_cleanse(&unicode[0], unicode.size());
    if (rc != 0) {
        return {};
    }
    return hash;
}

// NTLMv2 key: HMAC-MD5 keyed with the 16-byte NT hash over the UTF-16LE form of the uppercased
// user name followed by the domain, with domain uppercased too; empty on any failure.
std::vector<unsigned char> ntlm2_hash_password(const char *userName, const char *domain,
                                               const char *password) {
    const std::vector<unsigned char> ntHash = ntlm_hash_nt_password(password);
    std::string identity;
    if (ntHash.empty() ||
        !toUnicode(StrToUpper((textOrEmpty(userName) + textOrEmpty(domain)).c_str()), &identity)) {
        return {};
    }
    std::vector<unsigned char> hash(16);
    if (hmac_md5(ntHash.data(), 16, reinterpret_cast<const unsigned char *>(identity.data()),
                 identity.size(), hash.data()) != 0) {
        return {};
    }
    return hash;
}

// The user name must be non-empty, whereas password, domain and host only need to be non-null, so
// empty texts are accepted for those three; an empty target host fails without a log line.
int auth_parameter_valid_check(const VANE_PROXY_AUTH_DATA *auth, const PROXY_TARGET_INFO *target) {
    if (auth == nullptr || target == nullptr) {
        PROXY_ERROR("Invalid parameter");
        return PROXY_RESULT_BAD_PARAMETER;
    }
    if (target->host == nullptr || target->host[0] == '\0') {
        return PROXY_RESULT_BAD_PARAMETER;
    }
    if (auth->user_name == nullptr || auth->user_name[0] == '\0') {
        PROXY_ERROR("Need specified user name");
        return PROXY_RESULT_BAD_PARAMETER;
    }
    if (auth->password == nullptr) {
        PROXY_ERROR("Need specified password");
        return PROXY_RESULT_BAD_PARAMETER;
    }
    if (auth->domain == nullptr) {
        PROXY_ERROR("Need specified domain");
        return PROXY_RESULT_BAD_PARAMETER;
    }
    if (auth->host == nullptr) {
        PROXY_ERROR("Need specified host");
        return PROXY_RESULT_BAD_PARAMETER;
    }
    return 0;
}

int VANEProxyClientHandleBASICAuth(int sock, const VANE_PROXY_AUTH_DATA *auth,
                                   const PROXY_TARGET_INFO *target) {
    // Covers the probe, its response, the credential request and its response under one deadline.
    const VANEProxyHandshakeDeadline deadline(kVaneProxyTimeLimitSec);
    if (auth_parameter_valid_check(auth, target) != 0) {
        PROXY_ERROR("Invalid parameter");
        return PROXY_RESULT_BAD_PARAMETER;
    }
    const std::string head = VANEProxyClientConnectRequestHead(target);

    // Basic puts the password on the wire in the clear: ask first, and send it
    // only to a proxy that asks for Basic itself.
    const std::string probe = head + "\r\n";
    if (VANEProxyClientPacketSend(sock, probe.data(), probe.size(), kVaneProxyTimeLimitSec) < 0) {
        PROXY_ERROR("Send failed");
        PROXY_ERROR("Send basic req failed");
        return -1;
    }
    {
        VANEProxyHttpHdrList headers;
        const int code = VANEProxyClientReadHttpResponse(sock, &headers.head, &headers.tail);
        // A proxy that lets the probe through opens the tunnel without the password ever being
        // sent.
        if (code == 200) {
            PROXY_WARN("Connection establish OK");
            return 0;
        }
        if (code == 407 && !VANEProxyClientHttpHdrListOffersScheme(headers.head, "Basic")) {
            PROXY_ERROR("Basic proxy auth failed, Not support basic auth?");
        } else if (code >= 0 && code != 407) {
            PROXY_ERROR("Unhandled response code: %d", code);
        }
        // Any other outcome, including a negative read result or a 407 without a Basic offer, ends
        // the handshake here as -2.
        if (code != 407 || !VANEProxyClientHttpHdrListOffersScheme(headers.head, "Basic")) {
            PROXY_ERROR("Handle http response failed");
            return PROXY_RESULT_AUTH_REFUSED;
        }
    }

    // user:password is Base64-encoded for the header; the plain form is wiped as soon as the
    // encoding exists.
    std::string credentials = std::string(auth->user_name) + ":" + auth->password;
    std::string encoded;
    const int rc = ToBase64(&encoded, reinterpret_cast<const unsigned char *>(credentials.data()),
                            credentials.size());
    OPENSSL_cleanse(&credentials[0], credentials.size());
    if (rc != 0) {
        PROXY_ERROR("Compute basic auth data failed");
        PROXY_ERROR("Send basic req failed");
        return -1;
    }
    std::string request = head + "Proxy-Authorization: Basic " + encoded + "\r\n\r\n";
    PROXY_WARN("pkt buf = '%s'", VANEProxyClientMaskRequest(request).c_str());
    const int sent =
        VANEProxyClientPacketSend(sock, request.data(), request.size(), kVaneProxyTimeLimitSec);
    // Request and encoded text both carry the credentials, so both are wiped after the send,
    // before its result is checked.
    OPENSSL_cleanse(&request[0], request.size());
    OPENSSL_cleanse(&encoded[0], encoded.size());
    if (sent < 0) {
        PROXY_ERROR("Send failed");
        PROXY_ERROR("Send basic req failed");
        return -1;
    }
    // Any negative result from the second response is reported as -2, whatever the reason.
    if (VANEProxyClientHandleHttpResponse(sock, PROXY_AUTH_TYPE_BASIC, target, auth) < 0) {
        PROXY_ERROR("Handle http response failed");
        return PROXY_RESULT_AUTH_REFUSED;
    }
    return 0;
}

// Builds the Base64 NTLM type-1 message into out and returns the binary length, not the length of
// the Base64 text; -6 for a null auth, -1 for a null out, an oversized field or a failed encoding.
int VANEProxyClientPrepareNTLMRequest(std::string *out, const VANE_PROXY_AUTH_DATA *auth) {
    if (auth == nullptr) {
        return PROXY_RESULT_BAD_PARAMETER;
    }
    if (out == nullptr) {
        return -1;
    }
    const std::string workstation = StrToUpper(auth->host);
    const std::string domain = StrToUpper(auth->domain);
    if (workstation.size() > kMaxField || domain.size() > kMaxField) {
        PROXY_ERROR("NTLM message too long");
        return -1;
    }
    // Layout: signature, type 1 at byte 8, flags at 12, domain field at 16, workstation field at
    // 24, then the workstation and domain bytes as uppercase 8-bit text; for host "ws" and domain
    // "dom" the workstation sits at 32 for 2 bytes, the domain at 34 for 3, and 37 is returned.
    std::vector<unsigned char> message(kNegotiateHeaderSize, 0);
    std::memcpy(message.data(), kSignature, sizeof(kSignature));
    put32(message, 8, 1);
    put32(message, 12, auth->ntlm_v2 ? kNegotiateFlagsV2 : kNegotiateFlagsV1);
    putField(message, 16, domain.size(), kNegotiateHeaderSize + workstation.size());
    putField(message, 24, workstation.size(), kNegotiateHeaderSize);
    append(message, workstation.data(), workstation.size());
    append(message, domain.data(), domain.size());
    if (ToBase64(out, message.data(), message.size()) != 0) {
        return -1;
    }
    return static_cast<int>(message.size());
}

// Sends a CONNECT carrying the type-1 message; -4 when it could not be built, -1 when the send
// fails. The response is not read here.
int send_ntlm_type1_message(int sock, const VANE_PROXY_AUTH_DATA *auth,
                            const PROXY_TARGET_INFO *target) {
    std::string encoded;
    if (VANEProxyClientPrepareNTLMRequest(&encoded, auth) < 0) {
        PROXY_ERROR("Create NTLM header failed");
        return PROXY_RESULT_NOT_BUILT;
    }
    const std::string request = VANEProxyClientConnectRequestHead(target) +
                                "Proxy-Authorization: NTLM " + encoded + "\r\n\r\n";
    PROXY_WARN("pkt buf = '%s'", VANEProxyClientMaskRequest(request).c_str());
    if (VANEProxyClientPacketSend(sock, request.data(), request.size(), kVaneProxyTimeLimitSec) <
        0) {
        PROXY_ERROR("Send failed");
        return -1;
    }
    return 0;
}

// Builds the binary type-3 message into out from a decoded type-2 challenge and returns its size,
// or -1; the challenge must have at least 32 bytes.
int VANEProxyClientNTLMResponseType3Cal(std::vector<unsigned char> *out,
                                        const unsigned char *challenge, int challengeLength,
                                        const VANE_PROXY_AUTH_DATA *auth) {
    if (out == nullptr || challenge == nullptr || auth == nullptr) {
        return -1;
    }
    PROXY_WARN("challenge len = %d", challengeLength);
    if (challengeLength < static_cast<int>(kServerChallengeEnd)) {
        PROXY_ERROR("Proxy server returning invalid challenge!");
        return -1;
    }
    const size_t length = static_cast<size_t>(challengeLength);
    size_t targetInfoLength = 0;
    size_t targetInfoOffset = 0;
    // Target info is read only when the challenge reaches it: length from bytes 40-41 and offset
    // from 44-45, with 46-47 as the offset's high half when present.
    if (length >= 46) {
        targetInfoLength = get16(challenge + 40);
        targetInfoOffset = get16(challenge + 44);
        if (length >= 48) {
            targetInfoOffset |= get16(challenge + 46) << 16;
        }
    }
    PROXY_WARN("target_info_len = %d, target_info_offset = %d", static_cast<int>(targetInfoLength),
               static_cast<int>(targetInfoOffset));
    PROXY_WARN("target_name_len = %d, target_name_offset = %d",
               static_cast<int>(get16(challenge + 12)), static_cast<int>(get16(challenge + 16)));
    // The proxy's numbers must describe bytes of the message it sent.
    if (targetInfoLength > 0 &&
        (targetInfoOffset > length || targetInfoLength > length - targetInfoOffset)) {
        // Subtracting instead of adding avoids overflow; with a 100-byte challenge, offset 90 and
        // length 20, the 20 bytes exceed the 10 left and the challenge is refused.
        PROXY_ERROR("Target info lies outside the challenge");
        return -1;
    }
    // With no target info the blob copies zero bytes, so the offset is reset to a harmless value.
    if (targetInfoLength == 0) {
        targetInfoOffset = 0;
    }
    // Bytes 24-31 of the challenge are the proxy's 8-byte nonce, used by both versions.
    const unsigned char *serverChallenge = challenge + 24;

    std::vector<unsigned char> lmResponse;
    std::vector<unsigned char> ntResponse;
    // NTLMv2 continues without target info, producing a blob with an empty target info part.
    if (auth->ntlm_v2) {
        if (targetInfoLength == 0) {
            PROXY_ERROR("Target info not found");
        }
        const std::vector<unsigned char> hash =
            ntlm2_hash_password(auth->user_name, auth->domain, auth->password);
        if (hash.empty()) {
            PROXY_ERROR("create NTLM hash failed");
            return -1;
        }
        unsigned char clientChallenge[8];
        if (RAND_bytes(clientChallenge, sizeof(clientChallenge)) != 1) {
            PROXY_ERROR("create client challenge failed");
            return -1;
        }
        // Seconds since 1970 are multiplied by 10^7 to count 100-nanosecond ticks, and the
        // constant moves the epoch to 1601 as in a Windows FILETIME; at 1970 itself the value is
        // 116444736000000000.
        const auto since1970 = std::chrono::duration_cast<std::chrono::seconds>(
            macsim::clock().wallNow().time_since_epoch());
        const uint64_t timestamp =
            static_cast<uint64_t>(since1970.count()) * 10000000ULL + 116444736000000000ULL;
        // Blob: bytes 0 and 1 set to 1, bytes 2-7 zero, timestamp at 8-15, then the client nonce,
        // 4 zero bytes, the target info and 4 more zero bytes, 32 bytes plus the target info in
        // all.
        std::vector<unsigned char> blob(16, 0);
        blob[0] = 1;
        blob[1] = 1;
        for (int i = 0; i < 8; ++i) {
            blob[8 + i] = static_cast<unsigned char>((timestamp >> (8 * i)) & 0xff);
        }
        append(blob, clientChallenge, sizeof(clientChallenge));
        blob.insert(blob.end(), 4, 0);
        append(blob, challenge + targetInfoOffset, targetInfoLength);
        blob.insert(blob.end(), 4, 0);

        // NT response: HMAC-MD5 over the proxy nonce followed by the blob, then the blob itself,
        // so 48 bytes plus the target info.
        std::vector<unsigned char> signedData(serverChallenge, serverChallenge + 8);
        append(signedData, blob.data(), blob.size());
        ntResponse.resize(16);
        if (hmac_md5(hash.data(), hash.size(), signedData.data(), signedData.size(),
                     ntResponse.data()) != 0) {
            PROXY_ERROR("create nt response failed");
            return -1;
        }
        append(ntResponse, blob.data(), blob.size());

        // LM response: HMAC-MD5 over the proxy nonce followed by the client nonce, then that
        // nonce, 24 bytes in all.
        signedData.assign(serverChallenge, serverChallenge + 8);
        append(signedData, clientChallenge, sizeof(clientChallenge));
        lmResponse.resize(16);
        if (hmac_md5(hash.data(), hash.size(), signedData.data(), signedData.size(),
                     lmResponse.data()) != 0) {
            PROXY_ERROR("create lm response failed");
            return -1;
        }
        append(lmResponse, clientChallenge, sizeof(clientChallenge));
    } else {
        // NTLMv1 fills each response only when its flag is set; an unset flag leaves that response
        // empty, and it is sent with length 0.
        if (auth->nt_response) {
            const std::vector<unsigned char> hash = ntlm_hash_nt_password(auth->password);
            if (hash.empty()) {
                PROXY_ERROR("create NTLM hash failed");
                return -1;
            }
            ntResponse.resize(24);
            if (ntlm_calc_resp(ntResponse.data(), hash.data(), serverChallenge) < 0) {
                PROXY_ERROR("create nt response failed");
                return -1;
            }
        }
        if (auth->lm_response) {
            const std::vector<unsigned char> hash = ntlm_hash_lm_password(auth->password);
            if (hash.empty()) {
                PROXY_ERROR("Create ln hash failed");
                return -1;
            }
            lmResponse.resize(24);
            if (ntlm_calc_resp(lmResponse.data(), hash.data(), serverChallenge) < 0) {
                PROXY_ERROR("create lm response failed");
                return -1;
            }
        }
    }

    // Domain and workstation are uppercased before conversion, whereas the user name keeps its
    // case.
    std::string domain;
    std::string user;
    std::string workstation;
    if (!toUnicode(StrToUpper(auth->domain), &domain) ||
        !toUnicode(textOrEmpty(auth->user_name), &user) ||
        !toUnicode(StrToUpper(auth->host), &workstation)) {
        PROXY_ERROR("to unicode failed");
        return -1;
    }
    // putField stores only 16 bits of each length, so any longer field is refused instead of being
    // written truncated.
    if (domain.size() > kMaxField || user.size() > kMaxField || workstation.size() > kMaxField ||
        lmResponse.size() > kMaxField || ntResponse.size() > kMaxField) {
        PROXY_ERROR("NTLM message too long");
        return -1;
    }
    // Payload order is domain, user, workstation, LM, NT; for one-letter domain, user and host in
    // NTLMv1 the offsets are 64, 66, 68, 70 and 94, and the total is 118.
    const size_t domainOffset = kAuthenticateHeaderSize;
    const size_t userOffset = domainOffset + domain.size();
    const size_t workstationOffset = userOffset + user.size();
    const size_t lmOffset = workstationOffset + workstation.size();
    const size_t ntOffset = lmOffset + lmResponse.size();
    const size_t total = ntOffset + ntResponse.size();

    std::vector<unsigned char> message(kAuthenticateHeaderSize, 0);
    message.reserve(total);
    std::memcpy(message.data(), kSignature, sizeof(kSignature));
    put32(message, 8, 3);
    putField(message, 12, lmResponse.size(), lmOffset);
    putField(message, 20, ntResponse.size(), ntOffset);
    putField(message, 28, domain.size(), domainOffset);
    putField(message, 36, user.size(), userOffset);
    putField(message, 44, workstation.size(), workstationOffset);
    // The session key field is empty and points at the end of the message.
    putField(message, 52, 0, total);
    // Only the first byte of the proxy's flags is echoed; the rest stays 0.
    message[60] = challenge[20];
    append(message, domain.data(), domain.size());
    append(message, user.data(), user.size());
    append(message, workstation.data(), workstation.size());
    append(message, lmResponse.data(), lmResponse.size());
    append(message, ntResponse.data(), ntResponse.size());
    *out = std::move(message);
    return static_cast<int>(out->size());
}

// Finds the first NTLM offer among the response headers, answers it with a type-3 CONNECT and
// reads the final response: 0 only for 200, -1 for every failure. It sets up no deadline of its
// own, so its waits fall under any guard already active on the thread.
int VANEProxyClientNTLMChallengeExchange(int sock, const VANEProxyHttpHdrNode *headers,
                                         const VANE_PROXY_AUTH_DATA *auth,
                                         const PROXY_TARGET_INFO *target) {
    if (auth == nullptr || target == nullptr) {
        return -1;
    }
    const VANEProxyHttpHdrNode *offer = nullptr;
    // The header name can repeat, one per offered scheme; the loop stops at the first value that
    // begins with "NTLM " in any case.
    while ((offer = VANEProxyClientHttpHdrListGetNextEntryByKey(headers, "Proxy-Authenticate",
                                                                offer)) != nullptr) {
        if (strncasecmp(offer->value.c_str(), "NTLM ", 5) == 0) {
            break;
        }
    }
    if (offer == nullptr) {
        PROXY_ERROR("No NTLM Proxy-Authenticate, NTLM not supported?");
        return -1;
    }
    std::vector<unsigned char> challenge;
    const char *encoded = offer->value.c_str() + 5;
    // Extra spaces between the scheme and the Base64 text are skipped.
    while (*encoded == ' ') {
        ++encoded;
    }
    if (FromBase64(&challenge, encoded) < 0) {
        PROXY_ERROR("Decode challenge from base64 failed");
        return -1;
    }
    // Bytes 0-31 must exist because the flags at byte 20 and the nonce at 24-31 are read without
    // further checks.
    if (challenge.size() < kServerChallengeEnd) {
        PROXY_ERROR("Proxy server returning invalid challenge!");
        return -1;
    }
    std::vector<unsigned char> message;
    if (VANEProxyClientNTLMResponseType3Cal(&message, challenge.data(),
                                            static_cast<int>(challenge.size()), auth) < 0) {
        PROXY_ERROR("create type 3 message failed");
        return -1;
    }
    std::string type3;
    if (ToBase64(&type3, message.data(), message.size()) != 0) {
        PROXY_ERROR("create type 3 message failed");
        return -1;
    }
    const std::string request = VANEProxyClientConnectRequestHead(target) +
                                "Proxy-Authorization: NTLM " + type3 + "\r\n\r\n";
    PROXY_WARN("%s", VANEProxyClientMaskRequest(request).c_str());
    if (VANEProxyClientPacketSend(sock, request.data(), request.size(), kVaneProxyTimeLimitSec) <
        0) {
        PROXY_ERROR("send fail");
        return -1;
    }
    VANEProxyHttpHdrList answer;
    // A second 407 means the proxy rejected the type-3 answer; all non-200 results, negative read
    // codes included, return -1.
    const int code = VANEProxyClientReadHttpResponse(sock, &answer.head, &answer.tail);
    if (code == 200) {
        PROXY_WARN("Connection establish OK");
        return 0;
    }
    if (code == 407) {
        PROXY_ERROR("phase 2 transaction failed");
    } else if (code >= 0) {
        PROXY_ERROR("Unhandled response code: %d", code);
    }
    PROXY_ERROR("handle pahse 2 http auth failed");
    return -1;
}

namespace {

// Shared NTLM flow under one deadline: validate, build a working copy of the credentials, send
// type 1, then let VANEProxyClientHandleHttpResponse take the challenge and the rest of the
// exchange.
int handleNtlm(int sock, const VANE_PROXY_AUTH_DATA *auth, const PROXY_TARGET_INFO *target,
               bool v2) {
    const VANEProxyHandshakeDeadline deadline(kVaneProxyTimeLimitSec);
    if (auth_parameter_valid_check(auth, target) != 0) {
        PROXY_ERROR("Invalid parameter");
        return PROXY_RESULT_BAD_PARAMETER;
    }
    // The four texts are copied into local strings and data points into them, so the pointers stay
    // valid for the whole handshake.
    const std::string userName = auth->user_name;
    const std::string password = auth->password;
    const std::string domain = auth->domain;
    const std::string host = auth->host;
    VANE_PROXY_AUTH_DATA data;
    data.user_name = userName.c_str();
    data.password = password.c_str();
    data.domain = domain.c_str();
    data.host = host.c_str();
    // v2 clears both v1 flags; v1 asks for both the NT and the LM response.
    data.ntlm_v2 = v2 ? 1 : 0;
    data.nt_response = v2 ? 0 : 1;
    data.lm_response = v2 ? 0 : 1;

    // The response is read even when the type-1 send failed; a negative response result gives -2,
    // and -1 is returned only when the response succeeded after a failed send.
    const int sent = send_ntlm_type1_message(sock, &data, target);
    const int rc = VANEProxyClientHandleHttpResponse(
        sock, v2 ? PROXY_AUTH_TYPE_NTLMV2 : PROXY_AUTH_TYPE_NTLMV1, target, &data);
    if (rc < 0) {
        PROXY_ERROR("Handle http response failed");
        return PROXY_RESULT_AUTH_REFUSED;
    }
    return sent < 0 ? -1 : 0;
}

} // namespace

int VANEProxyClientHandleNTLMv1Auth(int sock, const VANE_PROXY_AUTH_DATA *auth,
                                    const PROXY_TARGET_INFO *target) {
    return handleNtlm(sock, auth, target, false);
}

int VANEProxyClientHandleNTLMv2Auth(int sock, const VANE_PROXY_AUTH_DATA *auth,
                                    const PROXY_TARGET_INFO *target) {
    return handleNtlm(sock, auth, target, true);
}
