/*
 * Handles NTLM messages for the proxy test doubles: it builds the server's challenge message,
 * parses the client's negotiate and authenticate messages, and recomputes the NTLMv1 and NTLMv2
 * responses from a known user, domain and password to compare them with what the client sent. MD4,
 * DES and HMAC-MD5 come from OpenSSL through one library context with the legacy provider loaded,
 * created once and used by every call. The parsers and checkers return an empty string on success
 * and a message describing the first mismatch otherwise. All multi-byte fields are little-endian.
 */
#include "testing/proxy/ntlm_check.h"

#include <iconv.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

namespace vanetest {
namespace ntlm {
namespace {

// A library context of our own with the legacy algorithms, so the process's
// default context stays as it is.
OSSL_LIB_CTX *legacyContext() {
    // A function-local static is initialised once, even when several threads call at the same
    // time. The context is never freed.
    static OSSL_LIB_CTX *context = [] {
        OSSL_LIB_CTX *ctx = OSSL_LIB_CTX_new();
        OSSL_PROVIDER_load(ctx, "legacy");
        // Once any provider is loaded into a context by hand, the default provider is no longer
        // loaded automatically, so it is loaded here explicitly next to legacy.
        OSSL_PROVIDER_load(ctx, "default");
        return ctx;
    }();
    return context;
}

Bytes digest(const char *name, const Bytes &data) {
    EVP_MD *md = EVP_MD_fetch(legacyContext(), name, nullptr);
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (md == nullptr ||
        EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr) != 1) {
        length = 0;
    }
    EVP_MD_free(md);
    // On any failure the length is 0 and the result is empty; MD4 gives 16 bytes.
    out.resize(length);
    return out;
}

// 56 key bits, 7 per byte, into the upper bits of 8 bytes; DES ignores the rest.
Bytes expandKey(const uint8_t *seven) {
    Bytes key(8, 0);
    for (int bit = 0; bit < 56; ++bit) {
        // Bit i of the 56 goes to key byte i / 7 at bit 7 - i % 7, filling bits 7 to 1 and leaving
        // bit 0 clear. For example, input bit 7 (the lowest bit of the first byte) becomes the top
        // bit of key byte 1.
        const int set = (seven[bit / 8] >> (7 - bit % 8)) & 1;
        key[bit / 7] |= static_cast<uint8_t>(set << (7 - bit % 7));
    }
    return key;
}

Bytes desBlock(const uint8_t *seven, const uint8_t *plain) {
    const Bytes key = expandKey(seven);
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(legacyContext(), "DES-ECB", nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // There is room for 16 bytes, but with padding off and 8 bytes of input, EncryptUpdate writes
    // exactly 8. A failure leaves the result empty.
    Bytes out(16);
    int length = 0;
    if (cipher == nullptr || ctx == nullptr ||
        EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
        EVP_EncryptUpdate(ctx, out.data(), &length, plain, 8) != 1) {
        length = 0;
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    out.resize(static_cast<size_t>(length));
    return out;
}

uint32_t read32(const Bytes &m, size_t at) {
    // The top byte is cast to uint32_t first, because shifting an int-promoted byte of 0x80 or
    // more left by 24 would overflow int.
    return m[at] | (m[at + 1] << 8) | (m[at + 2] << 16) | (static_cast<uint32_t>(m[at + 3]) << 24);
}
size_t read16(const Bytes &m, size_t at) {
    return m[at] | (m[at + 1] << 8);
}

void write16(Bytes &m, size_t at, size_t v) {
    m[at] = v & 0xff;
    m[at + 1] = (v >> 8) & 0xff;
}
void write32(Bytes &m, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        m[at + i] = (v >> (8 * i)) & 0xff;
    }
}

// Security buffer at 'at': length, maximum, offset. False when it leaves the message.
bool field(const Bytes &m, size_t at, Bytes *out) {
    // A security buffer is a 2-byte length, a 2-byte maximum (not read) and a 4-byte offset. The
    // length is compared with size - offset so the sum cannot overflow. Callers check the message
    // size first, so the 8 header bytes are in range.
    const size_t length = read16(m, at);
    const size_t offset = read32(m, at + 4);
    if (offset > m.size() || length > m.size() - offset) {
        return false;
    }
    out->assign(m.begin() + offset, m.begin() + offset + length);
    return true;
}

bool hasSignature(const Bytes &m, uint32_t type) {
    static const char kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
    // The message has to start with the 8-byte signature, NUL included, followed by the message
    // type at offset 8.
    return m.size() >= 12 && std::memcmp(m.data(), kSignature, 8) == 0 && read32(m, 8) == type;
}

std::string hex(const Bytes &b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

Bytes concat(const uint8_t *a, size_t na, const Bytes &b) {
    Bytes out(a, a + na);
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

} // namespace

Bytes utf16le(const std::string &utf8) {
    iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
    // Four output bytes per input byte, plus 4 spare, is more than UTF-16LE can need. The result
    // is then trimmed to what iconv wrote: "ab" gives the 4 bytes 61 00 62 00.
    Bytes out(utf8.size() * 4 + 4);
    char *in = const_cast<char *>(utf8.data());
    size_t inLeft = utf8.size();
    char *outPtr = reinterpret_cast<char *>(out.data());
    size_t outLeft = out.size();
    iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    iconv_close(cd);
    out.resize(out.size() - outLeft);
    return out;
}

std::string upper(const std::string &text) {
    std::string out = text;
    for (char &c : out) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

Bytes ntHash(const std::string &password) {
    return digest("MD4", utf16le(password));
}

Bytes lmHash(const std::string &password) {
    uint8_t key[14] = {0};
    // The password is uppercased, cut to 14 bytes and zero-padded. Each 7-byte half is a DES key
    // that encrypts the fixed constant, and the two 8-byte results together make the 16-byte hash.
    const std::string up = upper(password).substr(0, 14);
    std::memcpy(key, up.data(), up.size());
    static const uint8_t kMagic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
    Bytes out = desBlock(key, kMagic);
    const Bytes second = desBlock(key + 7, kMagic);
    out.insert(out.end(), second.begin(), second.end());
    return out;
}

Bytes desResponse(const Bytes &hash16, const uint8_t *challenge8) {
    uint8_t keys[21] = {0};
    // The hash is zero-padded to 21 bytes and split into three 7-byte DES keys. Each key encrypts
    // the challenge, which gives a 24-byte response.
    std::memcpy(keys, hash16.data(), hash16.size() < 16 ? hash16.size() : 16);
    Bytes out;
    for (int i = 0; i < 3; ++i) {
        const Bytes block = desBlock(keys + 7 * i, challenge8);
        out.insert(out.end(), block.begin(), block.end());
    }
    return out;
}

Bytes hmacMd5(const Bytes &key, const Bytes &data) {
    Bytes out(16);
    size_t length = 0;
    // EVP_Q_mac returns null on failure, which leaves the result empty.
    if (EVP_Q_mac(legacyContext(), "HMAC", nullptr, "MD5", nullptr, key.data(), key.size(),
                  data.data(), data.size(), out.data(), out.size(), &length) == nullptr) {
        length = 0;
    }
    out.resize(length);
    return out;
}

Bytes challengeMessage(const uint8_t *serverChallenge8, const Bytes &targetInfo) {
    const bool withInfo = !targetInfo.empty();
    // The header is 32 bytes. The target-info buffer at offsets 40 to 47 extends it to 48, and the
    // info itself follows at offset 48.
    Bytes m(withInfo ? 48 : 32, 0);
    std::memcpy(m.data(), "NTLMSSP", 8);
    write32(m, 8, 2);
    // The target-name buffer keeps length 0 at offsets 12 and 14; its offset points just past the
    // header.
    write32(m, 16, static_cast<uint32_t>(m.size())); // empty target name
    // Unicode, request target, NTLM, always sign, extended security (+ target info).
    write32(m, 20, withInfo ? 0x00888205 : 0x00088205);
    std::memcpy(m.data() + 24, serverChallenge8, 8);
    if (withInfo) {
        write16(m, 40, targetInfo.size());
        write16(m, 42, targetInfo.size());
        write32(m, 44, 48);
        m.insert(m.end(), targetInfo.begin(), targetInfo.end());
    }
    return m;
}

std::string parseNegotiate(const Bytes &m, Negotiate *out) {
    if (m.size() < 32 || !hasSignature(m, 1)) {
        return "not a negotiate message";
    }
    // Negotiate layout: flags at 12, domain buffer at 16, workstation buffer at 24. The minimum
    // size of 32 covers all three.
    out->flags = read32(m, 12);
    Bytes domain;
    Bytes workstation;
    if (!field(m, 16, &domain) || !field(m, 24, &workstation)) {
        return "negotiate field outside the message";
    }
    out->domain.assign(domain.begin(), domain.end());
    out->workstation.assign(workstation.begin(), workstation.end());
    return "";
}

std::string parseAuthenticate(const Bytes &m, Authenticate *out) {
    if (m.size() < 64 || !hasSignature(m, 3)) {
        return "not an authenticate message";
    }
    // Authenticate layout: buffers for LM, NT, domain, user and workstation at 12 to 44, then
    // flags at 60. The minimum size of 64 covers the flags.
    if (!field(m, 12, &out->lm) || !field(m, 20, &out->nt) || !field(m, 28, &out->domain) ||
        !field(m, 36, &out->user) || !field(m, 44, &out->workstation)) {
        return "authenticate field outside the message";
    }
    out->flags = read32(m, 60);
    return "";
}

namespace {

std::string checkNames(const Authenticate &m, const std::string &user, const std::string &domain) {
    // The user name has to match exactly in UTF-16LE, but the domain is compared in uppercase, so
    // the client has to send the domain in uppercase.
    if (m.user != utf16le(user)) {
        return "user name is not " + user;
    }
    if (m.domain != utf16le(upper(domain))) {
        return "domain is not " + upper(domain);
    }
    return "";
}

} // namespace

std::string checkV1(const Authenticate &m, const uint8_t *sc, const std::string &user,
                    const std::string &domain, const std::string &password) {
    const std::string names = checkNames(m, user, domain);
    if (!names.empty()) {
        return names;
    }
    // NTLMv1 expects both responses to be 24-byte DES responses to the server challenge: the NT
    // response under the NT hash and the LM response under the LM hash. The NT response is checked
    // first.
    const Bytes nt = desResponse(ntHash(password), sc);
    if (m.nt != nt) {
        return "NTLMv1 NT response " + hex(m.nt) + " expected " + hex(nt);
    }
    const Bytes lm = desResponse(lmHash(password), sc);
    if (m.lm != lm) {
        return "NTLMv1 LM response " + hex(m.lm) + " expected " + hex(lm);
    }
    return "";
}

std::string checkV2(const Authenticate &m, const uint8_t *sc, const Bytes &targetInfo,
                    const std::string &user, const std::string &domain,
                    const std::string &password) {
    const std::string names = checkNames(m, user, domain);
    if (!names.empty()) {
        return names;
    }
    // The NT response is a 16-byte proof, then a blob with a 28-byte header and 4 trailing bytes.
    // The LM response is exactly a 16-byte proof followed by the 8-byte client challenge.
    if (m.nt.size() < 16 + 28 + 4 || m.lm.size() != 24) {
        return "NTLMv2 responses have the wrong size";
    }
    // The NTLMv2 key is HMAC-MD5 under the NT hash, taken over the uppercased user name and domain
    // joined together and encoded as UTF-16LE.
    const Bytes key = hmacMd5(ntHash(password), utf16le(upper(user + domain)));
    const Bytes blob(m.nt.begin() + 16, m.nt.end());
    if (blob[0] != 1 || blob[1] != 1) {
        return "NTLMv2 blob does not start with 1, 1";
    }
    // The target info echoed by the client lies between byte 28 of the blob and its last 4 bytes.
    // It must equal the target info sent in the challenge.
    const Bytes info(blob.begin() + 28, blob.end() - 4);
    if (info != targetInfo) {
        return "NTLMv2 blob target info " + hex(info) + " expected " + hex(targetInfo);
    }
    // The proof is computed over the server challenge followed by the whole blob, and compared
    // with the first 16 bytes of the NT response.
    const Bytes proof = hmacMd5(key, concat(sc, 8, blob));
    if (!std::equal(proof.begin(), proof.end(), m.nt.begin())) {
        return "NTLMv2 NT proof does not match";
    }
    const Bytes clientChallenge(m.lm.begin() + 16, m.lm.end());
    // Bytes 16 to 23 of the LM response have to equal bytes 16 to 23 of the blob, where the blob
    // holds its client challenge.
    if (!std::equal(clientChallenge.begin(), clientChallenge.end(), blob.begin() + 16)) {
        return "LMv2 and NTLMv2 client challenges differ";
    }
    // The LMv2 proof is computed over the server challenge followed by the 8-byte client
    // challenge, and compared with the first 16 bytes of the LM response.
    const Bytes lmProof = hmacMd5(key, concat(sc, 8, clientChallenge));
    if (!std::equal(lmProof.begin(), lmProof.end(), m.lm.begin())) {
        return "LMv2 proof does not match";
    }
    return "";
}

} // namespace ntlm
} // namespace vanetest
