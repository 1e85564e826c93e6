/*
 * Provides base64 encoding and strict decoding over OpenSSL, a reversible Blowfish CFB transform
 * of passwords under a process-wide key, AES-128-GCM encryption and decryption, and MD5 digests of
 * memory and of files. The password pair encrypts with a snapshot of the key taken under a mutex
 * and then base64-encodes, and reverses those steps to decode; SetSyncPassKey may change the key
 * between calls. The GCM encryptor emits one buffer of nonce, ciphertext and tag, while the
 * decryptor takes the three parts separately. The file digest walks data extents and feeds holes
 * from a zero block.
 */
#include "core/lib/encoding/encoding.h"

// Blowfish is only reachable through the low-level calls without loading the
// legacy provider; they are deprecated but present in every OpenSSL 3 build.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/blowfish.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Built-in key of the password obfuscation; the process-wide setting starts
// from it.
const unsigned char g_encChalleng[4] = {0x6b, 0x2d, 0x91, 0xc4};

std::mutex g_syncPassKeyMutex;
// Starts as the built-in key and always holds 1 to 56 bytes, because SetSyncPassKey rejects longer
// keys and maps an empty one back to the built-in key.
std::string g_syncPassKey(reinterpret_cast<const char *>(g_encChalleng), sizeof(g_encChalleng));

const size_t kGcmNonceLength = 12;
const size_t kGcmTagLength = 16;
const size_t kGcmKeyLength = 16;
// EVP takes int lengths; feed longer inputs in chunks of this size.
const size_t kCipherChunk = size_t(1) << 30;

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct MdCtxFree {
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Returns a NUL-terminated base64 text in a zero-initialised new[] buffer that the caller releases
// with delete[], or nullptr for null data; a negative length encodes nothing.
unsigned char *SzBase64EncBuf(const unsigned char *data, int length, bool stopAtZero) {
    if (data == nullptr) {
        return nullptr;
    }
    size_t inLength = length > 0 ? static_cast<size_t>(length) : 0;
    if (stopAtZero) {
        size_t group = 0;
        // Only the first byte of each three-byte group is tested, so the input is cut at the first
        // group that starts with a zero byte; e.g. length 7 with data[3] zero keeps 3 bytes, while
        // a zero at data[1] is kept.
        while (group < inLength && data[group] != 0) {
            group += 3;
        }
        inLength = std::min(group, inLength);
    }
    // Four characters per started group of three, padding included: 4 bytes give 8 characters.
    const size_t textLength = (inLength + 2) / 3 * 4;
    unsigned char *text = new unsigned char[textLength + 1]();
    // A chunk that is a multiple of three bytes encodes without padding, so the
    // chunks join into one text.
    const size_t chunk = 3 << 20;
    size_t written = 0;
    for (size_t done = 0; done < inLength; done += chunk) {
        const int n = static_cast<int>(std::min(chunk, inLength - done));
        // EVP_EncodeBlock returns the count of characters it wrote, so each chunk lands right
        // after the previous one.
        written += static_cast<size_t>(EVP_EncodeBlock(text + written, data + done, n));
    }
    text[written] = 0;
    return text;
}

int base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

// Bytes the group of four characters at group decodes to (3, 2 or 1), or 0 when
// the group is malformed. Padding is valid only in the group that ends the text.
int base64GroupBytes(const unsigned char *group, bool endsText) {
    // Any character outside the standard alphabet, including whitespace, line breaks and the
    // URL-safe '-' and '_', ends decoding.
    if (base64Value(group[0]) < 0 || base64Value(group[1]) < 0) {
        return 0;
    }
    const bool pad2 = group[2] == '=';
    const bool pad3 = group[3] == '=';
    if ((!pad2 && base64Value(group[2]) < 0) || (!pad3 && base64Value(group[3]) < 0)) {
        return 0;
    }
    // "xx=y" is malformed; "xx==" yields one byte and "xxx=" two.
    if (pad2 && !pad3) {
        return 0;
    }
    if ((pad2 || pad3) && !endsText) {
        return 0;
    }
    return pad2 ? 1 : (pad3 ? 2 : 3);
}

void blowfishCfb64(const std::string &input, std::string &output, int direction) {
    // The key is copied under the lock, so a concurrent SetSyncPassKey cannot change it
    // mid-message.
    const std::string key = GetSyncPassKey();
    BF_KEY schedule;
    BF_set_key(&schedule, static_cast<int>(key.size()),
               reinterpret_cast<const unsigned char *>(key.data()));
    // IV and num start at zero on every call, so each message is processed from the same starting
    // state and the output has exactly the input's length.
    unsigned char iv[8] = {0};
    int num = 0;
    output.assign(input.size(), '\0');
    BF_cfb64_encrypt(reinterpret_cast<const unsigned char *>(input.data()),
                     reinterpret_cast<unsigned char *>(&output[0]), static_cast<long>(input.size()),
                     &schedule, iv, &num, direction);
    OPENSSL_cleanse(&schedule, sizeof(schedule));
}

bool cipherUpdate(EVP_CIPHER_CTX *ctx, bool encrypt, const std::string &input,
                  unsigned char *output, size_t &written) {
    written = 0;
    // Each piece is at most kCipherChunk so its length fits EVP's int; output advances by what
    // each update wrote, which for GCM equals its input, and the loop stops at the first failed
    // update.
    for (size_t done = 0; done < input.size(); done += kCipherChunk) {
        const int n = static_cast<int>(std::min(kCipherChunk, input.size() - done));
        int outLength = 0;
        const auto *in = reinterpret_cast<const unsigned char *>(input.data()) + done;
        const int ok = encrypt ? EVP_EncryptUpdate(ctx, output + written, &outLength, in, n)
                               : EVP_DecryptUpdate(ctx, output + written, &outLength, in, n);
        if (ok != 1) {
            return false;
        }
        written += static_cast<size_t>(outLength);
    }
    return true;
}

std::string toHex(const unsigned char *bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 0x0f];
    }
    return hex;
}

} // namespace

unsigned char *SzBase64EncBuffer(const unsigned char *data, int length) {
    return SzBase64EncBuf(data, length, false);
}

unsigned char *SzBase64EncOneLine(const unsigned char *data, int length) {
    return SzBase64EncBuf(data, length, true);
}

// *outLength is the capacity of out on entry and the count of bytes written on return; true means
// the whole text decoded and fit.
bool EncBase64Dec(const char *text, uint64_t textLength, unsigned char *out, uint64_t *outLength) {
    if (text == nullptr || out == nullptr || outLength == nullptr) {
        if (outLength != nullptr) {
            *outLength = 0;
        }
        return false;
    }
    const auto *chars = reinterpret_cast<const unsigned char *>(text);
    const uint64_t capacity = *outLength;
    uint64_t written = 0;
    uint64_t pos = 0;
    // A trailing one to three characters are never decoded, so a length that is not a multiple of
    // four returns false with the earlier groups written; an empty text returns true with zero
    // bytes.
    while (textLength - pos >= 4) {
        const int groupBytes = base64GroupBytes(chars + pos, pos + 4 == textLength);
        if (groupBytes == 0) {
            break;
        }
        // EVP_DecodeBlock reads padding as zero bits and always yields three bytes.
        unsigned char bytes[3];
        if (EVP_DecodeBlock(bytes, chars + pos, 4) != 3) {
            break;
        }
        const uint64_t room = capacity - written;
        // When out fills up, the group is copied only in part and pos is not advanced, so the call
        // returns false with out holding as much as fits.
        const uint64_t take = std::min<uint64_t>(room, static_cast<uint64_t>(groupBytes));
        std::memcpy(out + written, bytes, take);
        written += take;
        if (take < static_cast<uint64_t>(groupBytes)) {
            break;
        }
        pos += 4;
    }
    *outLength = written;
    return pos == textLength;
}

void SyncPassEnc(const std::string &plain, std::string &out) {
    out.clear();
    if (plain.empty()) {
        return;
    }
    std::string cipher;
    blowfishCfb64(plain, cipher, BF_ENCRYPT);
    // SzBase64EncBuffer takes an int length, so a longer ciphertext gives an empty result.
    if (cipher.size() > static_cast<size_t>(INT32_MAX)) {
        return;
    }
    std::unique_ptr<unsigned char[]> text(SzBase64EncBuffer(
        reinterpret_cast<const unsigned char *>(cipher.data()), static_cast<int>(cipher.size())));
    out.assign(reinterpret_cast<const char *>(text.get()));
}

void SyncPassDec(const std::string &text, std::string &out) {
    out.clear();
    // Base64 decodes to at most three bytes per four characters, so text.size()+1 bytes always
    // hold the result.
    std::vector<unsigned char> decoded(text.size() + 1);
    uint64_t decodedLength = decoded.size();
    if (!EncBase64Dec(text.data(), text.size(), decoded.data(), &decodedLength)) {
        return;
    }
    std::string plain;
    blowfishCfb64(std::string(reinterpret_cast<const char *>(decoded.data()), decodedLength), plain,
                  BF_DECRYPT);
    // Copying through c_str() ends the result at the first zero byte of the decrypted bytes.
    out.assign(plain.c_str());
}

bool SetSyncPassKey(const std::string &key) {
    // 56 bytes is the longest Blowfish key; the length is checked before taking the lock.
    if (key.size() > 56) {
        return false;
    }
    std::lock_guard<std::mutex> lock(g_syncPassKeyMutex);
    if (key.empty()) {
        g_syncPassKey.assign(reinterpret_cast<const char *>(g_encChalleng), sizeof(g_encChalleng));
    } else {
        g_syncPassKey = key;
    }
    return true;
}

std::string GetSyncPassKey() {
    std::lock_guard<std::mutex> lock(g_syncPassKeyMutex);
    return g_syncPassKey;
}

// Output is nonce (12 bytes), ciphertext (same length as plain) and tag (16 bytes) in one string;
// e.g. a 5-byte plain gives 33 bytes. The key must be exactly 16 bytes, and on any failure out
// stays empty.
bool EncryptAesGcm128(const std::string &key, const std::string &plain, std::string &out) {
    out.clear();
    if (key.size() != kGcmKeyLength) {
        return false;
    }
    // The nonce travels with the ciphertext, so every message gets a fresh one:
    // reusing a GCM nonce under one key gives away the key stream and the tag key.
    unsigned char nonce[kGcmNonceLength];
    if (RAND_bytes(nonce, sizeof(nonce)) != 1) {
        return false;
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kGcmNonceLength, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr,
                           reinterpret_cast<const unsigned char *>(key.data()), nonce) != 1) {
        return false;
    }
    std::string result(kGcmNonceLength + plain.size() + kGcmTagLength, '\0');
    auto *bytes = reinterpret_cast<unsigned char *>(&result[0]);
    std::memcpy(bytes, nonce, kGcmNonceLength);
    size_t written = 0;
    if (!cipherUpdate(ctx.get(), true, plain, bytes + kGcmNonceLength, written)) {
        return false;
    }
    int finalLength = 0;
    // Requiring update and final together to produce plain.size() bytes keeps the ciphertext
    // exactly filling the space before the fixed tag position.
    if (EVP_EncryptFinal_ex(ctx.get(), bytes + kGcmNonceLength + written, &finalLength) != 1 ||
        written + static_cast<size_t>(finalLength) != plain.size() ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagLength,
                            bytes + kGcmNonceLength + plain.size()) != 1) {
        return false;
    }
    out.swap(result);
    return true;
}

bool DecryptAesGcm128(const std::string &key, const std::string &iv, const std::string &cipher,
                      const std::string &tag, std::string &out) {
    out.clear();
    // Accepts any nonzero nonce length that fits an int and a tag of 1 to 16 bytes; for output of
    // EncryptAesGcm128 the caller passes its first 12 bytes, the middle, and its last 16 bytes.
    if (key.size() != kGcmKeyLength || iv.empty() || iv.size() > static_cast<size_t>(INT32_MAX) ||
        tag.empty() || tag.size() > kGcmTagLength) {
        return false;
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()),
                            nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr,
                           reinterpret_cast<const unsigned char *>(key.data()),
                           reinterpret_cast<const unsigned char *>(iv.data())) != 1) {
        return false;
    }
    // One spare block: GCM writes no more than it reads, but EVP asks callers of
    // Final for room.
    std::string plain(cipher.size() + EVP_MAX_BLOCK_LENGTH, '\0');
    auto *bytes = reinterpret_cast<unsigned char *>(&plain[0]);
    size_t written = 0;
    if (!cipherUpdate(ctx.get(), false, cipher, bytes, written)) {
        return false;
    }
    // The tag is copied because the control call takes a writable pointer; it must be set before
    // the final call, which compares it.
    std::string expectedTag(tag);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(expectedTag.size()),
                            &expectedTag[0]) != 1) {
        return false;
    }
    int finalLength = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), bytes + written, &finalLength) != 1) {
        // Unauthenticated bytes never reach the caller.
        OPENSSL_cleanse(bytes, plain.size());
        return false;
    }
    // Drops the spare block so out holds exactly the decrypted bytes.
    plain.resize(written + static_cast<size_t>(finalLength));
    out.swap(plain);
    return true;
}

// Returns the 16-byte digest raw, or as 32 lowercase hex characters when hex is set; an empty
// string means failure, which a real digest never is. Null data is accepted only with length 0.
std::string HashMD5(const unsigned char *data, uint64_t length, bool hex) {
    MdCtx ctx(EVP_MD_CTX_new());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
        (length > 0 && data == nullptr)) {
        return "";
    }
    if (length > 0 && EVP_DigestUpdate(ctx.get(), data, static_cast<size_t>(length)) != 1) {
        return "";
    }
    if (EVP_DigestFinal_ex(ctx.get(), digest, &digestLength) != 1) {
        return "";
    }
    if (hex) {
        return toHex(digest, digestLength);
    }
    return std::string(reinterpret_cast<const char *>(digest), digestLength);
}

std::string HashMD5(const std::string &text) {
    return HashMD5(reinterpret_cast<const unsigned char *>(text.data()), text.size(), true);
}

namespace {

// Holes read as zeros; they are fed from here instead of being read, so a
// large sparse file costs the digest of its length, not reads of every page.
const unsigned char kZeroBlock[64 * 1024] = {};
const size_t kFileReadChunk = 1024 * 1024;

struct FileCloser {
    int fd;
    // Closes the descriptor on every return from HashFileMD5 once open has succeeded.
    ~FileCloser() { ::close(fd); }
};

bool digestZeros(EVP_MD_CTX *ctx, uint64_t length) {
    while (length > 0) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(length, sizeof(kZeroBlock)));
        if (EVP_DigestUpdate(ctx, kZeroBlock, piece) != 1) {
            return false;
        }
        length -= piece;
    }
    return true;
}

// Feeds [from, to) of the file; end is set when the file ends sooner. False
// on a read error.
bool digestRange(EVP_MD_CTX *ctx, int fd, uint64_t from, uint64_t to,
                 std::vector<unsigned char> &buffer, bool &end) {
    while (from < to) {
        // Reads at most one buffer at an explicit offset, so the file position is never used; a
        // short read continues from where it ended, and EINTR retries the same read.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(to - from, buffer.size()));
        const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(from));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // Zero bytes read means end of file: end is set and the call still succeeds, so the caller
        // stops but keeps what it digested.
        if (n == 0) {
            end = true;
            return true;
        }
        if (EVP_DigestUpdate(ctx, buffer.data(), static_cast<size_t>(n)) != 1) {
            return false;
        }
        from += static_cast<uint64_t>(n);
    }
    return true;
}

} // namespace

std::string HashFileMD5(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "";
    }
    const FileCloser closer{fd};
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
        return "";
    }
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        return "";
    }
    std::vector<unsigned char> buffer(kFileReadChunk);
    uint64_t position = 0;
    bool end = false;
    // Regular files are walked by their data extents; anything the file
    // system cannot map that way is read like data. MD5 is sequential, so
    // the holes between extents are still digested, as zeros.
    if (S_ISREG(info.st_mode)) {
        const uint64_t size = static_cast<uint64_t>(info.st_size);
        bool mapped = true;
        // Each pass feeds zeros from position to the next data offset, then reads that data up to
        // the next hole; e.g. 10 MiB with data only in the first and last MiB reads [0,1M), feeds
        // zeros for [1M,9M) and reads [9M,10M).
        while (position < size && !end) {
            uint64_t data = position;
            uint64_t hole = size;
            if (mapped) {
                const off_t found = ::lseek(fd, static_cast<off_t>(position), SEEK_DATA);
                if (found >= 0) {
                    data = std::min<uint64_t>(static_cast<uint64_t>(found), size);
                } else if (errno == ENXIO) {
                    // ENXIO means no data at or past position, so everything up to size is a
                    // trailing hole and is fed as zeros.
                    data = size;
                } else {
                    // Any other error, such as a file system without extent seeking, turns mapping
                    // off for the rest of the walk; data then stays at position and hole at size,
                    // so the remainder is read as data.
                    mapped = false;
                }
            }
            if (mapped && data < size) {
                const off_t found = ::lseek(fd, static_cast<off_t>(data), SEEK_HOLE);
                if (found >= 0) {
                    hole = std::min<uint64_t>(static_cast<uint64_t>(found), size);
                } else {
                    mapped = false;
                }
            }
            if (!digestZeros(ctx.get(), data - position)) {
                return "";
            }
            position = data;
            if (!digestRange(ctx.get(), fd, position, hole, buffer, end)) {
                return "";
            }
            position = hole;
        }
    }
    // What lies past the size seen at the start (a file that grew, or one
    // whose size says nothing) is read to its end, as a plain read would.
    while (!end) {
        // For a regular file already walked to its size this usually reads once and meets the end;
        // each window is read fully unless the file ends inside it.
        if (!digestRange(ctx.get(), fd, position, position + buffer.size(), buffer, end)) {
            return "";
        }
        position += buffer.size();
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &digestLength) != 1) {
        return "";
    }
    return toHex(digest, digestLength);
}
