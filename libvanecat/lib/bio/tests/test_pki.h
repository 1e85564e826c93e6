#pragma once

// Certificates made at test time for the TLS tests: a CA and leaves it signs,
// or self-signed leaves, written as PEM files. Header-only so that other
// libraries' tests can use it.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace cattest {

struct KeyDeleter {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
    void operator()(X509 *cert) const { X509_free(cert); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;

struct CertSpec {
    std::string commonName;
    std::vector<std::string> dnsNames;
    std::vector<std::string> ipAddresses;
    bool isCa = false;
};

inline KeyPtr newKey() {
    return KeyPtr(EVP_EC_gen("P-256"));
}

inline void addExtension(X509 *cert, X509 *issuer, int nid, const std::string &value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) {
        throw std::runtime_error("bad extension " + value);
    }
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Issues a certificate for `key`; self-signed when `issuer` is null.
inline CertPtr issue(const CertSpec &certSpec, EVP_PKEY *key, X509 *issuer, EVP_PKEY *issuerKey) {
    static long serial = 1;
    CertPtr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>(certSpec.commonName.c_str()),
                               -1, -1, 0);
    X509 *signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (certSpec.isCa) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    }
    std::string alt;
    for (const auto &dns : certSpec.dnsNames) {
        alt += (alt.empty() ? "DNS:" : ",DNS:") + dns;
    }
    for (const auto &ip : certSpec.ipAddresses) {
        alt += (alt.empty() ? "IP:" : ",IP:") + ip;
    }
    if (!alt.empty()) {
        addExtension(cert.get(), signer, NID_subject_alt_name, alt);
    }
    if (X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0) {
        throw std::runtime_error("signing failed");
    }
    return cert;
}

inline void writeCert(const std::string &path, X509 *cert, X509 *second = nullptr) {
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        throw std::runtime_error("cannot write " + path);
    }
    PEM_write_X509(f, cert);
    if (second != nullptr) {
        PEM_write_X509(f, second);
    }
    std::fclose(f);
}

inline void writeKey(const std::string &path, EVP_PKEY *key) {
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        throw std::runtime_error("cannot write " + path);
    }
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
}

// A CA ("<dir>/<tag>-ca.pem") and one server certificate it signed
// ("<dir>/<tag>-cert.pem" with its key "<dir>/<tag>-key.pem"), or a self-signed
// server certificate with `selfSigned`.
struct TestPki {
    TestPki(const std::string &dir, const std::string &tag, const CertSpec &server,
            bool selfSigned = false)
        : caFile(dir + "/" + tag + "-ca.pem"), certFile(dir + "/" + tag + "-cert.pem"),
          keyFile(dir + "/" + tag + "-key.pem") {
        KeyPtr caKey = newKey();
        CertPtr ca = issue({tag + " test CA", {}, {}, true}, caKey.get(), nullptr, nullptr);
        KeyPtr key = newKey();
        CertPtr cert = selfSigned ? issue(server, key.get(), nullptr, nullptr)
                                  : issue(server, key.get(), ca.get(), caKey.get());
        writeCert(caFile, ca.get());
        writeCert(certFile, cert.get());
        writeKey(keyFile, key.get());
    }
    std::string caFile;
    std::string certFile;
    std::string keyFile;
};

} // namespace cattest
