/*
 * Implements the TLS server side on top of SslSocket. The constructor fixes the protocol floor and
 * key-exchange group; the certificate, key and cipher list must then be set on the context before
 * load() accepts a connection over a Socket.
 */
#include "libvanecat/lib/bio/ssl_server_socket.h"

#include "libvanecat/lib/io/socket.h"

#include <openssl/ssl.h>

namespace cat {

SslServerSocket::SslServerSocket() {
    m_ctx = SSL_CTX_new(TLS_server_method());
    if (m_ctx != nullptr) {
        SSL_CTX_set_options(m_ctx, SSL_OP_NO_SSLv3);
        SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION);
        // Limits key exchange groups to P-256.
        SSL_CTX_set1_groups_list(m_ctx, "P-256");
    }
    logError();
}

int SslServerSocket::setCertificate(const std::string &file) {
    // Returns 0 when there is no context.
    int result = m_ctx != nullptr ? SSL_CTX_use_certificate_chain_file(m_ctx, file.c_str()) : 0;
    logError();
    return result;
}

int SslServerSocket::setPrivateKey(const std::string &file) {
    int result =
        m_ctx != nullptr ? SSL_CTX_use_PrivateKey_file(m_ctx, file.c_str(), SSL_FILETYPE_PEM) : 0;
    logError();
    return result;
}

int SslServerSocket::setCipherList(const std::string &list) {
    int result = m_ctx != nullptr ? SSL_CTX_set_cipher_list(m_ctx, list.c_str()) : 0;
    logError();
    // Unlike the two setters above, this one maps OpenSSL's 1 to 0 and anything else to -1.
    return result == 1 ? 0 : -1;
}

int SslServerSocket::load(IOBase &device) {
    // Releasing first means any earlier connection is gone even when the device is rejected.
    unload();
    auto *socket = dynamic_cast<Socket *>(&device);
    if (socket == nullptr) {
        setError(ERROR_NOT_SOCKET);
        return -1;
    }
    if (createSsl(*socket) != 0) {
        unload();
        return -1;
    }
    SSL_set_accept_state(m_ssl);
    if (handshake() != 0) {
        unload();
        return -1;
    }
    return 0;
}

} // namespace cat
