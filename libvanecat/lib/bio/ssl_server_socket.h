#pragma once

#include "libvanecat/lib/bio/ssl_socket.h"

#include <string>

namespace cat {

// The server side of a TLS stream (TLS 1.2 or later, ECDHE on P-256).
class SslServerSocket : public SslSocket {
public:
    SslServerSocket();

    int load(IOBase &device) override;
    // PEM files; OpenSSL's result (1 on success).
    int setCertificate(const std::string &file);
    int setPrivateKey(const std::string &file);
    // 0, or -1 when OpenSSL rejects the list.
    int setCipherList(const std::string &list);
};

} // namespace cat
