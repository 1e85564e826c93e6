#pragma once

// A one-connection TLS server on a loopback port for the TLS tests: it accepts
// one connection, optionally runs a plain exchange first, completes the server
// handshake with the given certificate and runs a session on the stream.
// Header-only so that other libraries' tests can use it.

#include "libvanecat/lib/bio/ssl_server_socket.h"
#include "libvanecat/lib/io/socket.h"
#include "testing/support/loopback.h"

#include <functional>
#include <poll.h>
#include <string>
#include <thread>

namespace cattest {

class TlsTestServer {
public:
    using Plain = std::function<void(int fd)>;
    using Session = std::function<void(cat::SslServerSocket &)>;

    TlsTestServer(const std::string &certFile, const std::string &keyFile, Session session = {},
                  Plain plain = {})
        : m_thread([this, certFile, keyFile, session, plain] {
              struct pollfd pfd = {m_listener.fd(), POLLIN, 0};
              if (::poll(&pfd, 1, 20000) != 1) {
                  return;
              }
              int fd = m_listener.accept();
              if (fd < 0) {
                  return;
              }
              if (plain) {
                  plain(fd);
              }
              cat::SslServerSocket server;
              server.setPrivateKey(keyFile);
              server.setCertificate(certFile);
              server.setTimeout(10);
              cat::Socket socket(fd);
              loadResult = server.load(socket);
              if (loadResult == 0 && session) {
                  session(server);
              }
              server.unload();
              ::close(fd);
          }) {}
    ~TlsTestServer() { join(); }
    TlsTestServer(const TlsTestServer &) = delete;
    TlsTestServer &operator=(const TlsTestServer &) = delete;

    int port() const { return m_listener.port(); }
    void join() {
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    int loadResult = 1; // the server's handshake result; read after join()

private:
    vanetest::Listener m_listener;
    std::thread m_thread;
};

} // namespace cattest
