/*
 * Makes EC keys and X.509 certificates with OpenSSL and writes them as PEM files for TLS tests.
 * issue() sets validity, subject, issuer, extensions and alternative names, and signs last because
 * the signature covers every field set before it. TestPki and TestCertificates chain these steps:
 * first a CA key and certificate, then a server certificate the CA signs. TestCertificates also
 * makes an unrelated CA and a forged server certificate that carries the genuine signature bytes.
 */
#include "testing/support/test_certificates.h"

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace vanetest {

namespace {

void check(bool ok, const std::string &step) {
    if (!ok) {
        throw std::runtime_error("test certificate: " + step);
    }
}

void addExtension(X509 *cert, X509 *issuer, int nid, const std::string &value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context names both issuer and subject, so extensions that refer to either can be built;
    // no config database is attached.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension " + value);
    // X509_add_ext stores its own copy, so the local extension is freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

bool ipLiteral(const std::string &name) {
    unsigned char address[16];
    return inet_pton(AF_INET, name.c_str(), address) == 1 ||
           inet_pton(AF_INET6, name.c_str(), address) == 1;
}

} // namespace

KeyPtr newKey() {
    KeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

CertPtr issue(const CertSpec &wanted, EVP_PKEY *key, X509 *issuer, EVP_PKEY *issuerKey) {
    // A counter shared by every call in the process, so successive certificates get serials 1, 2,
    // 3 and so on.
    static long serial = 1;
    CertPtr cert(X509_new());
    check(cert != nullptr, "new certificate");
    // Version field 2 means X.509 v3, which the extensions added below need.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    // Valid from 3600 s before now until 7 * 86400 s, one week, after now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>(wanted.commonName.c_str()),
                               -1, -1, 0);
    // With no issuer the certificate signs itself: its issuer name is its own subject, and when
    // issuerKey is null its own key signs it.
    X509 *signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (wanted.isCa) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    }
    std::string alt;
    for (const std::string &dns : wanted.dnsNames) {
        alt += (alt.empty() ? "DNS:" : ",DNS:") + dns;
    }
    for (const std::string &ip : wanted.ipAddresses) {
        alt += (alt.empty() ? "IP:" : ",IP:") + ip;
    }
    if (!alt.empty()) {
        addExtension(cert.get(), signer, NID_subject_alt_name, alt);
    }
    check(X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0, "sign");
    return cert;
}

void writeCert(const std::string &path, X509 *cert, X509 *second) {
    FILE *file = std::fopen(path.c_str(), "w");
    check(file != nullptr, "cannot write " + path);
    bool ok = PEM_write_X509(file, cert) == 1;
    if (second != nullptr) {
        ok = ok && PEM_write_X509(file, second) == 1;
    }
    // The file is closed before check() can throw, so a failed write leaves no open handle.
    std::fclose(file);
    check(ok, "write " + path);
}

void writeKey(const std::string &path, EVP_PKEY *key) {
    FILE *file = std::fopen(path.c_str(), "w");
    check(file != nullptr, "cannot write " + path);
    // Written with no cipher, so the key file is plain PEM with no passphrase.
    const bool ok = PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(file);
    check(ok, "write " + path);
}

std::string signatureText(X509 *cert) {
    const ASN1_BIT_STRING *sig = nullptr;
    const X509_ALGOR *alg = nullptr;
    X509_get0_signature(&sig, &alg, cert);
    std::string text;
    for (int i = 0; i < ASN1_STRING_length(sig); ++i) {
        char pair[4];
        // Each byte becomes two lower-case hex digits, joined by ':': bytes 0x0a and 0xff give
        // "0a:ff".
        std::snprintf(pair, sizeof pair, "%02x", ASN1_STRING_get0_data(sig)[i]);
        text += (i == 0 ? "" : ":") + std::string(pair);
    }
    return text;
}

TestPki::TestPki(const std::string &dir, const std::string &tag, const CertSpec &server,
                 bool selfSigned)
    : caFile(dir + "/" + tag + "-ca.pem"), certFile(dir + "/" + tag + "-cert.pem"),
      keyFile(dir + "/" + tag + "-key.pem") {
    KeyPtr caKey = newKey();
    // The CA is made even when the server certificate is self-signed, so caFile always exists.
    CertPtr ca = issue({tag + " test CA", {}, {}, true}, caKey.get(), nullptr, nullptr);
    KeyPtr key = newKey();
    CertPtr cert = selfSigned ? issue(server, key.get(), nullptr, nullptr)
                              : issue(server, key.get(), ca.get(), caKey.get());
    writeCert(caFile, ca.get());
    writeCert(certFile, cert.get());
    writeKey(keyFile, key.get());
}

TestCertificates TestCertificates::make(const std::string &folder, const std::string &commonName,
                                        const std::vector<std::string> &dnsNames) {
    CertSpec server{commonName, {}, {}, false};
    for (const std::string &name : dnsNames) {
        (ipLiteral(name) ? server.ipAddresses : server.dnsNames).push_back(name);
    }
    KeyPtr caKey = newKey();
    KeyPtr otherKey = newKey();
    KeyPtr serverKey = newKey();
    CertPtr ca = issue({"Server Double Test CA", {}, {}, true}, caKey.get(), nullptr, nullptr);
    CertPtr other = issue({"Unrelated Test CA", {}, {}, true}, otherKey.get(), nullptr, nullptr);
    CertPtr cert = issue(server, serverKey.get(), ca.get(), caKey.get());
    TestCertificates result;
    result.caFile = folder + "/ca.pem";
    result.otherCaFile = folder + "/other-ca.pem";
    result.certFile = folder + "/server.pem";
    result.keyFile = folder + "/server.key";
    writeCert(result.caFile, ca.get());
    writeCert(result.otherCaFile, other.get());
    writeCert(result.certFile, cert.get());
    writeKey(result.keyFile, serverKey.get());
    result.signature = signatureText(cert.get());

    KeyPtr forgedKey = newKey();
    // Same spec and issuing CA as the server certificate but a new key; its own signature is then
    // overwritten with the genuine one.
    CertPtr forged = issue(server, forgedKey.get(), ca.get(), caKey.get());
    const ASN1_BIT_STRING *genuine = nullptr;
    const ASN1_BIT_STRING *copy = nullptr;
    X509_get0_signature(&genuine, nullptr, cert.get());
    X509_get0_signature(&copy, nullptr, forged.get());
    // The library hands the signature out read-only; the copy is the forgery.
    auto *writable = const_cast<ASN1_BIT_STRING *>(copy);
    if (ASN1_BIT_STRING_set(writable, const_cast<unsigned char *>(ASN1_STRING_get0_data(genuine)),
                            ASN1_STRING_length(genuine)) != 1) {
        throw std::runtime_error("cannot copy the signature");
    }
    // Every bit counts, as in the original (no trailing bits dropped).
    writable->flags = (writable->flags & ~0x07L) | ASN1_STRING_FLAG_BITS_LEFT;
    result.forgedCertFile = folder + "/forged.pem";
    result.forgedKeyFile = folder + "/forged.key";
    writeCert(result.forgedCertFile, forged.get());
    writeKey(result.forgedKeyFile, forgedKey.get());
    // Reads the forged certificate's signature again to confirm the copy took.
    if (signatureText(forged.get()) != result.signature) {
        throw std::runtime_error("the forgery does not carry the signature");
    }
    return result;
}

} // namespace vanetest
