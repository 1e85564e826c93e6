#pragma once

// Certificates made at test time, written as PEM files: the one builder of the
// TLS tests and the server double.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace vanetest {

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

// A new P-256 key. These throw std::runtime_error when OpenSSL refuses a step.
KeyPtr newKey();
// Issues a certificate for `key`, valid from an hour ago for a week; self-signed
// when `issuer` is null.
CertPtr issue(const CertSpec &wanted, EVP_PKEY *key, X509 *issuer, EVP_PKEY *issuerKey);
// PEM files; a second certificate, when given, follows the first.
void writeCert(const std::string &path, X509 *cert, X509 *second = nullptr);
void writeKey(const std::string &path, EVP_PKEY *key);
// The certificate's signature in the agent's pinning form: lower-case hex byte
// pairs joined by ':'.
std::string signatureText(X509 *cert);

// A CA ("<dir>/<tag>-ca.pem") and one server certificate it signed
// ("<dir>/<tag>-cert.pem" with its key "<dir>/<tag>-key.pem"), or a self-signed
// server certificate with `selfSigned`.
struct TestPki {
    TestPki(const std::string &dir, const std::string &tag, const CertSpec &server,
            bool selfSigned = false);
    std::string caFile;
    std::string certFile;
    std::string keyFile;
};

// A certificate authority and one server certificate it signs, written into a
// folder: ca.pem, server.pem, server.key. A second, unrelated authority
// (other-ca.pem) lets tests present a bundle the server's certificate does not
// chain to.
struct TestCertificates {
    std::string caFile;
    std::string otherCaFile;
    std::string certFile;
    std::string keyFile;
    // The server certificate's signatureText.
    std::string signature;
    // A forgery of the server certificate: same names, another key
    // (forged.key), and the server certificate's signature bytes copied in.
    std::string forgedCertFile;
    std::string forgedKeyFile;

    // dnsNames go into the subject alternative names; IP literals among them as
    // addresses.
    static TestCertificates make(const std::string &folder, const std::string &commonName,
                                 const std::vector<std::string> &dnsNames = {});
};

} // namespace vanetest
