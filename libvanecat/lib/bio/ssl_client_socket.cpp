/*
 * Implements the TLS client on top of SslSocket. A context from newClientContext lets every
 * handshake finish; load() then sets up the connection through createSsl and handshake, and
 * decides acceptance itself. With verify on, it checks OpenSSL's stored verification result and
 * the host name; with verify off, it checks only a pinned signature. PeerCertificate wraps each
 * peer certificate lookup so the reference is released on every return path. The remaining getters
 * read the live connection, so they need a successful load() that has not since been undone by
 * unload().
 */
#include "libvanecat/lib/bio/ssl_client_socket.h"

#include "libvanecat/lib/io/socket.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace cat {
namespace {

// No RC4, no export or NULL ciphers: what is left of the old default list.
const char kDefaultCipherList[] =
    "AES128-GCM-SHA256:AES128-SHA256:AES128-SHA:AES256-GCM-SHA384:AES256-SHA256:AES256-SHA:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES128-SHA:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES256-SHA";

// maxVersion 0 leaves the highest version OpenSSL supports.
SSL_CTX *newClientContext(const char *cipherList, int maxVersion) {
    // TLS_client_method negotiates the version; the calls below bound it to at least TLS 1.2 and
    // at most maxVersion.
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        return nullptr;
    }
    SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv3);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, maxVersion);
    SSL_CTX_set_cipher_list(ctx, cipherList);
    // The handshake completes whatever the certificate; load() judges it.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return ctx;
}

// The host name without the brackets of an IPv6 literal; true when it is an
// IP address literal.
bool ipLiteral(const std::string &host, std::string &address) {
    // "[::1]" becomes "::1"; other names are copied unchanged, so `address` is always set, even
    // when false is returned.
    address = host;
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
        address = address.substr(1, address.size() - 2);
    }
    // 16 bytes hold an IPv6 address, the larger of the two forms; the parsed bytes themselves are
    // not used.
    unsigned char buffer[16];
    return inet_pton(AF_INET, address.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, address.c_str(), buffer) == 1;
}

// Holds the reference that SSL_get1_peer_certificate adds and drops it on destruction; copying is
// disabled so the reference is freed once. A null SSL or a peer without a certificate leaves get()
// null.
class PeerCertificate {
public:
    explicit PeerCertificate(SSL *ssl)
        : m_cert(ssl != nullptr ? SSL_get1_peer_certificate(ssl) : nullptr) {}
    ~PeerCertificate() { X509_free(m_cert); }
    PeerCertificate(const PeerCertificate &) = delete;
    PeerCertificate &operator=(const PeerCertificate &) = delete;
    X509 *get() const { return m_cert; }

private:
    X509 *m_cert;
};

} // namespace

// The cipher list names TLS 1.2 suites, so the link speaks TLS 1.2 only, also
// to a server that offers 1.3.
SslClientSocket::SslClientSocket(const std::string &cipherList) {
    m_ctx = newClientContext(cipherList.c_str(), TLS1_2_VERSION);
    logError();
}

SslClientSocket::SslClientSocket() {
    // 0 as maxVersion leaves the upper bound at the highest version OpenSSL supports. logError
    // empties the error queue that a failed setup may have filled.
    m_ctx = newClientContext(kDefaultCipherList, 0);
    logError();
}

void SslClientSocket::setVerifyCa(const std::string &file) {
    if (m_ctx != nullptr) {
        // Adds the CA file to the context's store, which the chain verification behind
        // m_lastResult uses.
        SSL_CTX_load_verify_locations(m_ctx, file.c_str(), nullptr);
    }
    logError();
}

void SslClientSocket::setVerifyCallback(VerifyCallback callback) {
    if (m_ctx != nullptr) {
        // The mode stays SSL_VERIFY_NONE, so a failing callback still does not stop the handshake;
        // the outcome is only recorded for load() to read.
        SSL_CTX_set_verify(m_ctx, SSL_VERIFY_NONE, callback);
    }
}

int64_t SslClientSocket::getLastResult(std::string &text) const {
    // The text comes from the stored code, as set by load() or verifyResult().
    text = X509_verify_cert_error_string(static_cast<long>(m_lastResult));
    return m_lastResult;
}

// Uses the first common-name entry of the subject, converted to UTF-8. Returns -1 and leaves
// `name` unchanged when there is no certificate, subject, CN entry or conversion.
int SslClientSocket::getSubjectNameByCert(std::string &name, X509 *certificate) {
    if (certificate == nullptr) {
        return -1;
    }
    X509_NAME *subject = X509_get_subject_name(certificate);
    if (subject == nullptr) {
        return -1;
    }
    int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0) {
        return -1;
    }
    X509_NAME_ENTRY *entry = X509_NAME_get_entry(subject, index);
    ASN1_STRING *data = entry != nullptr ? X509_NAME_ENTRY_get_data(entry) : nullptr;
    unsigned char *utf8 = nullptr;
    int length = data != nullptr ? ASN1_STRING_to_UTF8(&utf8, data) : -1;
    if (length < 0) {
        return -1;
    }
    name.assign(reinterpret_cast<char *>(utf8), static_cast<size_t>(length));
    OPENSSL_free(utf8);
    return 0;
}

// Installed before the handshake so that OpenSSL's own verification also checks the name and
// reports a mismatch in the stored result. An IP literal is matched against IP address entries,
// and any other name as a DNS name.
void SslClientSocket::applyHostnameCheck() {
    if (m_hostname.empty()) {
        return;
    }
    X509_VERIFY_PARAM *param = SSL_get0_param(m_ssl);
    std::string address;
    if (ipLiteral(m_hostname, address)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, address.c_str());
    } else {
        // Rejects wildcards that share a label with other characters, such as "w*.example.com".
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, m_hostname.c_str(), 0);
    }
}

// Each failure path calls unload(), so no connection is left behind after -1. The device must be a
// Socket.
int SslClientSocket::load(IOBase &device) {
    auto *socket = dynamic_cast<Socket *>(&device);
    if (socket == nullptr) {
        setError(ERROR_NOT_SOCKET);
        unload();
        return -1;
    }
    unload();
    if (createSsl(*socket) != 0) {
        if (error() == 0) {
            setError(ERROR_SYSTEM);
        }
        unload();
        return -1;
    }
    SSL_set_connect_state(m_ssl);
    if (m_verify) {
        // Must come before handshake(), which runs the verification that uses these parameters.
        applyHostnameCheck();
    }
    if (handshake() != 0) {
        unload();
        return -1;
    }
    // A certificate is required even with verify off.
    PeerCertificate certificate(m_ssl);
    if (certificate.get() == nullptr) {
        unload();
        return -1;
    }
    // Recorded before the verdict, and unload() does not clear it, so getSubjectName() still
    // reports a certificate that was then rejected.
    getSubjectNameByCert(m_subjectName, certificate.get());
    int verdict = 0;
    if (m_verify) {
        m_lastResult = SSL_get_verify_result(m_ssl);
        // Name mismatches found by the parameters from applyHostnameCheck are reported as host
        // name errors rather than chain errors.
        if (m_lastResult == X509_V_ERR_HOSTNAME_MISMATCH ||
            m_lastResult == X509_V_ERR_IP_ADDRESS_MISMATCH) {
            verdict = ERROR_VERIFY_HOSTNAME;
        } else if (m_lastResult != X509_V_OK) {
            verdict = ERROR_VERIFY_CHAIN;
        } else if (verifyHostname() < 0) {
            verdict = ERROR_VERIFY_HOSTNAME;
        }
    } else if (verifySignature() < 0) {
        verdict = ERROR_VERIFY_SIGNATURE;
    }
    if (verdict != 0) {
        setError(verdict);
        unload();
        return -1;
    }
    return 0;
}

int SslClientSocket::verifyResult() {
    // Without a connection, the stored result becomes X509_V_ERR_UNSPECIFIED, so the result is -1.
    m_lastResult = m_ssl != nullptr ? SSL_get_verify_result(m_ssl) : X509_V_ERR_UNSPECIFIED;
    return m_lastResult == X509_V_OK ? 0 : -1;
}

int SslClientSocket::verifyHostname() {
    if (m_hostname.empty()) {
        return -1;
    }
    PeerCertificate certificate(m_ssl);
    if (certificate.get() == nullptr) {
        return -1;
    }
    std::string address;
    if (ipLiteral(m_hostname, address)) {
        // X509_check_ip_asc and X509_check_host return 1 only on a match; 0 and negative error
        // results both map to -1.
        return X509_check_ip_asc(certificate.get(), address.c_str(), 0) == 1 ? 0 : -1;
    }
    return X509_check_host(certificate.get(), m_hostname.c_str(), m_hostname.size(),
                           X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1
               ? 0
               : -1;
}

int SslClientSocket::getPeerSSLSignature(std::string &text) const {
    PeerCertificate certificate(m_ssl);
    if (certificate.get() == nullptr) {
        return 0;
    }
    const ASN1_BIT_STRING *signature = nullptr;
    const X509_ALGOR *algorithm = nullptr;
    X509_get0_signature(&signature, &algorithm, certificate.get());
    BIO *memory = BIO_new(BIO_s_mem());
    if (memory == nullptr || signature == nullptr) {
        BIO_free(memory);
        return 0;
    }
    // The dump writes colon-separated hex pairs and breaks long signatures over several lines.
    // Dropping the line breaks below gives one string that can be compared with m_signature.
    X509_signature_dump(memory, signature, 0);
    char *data = nullptr;
    long length = BIO_get_mem_data(memory, &data);
    std::string dump;
    for (long i = 0; i < length; ++i) {
        if (data[i] != '\n' && data[i] != '\r') {
            dump.push_back(data[i]);
        }
    }
    BIO_free(memory);
    text = dump;
    return 0;
}

// When the peer has no certificate, `actual` stays empty, so any non-empty pin fails.
int SslClientSocket::verifySignature() {
    if (m_signature.empty()) {
        return 0;
    }
    std::string actual;
    getPeerSSLSignature(actual);
    return actual == m_signature ? 0 : -1;
}

std::string SslClientSocket::getPeerSSLCertificateHash() const {
    PeerCertificate certificate(m_ssl);
    if (certificate.get() == nullptr) {
        return "";
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate.get(), EVP_sha256(), digest, &length) != 1) {
        return "";
    }
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // Each digest byte becomes two digits, high nibble first: 0x3a gives "3a". The 32 bytes of
        // SHA-256 give 64 characters.
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 0xf]);
    }
    return text;
}

int SslClientSocket::getPeerCertificateChain(std::vector<std::string> &chain) const {
    chain.clear();
    // The stack is borrowed from the SSL object and is not freed here.
    STACK_OF(X509) *peers = m_ssl != nullptr ? SSL_get_peer_cert_chain(m_ssl) : nullptr;
    if (peers == nullptr) {
        return -1;
    }
    for (int i = 0; i < sk_X509_num(peers); ++i) {
        BIO *memory = BIO_new(BIO_s_mem());
        // Failing on any one certificate clears what was already gathered, so the caller gets all
        // of the chain or none of it.
        if (memory == nullptr || PEM_write_bio_X509(memory, sk_X509_value(peers, i)) != 1) {
            BIO_free(memory);
            chain.clear();
            return -1;
        }
        char *data = nullptr;
        long length = BIO_get_mem_data(memory, &data);
        chain.emplace_back(data, static_cast<size_t>(length));
        BIO_free(memory);
    }
    return 0;
}

} // namespace cat
