#pragma once

#include "libvanecat/lib/bio/ssl_socket.h"

#include <cstdint>
#include <string>
#include <vector>

typedef struct x509_st X509;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace cat {

// The client side of a TLS stream. load() runs the handshake and then judges
// the server's certificate: with verify on, the chain must verify against the
// CA bundle and the certificate must carry the verification host name (an IP
// literal as an IP address entry), both checked by OpenSSL; with verify off,
// only a non-empty pinned signature is compared with the certificate's.
class SslClientSocket : public SslSocket {
public:
    typedef int (*VerifyCallback)(int, X509_STORE_CTX *);

    // TLS 1.2 only, with the given cipher list.
    explicit SslClientSocket(const std::string &cipherList);
    // TLS 1.2 or later with the library's default cipher list.
    SslClientSocket();

    int load(IOBase &device) override;

    void setVerify(bool verify) { m_verify = verify; }
    void setVerifyCa(const std::string &file);
    void setVerifyCallback(VerifyCallback callback);
    void setVerifyHostname(const std::string &hostname) { m_hostname = hostname; }
    void setVerifySignature(const std::string &signature) { m_signature = signature; }

    int64_t getLastResult() const { return m_lastResult; }
    int64_t getLastResult(std::string &text) const;
    std::string getSubjectName() const { return m_subjectName; }
    static int getSubjectNameByCert(std::string &name, X509 *certificate);

    // 0 when the server's certificate carries the verification host name; an
    // empty host name never passes.
    int verifyHostname();
    // 0 when no signature is pinned or the server's equals the pinned one.
    int verifySignature();
    // 0 when the stored verification result is X509_V_OK.
    int verifyResult();
    // The signature of the server's certificate as "3a:9f:...:c4"; `text` is
    // left unchanged without a certificate. Always 0.
    int getPeerSSLSignature(std::string &text) const;
    // SHA-256 of the server's certificate as 64 lower-case hex digits, "" without one.
    std::string getPeerSSLCertificateHash() const;
    // The server's chain, one PEM text per certificate; cleared on failure.
    int getPeerCertificateChain(std::vector<std::string> &chain) const;

private:
    void applyHostnameCheck();

    bool m_verify = true;
    std::string m_hostname;
    std::string m_signature;
    std::string m_subjectName;
    int64_t m_lastResult = 0;
};

} // namespace cat
