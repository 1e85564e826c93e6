/*
 * Checks the encoding library against independent references: a bit-by-bit Base64 encoder,
 * OpenSSL's own Blowfish-CFB, and published GCM and MD5 vectors. Helpers in the anonymous
 * namespaces make seeded random bytes, wrap the encoders' owned buffers, decode into a buffer with
 * a guard byte to catch overruns, and lay out sparse files whose plain content is known. The test
 * that changes the process-wide sync password key puts the built-in one back through a guard
 * object. The sparse-file tests measure reads through the thread's I/O counters and skip when the
 * file system or kernel shows no holes or counts.
 */
#include "core/lib/encoding/encoding.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// An independent bit-by-bit encoder to compare against.
std::string referenceBase64(const std::string &bytes) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // bits holds the not-yet-emitted input bits in its low count bits; older bits left above them
    // are masked off by & 0x3f, and count never exceeds 13, so unsigned wrap-around does no harm.
    unsigned bits = 0;
    int count = 0;
    for (unsigned char c : bytes) {
        bits = (bits << 8) | c;
        count += 8;
        // Every full six bits gives one character: after 'f' (0x66 = 01100110), count goes from 8
        // to 2, emitting 011001 ('Z') and keeping the low bits 10.
        while (count >= 6) {
            count -= 6;
            text += alphabet[(bits >> count) & 0x3f];
        }
    }
    // The 2 or 4 leftover bits are shifted up and zero-filled into a last character: for "f" the
    // kept 10 becomes 100000 ('g'), then padding makes "Zg==".
    if (count > 0) {
        text += alphabet[(bits << (6 - count)) & 0x3f];
    }
    while (text.size() % 4 != 0) {
        text += '=';
    }
    return text;
}

// The same seed gives the same bytes, so a failure at a given length reproduces; only the low 8
// bits of each engine output are kept.
std::string randomBytes(size_t length, unsigned seed) {
    std::mt19937 engine(seed);
    std::string bytes(length, '\0');
    for (char &c : bytes) {
        c = static_cast<char>(engine() & 0xff);
    }
    return bytes;
}

// The encoders return a new[] buffer, so unique_ptr<unsigned char[]> frees it with delete[]. The
// text is read up to its zero terminator, and a null result becomes "<null>" so a comparison fails
// readably instead of building a string from null.
std::string encode(const std::string &bytes, bool oneLine = false) {
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
    const int length = static_cast<int>(bytes.size());
    std::unique_ptr<unsigned char[]> text(oneLine ? SzBase64EncOneLine(data, length)
                                                  : SzBase64EncBuffer(data, length));
    return text ? std::string(reinterpret_cast<const char *>(text.get())) : "<null>";
}

struct Decoded {
    bool ok;
    std::string bytes;
};

// out has one guard byte (0xee) past capacity, while the decoder is told only capacity; a changed
// guard means it wrote beyond its room. The bytes returned are the count it reports even on
// failure, so tests can check what it wrote before stopping.
Decoded decode(const std::string &text, uint64_t capacity) {
    std::vector<unsigned char> out(capacity + 1, 0xee);
    uint64_t length = capacity;
    const bool ok = EncBase64Dec(text.data(), text.size(), out.data(), &length);
    EXPECT_LE(length, capacity) << text;
    EXPECT_EQ(out[capacity], 0xee) << "wrote past the buffer for " << text;
    return {ok, std::string(reinterpret_cast<const char *>(out.data()), length)};
}

// Each pair of hex digits becomes one byte; a trailing odd digit is ignored.
std::string fromHex(const std::string &hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

// Sets the empty key, which restores the built-in one, when the test's scope ends, also after a
// failed ASSERT or GTEST_SKIP, so a changed process-wide key cannot reach later tests.
class SyncPassKeyGuard {
public:
    ~SyncPassKeyGuard() { SetSyncPassKey(""); }
};

} // namespace

TEST(Base64, EncodesLikeTheStandardForInputsOfManyLengths) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto &v : vectors) {
        EXPECT_EQ(encode(v.first), v.second) << v.first;
    }
    // Around the old 3,072-character limit and well beyond it; zero bytes included.
    for (size_t length :
         {1, 2, 3, 4, 5, 57, 58, 1023, 1052, 2300, 2301, 2302, 2303, 2304, 4096, 100001}) {
        // Seeding with the length gives each length different, repeatable bytes.
        const std::string bytes = randomBytes(length, static_cast<unsigned>(length));
        const std::string text = encode(bytes);
        // ASSERT so that a wrong encoding stops the run before the decoder is tried on it.
        ASSERT_EQ(text, referenceBase64(bytes)) << length;
        // Capacity is exactly the byte count: the decoded data must fit with no spare room.
        const Decoded back = decode(text, bytes.size());
        EXPECT_TRUE(back.ok) << length;
        EXPECT_EQ(back.bytes, bytes) << length;
    }
}

TEST(Base64, EncoderEdgeArguments) {
    EXPECT_EQ(SzBase64EncBuffer(nullptr, 4), nullptr);
    EXPECT_EQ(SzBase64EncOneLine(nullptr, 4), nullptr);
    const unsigned char data[] = "abc";
    // A zero or negative length gives an empty, zero-terminated text, not null.
    for (int length : {0, -1}) {
        std::unique_ptr<unsigned char[]> text(SzBase64EncBuffer(data, length));
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text[0], 0);
    }
}

TEST(Base64, OneLineStopsBeforeAGroupStartingWithZero) {
    // Input is taken in groups of three bytes: "abc\0de" stops at the group starting with the
    // zero, after "YWJj"; in "a\0b" the zero is not first in its group, so it is encoded; "\0ab"
    // gives nothing at all.
    const std::pair<std::string, std::string> cases[] = {
        {std::string("abc\0de", 6), "YWJj"},
        {std::string("a\0b", 3), "YQBi"},
        {std::string("\0ab", 3), ""},
        {std::string("abcdef\0", 7), "YWJjZGVm"},
        {"abcd", "YWJjZA=="},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(encode(c.first, true), c.second) << c.second;
    }
}

TEST(Base64, DecoderAcceptsOnlyWholeWellPaddedTexts) {
    struct Case {
        const char *text;
        uint64_t capacity;
        bool ok;
        const char *bytes; // null: not checked
    };
    // On failure the decoder still reports what it wrote before the bad spot: "Zm9vYg" gives "foo"
    // from its first whole group, and with capacity 4, "Zm9vYmFy" gives the four bytes that fit,
    // "foob".
    const Case cases[] = {
        {"", 8, true, ""},
        {"Zm9vYg==", 8, true, "foob"},
        {"Zm9vYmE=", 8, true, "fooba"},
        {"Zm9vYmFy", 6, true, "foobar"},
        {"Zm9vYg", 8, false, "foo"},     // padding missing
        {"Zm9vYmF", 8, false, "foo"},    // length not a multiple of four
        {"Zg==Zg==", 8, false, nullptr}, // padding before the end
        {"Zm9v\nYmFy", 8, false, "foo"}, // line break
        {"Zm9v YmFy", 8, false, "foo"},  // blank
        {"Zm=v", 8, false, ""},          // "=" in third place only
        {"Z===", 8, false, ""},
        {"Zm9*", 8, false, ""},
        {"Zm9vYmFy", 4, false, "foob"}, // output buffer full
        {"Zm9vYmFy", 0, false, ""},
    };
    for (const Case &c : cases) {
        const Decoded got = decode(c.text, c.capacity);
        EXPECT_EQ(got.ok, c.ok) << c.text;
        if (c.bytes != nullptr) {
            EXPECT_EQ(got.bytes, c.bytes) << c.text;
        }
    }
    // Each null argument is refused on its own, with the other arguments valid.
    unsigned char out[4];
    uint64_t length = sizeof(out);
    EXPECT_FALSE(EncBase64Dec(nullptr, 4, out, &length));
    EXPECT_FALSE(EncBase64Dec("Zm9v", 4, nullptr, &length));
    EXPECT_FALSE(EncBase64Dec("Zm9v", 4, out, nullptr));
}

TEST(SyncPass, RoundTripsPasswordsOfAnyLength) {
    const std::string passwords[] = {
        "p", "secret", "pässwörd ✓", "with \"quotes\" and 'ticks' and =+/", std::string(5000, 'x'),
    };
    for (const std::string &password : passwords) {
        std::string stored;
        SyncPassEnc(password, stored);
        EXPECT_NE(stored, password);
        // The stored text is Base64, so its length is a multiple of four, also for the 5000-byte
        // password.
        EXPECT_EQ(stored.size() % 4, 0u);
        // back starts as "junk" to show that SyncPassDec replaces out rather than appending to it.
        std::string back = "junk";
        SyncPassDec(stored, back);
        EXPECT_EQ(back, password);
    }
    std::string stored = "junk";
    SyncPassEnc("", stored);
    EXPECT_EQ(stored, "");
    std::string back = "junk";
    SyncPassDec("", back);
    EXPECT_EQ(back, "");
    // "abc" is not a whole group of four, and "QUJD\n" has a line break the decoder refuses, so a
    // mostly valid text still gives "".
    for (const char *notBase64 : {"not base64!", "abc", "QUJD\n"}) {
        back = "junk";
        SyncPassDec(notBase64, back);
        EXPECT_EQ(back, "") << notBase64;
    }
}

// Stored settings are read by other programs of the system: the text must be
// Blowfish in CFB-64 mode with a zero vector under the shared key, then Base64.
TEST(SyncPass, StoredTextIsBlowfishCfbUnderTheConfiguredKey) {
    // Declared first so that it outlives every early return below, including the skip.
    SyncPassKeyGuard guard;
    // A private library context keeps the legacy provider, which holds Blowfish in OpenSSL 3,
    // local to this test.
    OSSL_LIB_CTX *libctx = OSSL_LIB_CTX_new();
    ASSERT_NE(libctx, nullptr);
    OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(libctx, "legacy");
    // Loading any provider explicitly stops a context from loading the default one by itself, so
    // it is loaded here too.
    OSSL_PROVIDER *base = OSSL_PROVIDER_load(libctx, "default");
    EVP_CIPHER *bf = EVP_CIPHER_fetch(libctx, "BF-CFB", nullptr);
    if (legacy == nullptr || bf == nullptr) {
        OSSL_LIB_CTX_free(libctx);
        GTEST_SKIP() << "no legacy provider to compare with";
    }
    // The stored text the library must produce: BF-CFB with an all-zero 8-byte vector under the
    // given key, then Base64. CFB is a stream mode, so one update yields exactly plain.size()
    // bytes and no final call is needed.
    auto expected = [&](const std::string &key, const std::string &plain) {
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        const unsigned char iv[8] = {0};
        std::string cipher(plain.size(), '\0');
        int n = 0;
        EXPECT_EQ(EVP_EncryptInit_ex2(ctx, bf, nullptr, nullptr, nullptr), 1);
        // Blowfish keys vary in length, so the length is set after choosing the cipher and before
        // passing the key.
        EXPECT_EQ(EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())), 1);
        EXPECT_EQ(EVP_EncryptInit_ex2(ctx, nullptr,
                                      reinterpret_cast<const unsigned char *>(key.data()), iv,
                                      nullptr),
                  1);
        EXPECT_EQ(EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(&cipher[0]), &n,
                                    reinterpret_cast<const unsigned char *>(plain.data()),
                                    static_cast<int>(plain.size())),
                  1);
        EVP_CIPHER_CTX_free(ctx);
        return referenceBase64(cipher);
    };

    const std::string builtIn = GetSyncPassKey();
    // Only the built-in key's length is checked, not its bytes.
    EXPECT_EQ(builtIn.size(), 4u);
    std::string stored;
    SyncPassEnc("proxy password", stored);
    EXPECT_EQ(stored, expected(builtIn, "proxy password"));

    ASSERT_TRUE(SetSyncPassKey("a site key"));
    std::string other;
    SyncPassEnc("proxy password", other);
    EXPECT_EQ(other, expected("a site key", "proxy password"));
    EXPECT_NE(other, stored);
    std::string back;
    SyncPassDec(other, back);
    EXPECT_EQ(back, "proxy password");

    // 57 bytes is one over the limit: refused, and the key set just before stays in force.
    EXPECT_FALSE(SetSyncPassKey(std::string(57, 'k')));
    EXPECT_EQ(GetSyncPassKey(), "a site key");
    ASSERT_TRUE(SetSyncPassKey(""));
    EXPECT_EQ(GetSyncPassKey(), builtIn);

    EVP_CIPHER_free(bf);
    OSSL_PROVIDER_unload(legacy);
    OSSL_PROVIDER_unload(base);
    OSSL_LIB_CTX_free(libctx);
}

TEST(AesGcm, RoundTripsWithAFreshNonceAndRejectsTampering) {
    const std::string key = "0123456789abcdef";
    for (size_t length : {0, 5, 1023, 1024, 1025, 70000}) {
        const std::string plain = randomBytes(length, 7);
        std::string first;
        std::string second;
        ASSERT_TRUE(EncryptAesGcm128(key, plain, first)) << length;
        ASSERT_TRUE(EncryptAesGcm128(key, plain, second)) << length;
        // Nonce, then ciphertext as long as the plain text, then the tag: for length 5 that is 12
        // + 5 + 16 = 33 bytes.
        ASSERT_EQ(first.size(), 12 + length + 16);
        // Two encryptions of the same plain text under the same key must not share a nonce.
        EXPECT_NE(first.substr(0, 12), second.substr(0, 12)) << "nonce reused";

        const std::string iv = first.substr(0, 12);
        const std::string cipher = first.substr(12, length);
        const std::string tag = first.substr(12 + length);
        std::string out;
        EXPECT_TRUE(DecryptAesGcm128(key, iv, cipher, tag, out)) << length;
        EXPECT_EQ(out, plain);

        std::string badTag = tag;
        // Flipping a single bit of the tag must make verification fail.
        badTag[5] ^= 0x01;
        // out is set to "junk" first, so the next check shows that a failure empties it.
        out = "junk";
        EXPECT_FALSE(DecryptAesGcm128(key, iv, cipher, badTag, out)) << length;
        EXPECT_EQ(out, "");
        // An empty plain text has no ciphertext byte to flip.
        if (length > 0) {
            std::string badCipher = cipher;
            badCipher[length - 1] ^= 0x80;
            EXPECT_FALSE(DecryptAesGcm128(key, iv, badCipher, tag, out)) << length;
        }
        // A different 16-byte key must also fail to verify.
        EXPECT_FALSE(DecryptAesGcm128("fedcba9876543210", iv, cipher, tag, out)) << length;
    }
}

// Another program decrypts what this one encrypts: the output must be plain
// AES-128-GCM (test case 2 of the published GCM vectors: zero key, nonce and block).
TEST(AesGcm, DecryptsAKnownVectorAndRefusesBadArguments) {
    const std::string key(16, '\0');
    const std::string iv(12, '\0');
    const std::string cipher = fromHex("0388dace60b6a392f328c2b971b2fe78");
    const std::string tag = fromHex("ab6e47d42cec13bdf53a67b21257bddf");
    std::string out;
    EXPECT_TRUE(DecryptAesGcm128(key, iv, cipher, tag, out));
    EXPECT_EQ(out, std::string(16, '\0'));

    // An empty nonce, an empty tag and a 17-byte tag are each refused.
    EXPECT_FALSE(DecryptAesGcm128(key, "", cipher, tag, out));
    EXPECT_FALSE(DecryptAesGcm128(key, iv, cipher, "", out));
    EXPECT_FALSE(DecryptAesGcm128(key, iv, cipher, tag + "x", out));
    // Keys of 0, 15 and 17 bytes are refused by both calls, and a refused encryption leaves out
    // empty.
    for (const std::string &badKey : {std::string(), std::string(15, 'k'), std::string(17, 'k')}) {
        EXPECT_FALSE(DecryptAesGcm128(badKey, iv, cipher, tag, out)) << badKey.size();
        out = "junk";
        EXPECT_FALSE(EncryptAesGcm128(badKey, "plain", out)) << badKey.size();
        EXPECT_EQ(out, "");
    }
}

TEST(Md5, DigestsOfTextsAndFilesMatchTheStandard) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // Each vector is also written to its own file, so the raw, text and file forms of the digest
    // are checked against the same value.
    vanetest::TempDir dir;
    int n = 0;
    for (const auto &v : vectors) {
        EXPECT_EQ(HashMD5(v.first), v.second) << v.first;
        const auto *data = reinterpret_cast<const unsigned char *>(v.first.data());
        EXPECT_EQ(HashMD5(data, v.first.size(), false), fromHex(v.second)) << v.first;
        const std::string path = dir.file("f" + std::to_string(n++));
        ASSERT_TRUE(vanetest::writeFile(path, v.first));
        EXPECT_EQ(HashFileMD5(path), v.second) << v.first;
    }
    // Several reads, the last one short.
    const std::string large = randomBytes(3 * 4096 + 17, 3);
    ASSERT_TRUE(vanetest::writeFile(dir.file("large"), large));
    EXPECT_EQ(HashFileMD5(dir.file("large")), HashMD5(large));
}

TEST(Md5, UnreadableFilesGiveNoDigest) {
    vanetest::TempDir dir;
    EXPECT_EQ(HashFileMD5(dir.file("missing")), "");
    // Opens, but every read fails: not the digest of an empty file.
    EXPECT_EQ(HashFileMD5(dir.path()), "");
}

namespace {

// Bytes this thread has passed through read calls so far.
long long bytesReadByThread() {
    // The kernel's per-thread I/O counters; rchar counts bytes passed through read-type calls,
    // page cache included, so it measures what was asked for rather than disk traffic.
    std::ifstream io("/proc/thread-self/io");
    std::string key;
    long long value = -1;
    while (io >> key >> value) {
        if (key == "rchar:") {
            return value;
        }
    }
    // -1 when the file or the field is missing; callers treat that as no accounting.
    return -1;
}

// Writes the extents into a sparse file of the given size; the plain content
// it then holds, holes as zeros.
std::string writeSparse(const std::string &path, uint64_t size,
                        const std::vector<std::pair<uint64_t, uint64_t>> &extents) {
    // Content starts all zeros, which is how holes read back.
    std::string content(size, '\0');
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    unsigned seed = 7;
    for (const auto &extent : extents) {
        const std::string bytes = randomBytes(extent.second, seed++);
        content.replace(extent.first, extent.second, bytes);
        // Seeking past the end before writing leaves the skipped range as a hole on file systems
        // that support them.
        out.seekp(static_cast<std::streamoff>(extent.first));
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    out.close();
    // The stream cannot extend the file beyond its last write; truncate sets the final size,
    // leaving a trailing hole when the last extent ends early.
    EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
    return content;
}

} // namespace

TEST(Md5, SparseFilesDigestLikeTheirPlainContent) {
    const uint64_t kMiB = 1024 * 1024;
    struct Layout {
        const char *name;
        uint64_t size;
        std::vector<std::pair<uint64_t, uint64_t>> extents;
    };
    // Between them: no data, holes at the start, end and middle, extents that cross MiB boundaries
    // or are only a few bytes long, and a file with no hole.
    const Layout layouts[] = {
        {"all hole", 3 * kMiB + 5, {}},
        {"leading hole, data, trailing hole", 4 * kMiB, {{kMiB + 100, 70000}}},
        {"data at both ends, hole between", 5 * kMiB + 17, {{0, 4096}, {5 * kMiB, 17}}},
        {"extents of odd lengths and places",
         9 * kMiB,
         {{1, 3}, {2 * kMiB - 1, 2}, {3 * kMiB + 12345, kMiB + 7}, {8 * kMiB, 65536}}},
        {"data only", 2 * kMiB + 3, {{0, 2 * kMiB + 3}}},
    };
    vanetest::TempDir dir;
    for (const Layout &layout : layouts) {
        // The same path is reused; writeSparse truncates it for each layout.
        const std::string path = dir.file("sparse");
        const std::string content = writeSparse(path, layout.size, layout.extents);
        EXPECT_EQ(HashFileMD5(path), HashMD5(content)) << layout.name;
    }
}

TEST(Md5, HolesOfASparseFileAreNotRead) {
    const uint64_t kMiB = 1024 * 1024;
    vanetest::TempDir dir;
    const std::string path = dir.file("cache");
    // 64 MiB in size, with only 2 MiB of it data.
    const std::string content = writeSparse(path, 64 * kMiB, {{0, kMiB}, {40 * kMiB, kMiB}});
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // SEEK_HOLE gives the file's end when the file system reports no holes, so a first hole at 64
    // MiB or beyond means none are visible.
    const off_t firstHole = ::lseek(fd, 0, SEEK_HOLE);
    ::close(fd);
    if (firstHole >= static_cast<off_t>(64 * kMiB)) {
        GTEST_SKIP() << "the temporary folder's file system shows no holes";
    }
    // The count is taken on this thread just before hashing; reading all 64 MiB would far exceed
    // the bound checked after it.
    const long long before = bytesReadByThread();
    if (before < 0) {
        GTEST_SKIP() << "no read accounting for this thread";
    }
    EXPECT_EQ(HashFileMD5(path), HashMD5(content));
    // The two extents, with room for a block on either side of each.
    EXPECT_LT(bytesReadByThread() - before, static_cast<long long>(3 * kMiB));
}
