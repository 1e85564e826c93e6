/*
 * Checks a downloaded installer in two stages that must both pass: a streamed SHA-256 of the file
 * compared with the hex digest the caller supplies, then a detached signature checked against a
 * PEM public key. A shared reader opens the path without following a final symbolic link and
 * passes 1 MiB chunks to a callback. Hashing and RSA or EC verification therefore never hold the
 * whole file in memory. Ed25519 and Ed448 keys can only verify in one shot, so for them the file
 * is gathered into memory first. Each failure returns -1 and names the failing stage in `why`.
 */
#include "event-handlers/async/update_package_verifier.h"

#include "platform/mac/paths.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cctype>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

// 1 << 20 = 1,048,576 bytes per read call.
constexpr size_t kChunk = 1 << 20;
const char kPublicKeyFile[] = "agent-update-key.pem";

// Deleter for unique_ptr, so the key file is closed on every return path of verify.
struct Closer {
    void operator()(FILE *file) const { std::fclose(file); }
};

std::string lower(std::string text) {
    for (char &c : text) {
        // The cast to unsigned char keeps tolower defined for bytes above 127.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Feeds the file to `update` chunk by chunk; false when it cannot be read
// whole.
template <typename Update> bool readFile(const std::string &path, Update update) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::vector<unsigned char> buffer(kChunk);
    bool ok = true;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            ok = false;
            break;
        }
        if (got == 0) {
            break;
        }
        // A false from the callback, such as a failed digest update, stops reading and makes the
        // whole read count as failed.
        if (!update(buffer.data(), static_cast<size_t>(got))) {
            ok = false;
            break;
        }
    }
    ::close(fd);
    return ok;
}

} // namespace

std::string UpdatePackageVerifier::publicKeyPath() {
    return Paths::getInstance()->getDaemonFolderPath() + "/" + kPublicKeyFile;
}

int UpdatePackageVerifier::sha256File(const std::string &file, std::string &hex) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return -1;
    }
    if (!readFile(file, [&](const unsigned char *data, size_t size) {
            return EVP_DigestUpdate(ctx.get(), data, size) == 1;
        })) {
        return -1;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
        return -1;
    }
    static const char kHex[] = "0123456789abcdef";
    hex.clear();
    // Each digest byte becomes two lowercase hex characters, high nibble first: byte 0xA7 gives
    // "a7", so a 32-byte SHA-256 yields 64 characters.
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0xf]);
    }
    return 0;
}

int UpdatePackageVerifier::verify(const std::string &file, const std::string &sha256Hex,
                                  const std::string &signature, const std::string &publicKeyFile,
                                  std::string &why) {
    // Empty inputs are refused before any file access, so a missing digest or signature never
    // passes.
    if (sha256Hex.empty() || signature.empty()) {
        why = "the server sent no digest or no signature";
        return -1;
    }
    std::string actual;
    if (sha256File(file, actual) != 0) {
        why = "cannot read the installer";
        return -1;
    }
    // Only the expected value is lowered and the comparison is exact, so surrounding spaces or a
    // prefix count as a mismatch.
    if (actual != lower(sha256Hex)) {
        why = "digest mismatch";
        return -1;
    }

    std::unique_ptr<FILE, Closer> keyFile(std::fopen(publicKeyFile.c_str(), "r"));
    if (!keyFile) {
        why = "no public key";
        return -1;
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_PUBKEY(keyFile.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!key) {
        why = "unreadable public key";
        return -1;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Keys with a built-in digest (Ed25519) take none here; RSA and EC use SHA-256.
    const bool ownDigest = EVP_PKEY_get_id(key.get()) == EVP_PKEY_ED25519 ||
                           EVP_PKEY_get_id(key.get()) == EVP_PKEY_ED448;
    // A null digest makes the key's own scheme apply. Otherwise SHA-256 is bound to the RSA or EC
    // key, and it must match the hash used when signing.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, ownDigest ? nullptr : EVP_sha256(),
                                     nullptr, key.get()) != 1) {
        why = "cannot set up the signature check";
        return -1;
    }
    // Both verify calls return 1 only for a valid signature; 0 and negative values alike end as
    // "bad signature".
    int verified = 0;
    if (ownDigest) {
        // One-shot only: the whole file in memory (installers of this kind are small).
        std::vector<unsigned char> all;
        if (!readFile(file, [&](const unsigned char *data, size_t size) {
                all.insert(all.end(), data, data + size);
                return true;
            })) {
            why = "cannot read the installer";
            return -1;
        }
        verified = EVP_DigestVerify(ctx.get(),
                                    reinterpret_cast<const unsigned char *>(signature.data()),
                                    signature.size(), all.data(), all.size());
    } else {
        if (!readFile(file, [&](const unsigned char *data, size_t size) {
                return EVP_DigestVerifyUpdate(ctx.get(), data, size) == 1;
            })) {
            why = "cannot read the installer";
            return -1;
        }
        // The signature string's bytes are passed as they are, so it must already hold the binary
        // signature, not an encoded form.
        verified = EVP_DigestVerifyFinal(ctx.get(),
                                         reinterpret_cast<const unsigned char *>(signature.data()),
                                         signature.size());
    }
    if (verified != 1) {
        why = "bad signature";
        return -1;
    }
    return 0;
}
