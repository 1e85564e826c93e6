/*
 * Integration tests that run the TLS client socket against a one-connection loopback TLS server,
 * using certificates built for each test in a temporary directory. Client wraps a freshly
 * connected descriptor in a plain Socket and an SslClientSocket. Each test sets up verification,
 * calls load to run the handshake, and then checks the returned code, error(), the peer
 * certificate data or a data exchange. A table pairs certificate names, trust setup, host and pin
 * with the expected load result and error code. Other tests measure record framing through TCP
 * byte counters, check handshake failures including an abort through a controller flag, and hand a
 * plain buffered stream over to TLS.
 */
#include "libvanecat/lib/bio/buffered_io.h"
#include "libvanecat/lib/bio/buffered_io_controller.h"
#include "libvanecat/lib/bio/ssl_client_socket.h"
#include "libvanecat/lib/bio/tests/test_pki.h"
#include "libvanecat/lib/bio/tests/tls_test_server.h"
#include "libvanecat/lib/io/file.h"
#include "libvanecat/lib/io/socket.h"
#include "testing/support/byte_pattern.h"

#include "testing/support/temp_dir.h"
#include "testing/support/wire_bytes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <openssl/ssl.h>
#include <regex>
#include <sys/socket.h>

namespace {

using cattest::CertSpec;
using cattest::TestPki;
using cattest::TlsTestServer;

// Passed to every SslClientSocket in these tests: only ECDHE key exchange with AES-GCM suites.
const char kCipherList[] =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES128-GCM-SHA256";

// Passes every size through unchanged and reports an abort once flag is nonzero. The flag is
// atomic because a peer thread sets it while the client's handshake polls abort().
class SslFlagController : public cat::BufferedIOController {
public:
    bool abort() const override { return flag.load() != 0; }
    unsigned long controlWriteSize(unsigned long size) override { return size; }
    unsigned long controlReadSize(unsigned long size) override { return size; }
    void handleAfterWrite(unsigned long) override {}
    void handleAfterRead(unsigned long) override {}
    std::atomic<int> flag{0};
};

// A client over a fresh plain connection to the server's port.
struct Client {
    // fd is declared before socket, so the socket is built on the already connected descriptor.
    explicit Client(int port) : fd(vanetest::connectTo(port)), socket(fd), tls(kCipherList) {
        tls.setTimeout(10);
    }
    // TLS is unloaded before the descriptor closes, so its teardown still runs on a valid
    // descriptor.
    ~Client() {
        tls.unload();
        ::close(fd);
    }
    int fd;
    cat::Socket socket;
    cat::SslClientSocket tls;
};

// Collects everything the shell command writes to stdout until fread returns 0; an empty string
// when popen fails.
std::string runCommand(const std::string &command) {
    std::string out;
    FILE *pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        out.append(buffer, n);
    }
    ::pclose(pipe);
    return out;
}

// Which string a case passes to setVerifySignature: empty, the certificate's own signature, or one
// that cannot match.
enum class Pin { None, Right, Wrong };

// One verification scenario: the server certificate spec and whether it is self-signed, the trust
// and host settings, the pin, and the expected load() and error() values.
struct VerifyCase {
    const char *name;
    CertSpec server;
    bool selfSigned;
    bool trustOtherCa; // the bundle holds an unrelated CA
    bool verify;
    const char *host;
    Pin pin;
    int result;
    int error;
};

const VerifyCase kVerifyCases[] = {
    {"dns name", {"srv", {"localhost"}, {}}, false, false, true, "localhost", Pin::None, 0, 0},
    {"ip address", {"srv", {}, {"127.0.0.1"}}, false, false, true, "127.0.0.1", Pin::None, 0, 0},
    {"ipv6 literal", {"srv", {}, {"::1"}}, false, false, true, "[::1]", Pin::None, 0, 0},
    {"common name only", {"a.b.c", {}, {}}, false, false, true, "a.b.c", Pin::None, 0, 0},
    {"wildcard", {"srv", {"*.b.c"}, {}}, false, false, true, "a.b.c", Pin::None, 0, 0},
    {"wildcard two labels deep",
     {"srv", {"*.b.c"}, {}},
     false,
     false,
     true,
     "x.a.b.c",
     Pin::None,
     -1,
     -103},
    {"other host",
     {"srv", {"localhost"}, {}},
     false,
     false,
     true,
     "other.example",
     Pin::None,
     -1,
     -103},
    {"ip not in certificate",
     {"srv", {"localhost"}, {"127.0.0.1"}},
     false,
     false,
     true,
     "127.0.0.2",
     Pin::None,
     -1,
     -103},
    {"dns name is not an ip",
     {"127.0.0.1", {"127.0.0.1"}, {}},
     false,
     false,
     true,
     "127.0.0.1",
     Pin::None,
     -1,
     -103},
    {"empty host never passes",
     {"srv", {"localhost"}, {}},
     false,
     false,
     true,
     "",
     Pin::None,
     -1,
     -103},
    {"untrusted chain",
     {"srv", {"localhost"}, {}},
     false,
     true,
     true,
     "localhost",
     Pin::None,
     -1,
     -101},
    {"self-signed with verify",
     {"srv", {"localhost"}, {}},
     true,
     false,
     true,
     "localhost",
     Pin::None,
     -1,
     -101},
    {"pin ignored with verify",
     {"srv", {"localhost"}, {}},
     false,
     false,
     true,
     "localhost",
     Pin::Wrong,
     0,
     0},
    {"no verify, no pin", {"srv", {}, {}}, true, false, false, "", Pin::None, 0, 0},
    {"no verify, right pin", {"srv", {}, {}}, true, false, false, "", Pin::Right, 0, 0},
    {"no verify, wrong pin", {"srv", {}, {}}, true, false, false, "", Pin::Wrong, -1, -102},
    {"chain and names ignored without verify",
     {"srv", {"elsewhere"}, {}},
     false,
     true,
     false,
     "localhost",
     Pin::None,
     0,
     0},
};

// Each case gets its own PKI named case0, case1, … so files never collide, and "other" serves as
// the unrelated CA for trustOtherCa.
TEST(SslClientSocketTest, CertificateChecksGiveTheirCodes) {
    vanetest::TempDir dir;
    TestPki other(dir.path(), "other", {"other", {"localhost"}, {}});
    int index = 0;
    for (const auto &c : kVerifyCases) {
        SCOPED_TRACE(c.name);
        TestPki pki(dir.path(), "case" + std::to_string(index++), c.server, c.selfSigned);
        std::string pin;
        if (c.pin == Pin::Right) {
            // The pinned text is what the openssl tool prints as the signature.
            std::string text = runCommand("openssl x509 -noout -text -in " + pki.certFile);
            // rfind takes the last label, and +16 skips its 16 characters; stripping whitespace
            // joins the wrapped hex lines into one colon-separated string.
            std::string::size_type at = text.rfind("Signature Value:");
            ASSERT_NE(at, std::string::npos);
            for (char ch : text.substr(at + 16)) {
                if (!std::isspace(static_cast<unsigned char>(ch))) {
                    pin.push_back(ch);
                }
            }
        } else if (c.pin == Pin::Wrong) {
            // Too short to equal any real certificate signature.
            pin = "00:11:22";
        }

        TlsTestServer server(pki.certFile, pki.keyFile);
        Client client(server.port());
        // Every setting is made before load(), which runs the handshake and checks with them.
        client.tls.setVerify(c.verify);
        client.tls.setVerifyCa(c.trustOtherCa ? other.caFile : pki.caFile);
        client.tls.setVerifyHostname(c.host);
        client.tls.setVerifySignature(pin);
        EXPECT_EQ(client.tls.load(client.socket), c.result);
        EXPECT_EQ(client.tls.error(), c.error);
        if (c.result == 0) {
            std::string signature;
            client.tls.getPeerSSLSignature(signature);
            // Lowercase hex byte pairs joined by colons, the same form the Right pin is built in.
            EXPECT_TRUE(std::regex_match(signature, std::regex("([0-9a-f]{2}:)+[0-9a-f]{2}")))
                << signature;
            if (c.pin == Pin::Right) {
                EXPECT_EQ(signature, pin);
            }
            // The subject name reported is the commonName from the case's spec.
            EXPECT_EQ(client.tls.getSubjectName(), c.server.commonName);
        } else {
            EXPECT_EQ(client.tls.getSsl(), nullptr); // a failed load drops the connection
        }
        // Without verification the last verification result stays 0, even for self-signed or
        // untrusted chains.
        if (!c.verify) {
            EXPECT_EQ(client.tls.getLastResult(), 0);
        }
    }
}

// setVerify is never called, yet load fails: this test relies on verification being on by default,
// and the result text must be OpenSSL's own string for the code.
TEST(SslClientSocketTest, VerificationResultTextIsOpenSslsOwn) {
    vanetest::TempDir dir;
    TestPki pki(dir.path(), "s", {"srv", {"localhost"}, {}}, true);
    TlsTestServer server(pki.certFile, pki.keyFile);
    Client client(server.port());
    client.tls.setVerifyCa(pki.caFile);
    client.tls.setVerifyHostname("localhost");
    EXPECT_EQ(client.tls.load(client.socket), -1);
    std::string text;
    EXPECT_EQ(client.tls.getLastResult(text), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
    EXPECT_EQ(text, "self-signed certificate");
}

// The server answers "ping" with two flushed writes and then sends a close alert. So the 10-byte
// read gets only the 5 bytes left, and afterwards neither direction is usable but error() stays 0.
TEST(SslSocketTest, DataFlowsBothWaysAndACleanCloseEndsTheStream) {
    vanetest::TempDir dir;
    TestPki pki(dir.path(), "s", {"srv", {"localhost"}, {}});
    TlsTestServer server(pki.certFile, pki.keyFile, [](cat::SslServerSocket &tls) {
        char buffer[4];
        if (tls.read(buffer, 4) != 4 || std::string(buffer, 4) != "ping") {
            return;
        }
        tls.write("pong", 4);
        tls.flush();
        tls.write("12345", 5);
        tls.flush();
        SSL_shutdown(tls.getSsl());
        tls.flush();
    });
    Client client(server.port());
    client.tls.setVerifyCa(pki.caFile);
    client.tls.setVerifyHostname("localhost");
    ASSERT_EQ(client.tls.load(client.socket), 0);
    EXPECT_EQ(client.tls.write("ping", 4), 4U);
    EXPECT_EQ(client.tls.flush(), 0);
    char buffer[10];
    ASSERT_EQ(client.tls.read(buffer, 4), 4U);
    EXPECT_EQ(std::string(buffer, 4), "pong");
    EXPECT_EQ(client.tls.read(buffer, 10), 5U);
    EXPECT_EQ(std::string(buffer, 5), "12345");
    EXPECT_EQ(client.tls.error(), 0);
    EXPECT_FALSE(client.tls.isGoodToRead());
    EXPECT_FALSE(client.tls.isGoodToWrite());
    // The hash is expected as 64 characters.
    EXPECT_EQ(client.tls.getPeerSSLCertificateHash().size(), 64U);
    std::vector<std::string> chain;
    EXPECT_EQ(client.tls.getPeerCertificateChain(chain), 0);
    ASSERT_EQ(chain.size(), 1U);
    // The single chain entry is compared to the certificate file's full contents.
    EXPECT_EQ(chain[0], vanetest::readFile(pki.certFile));
}

// The TCP byte count received on the stream's underlying socket; 0 when the device is not a
// Socket.
unsigned long long wireBytesIn(const cat::BufferedIOBase &stream) {
    auto *socket = dynamic_cast<cat::Socket *>(stream.device());
    return socket != nullptr ? vanetest::tcpBytesReceived(socket->fd()) : 0;
}

// The server records how many wire bytes each phase costs, from its go-ahead until the whole phase
// has arrived. The 1-byte phase gives the per-record overhead. The 1400 bytes buffered from 200
// writes must cost 1400 + overhead, and the large body must be cut into full 16384-byte records.
TEST(SslSocketTest, WritesGoOutAsWholeRecords) {
    vanetest::TempDir dir;
    TestPki pki(dir.path(), "s", {"srv", {"localhost"}, {}});
    const std::string large = vanetest::pattern(100 * 1024 + 7, 3);
    // What each phase's bytes cost on the wire, measured by the server from its
    // go-ahead until the whole phase has arrived.
    const std::vector<size_t> phases = {1, 1400, large.size()};
    std::vector<unsigned long long> wire;
    std::string bigReceived;
    TlsTestServer server(pki.certFile, pki.keyFile, [&](cat::SslServerSocket &tls) {
        for (size_t size : phases) {
            // Taken before the go-ahead, so only the client's bytes for this phase are counted.
            unsigned long long before = wireBytesIn(tls);
            tls.write("k", 1);
            tls.flush();
            std::string got(size, '\0');
            if (tls.read(&got[0], size) != size) {
                return;
            }
            wire.push_back(wireBytesIn(tls) - before);
            if (size == large.size()) {
                bigReceived = got;
            }
        }
        // A peer that goes without a close alert, in the middle of a record's worth.
        tls.write("end", 3);
        tls.flush();
    });
    Client client(server.port());
    client.tls.setVerifyCa(pki.caFile);
    client.tls.setVerifyHostname("localhost");
    ASSERT_EQ(client.tls.load(client.socket), 0);
    char go;
    // One byte: the cost of one record.
    ASSERT_EQ(client.tls.read(&go, 1), 1U);
    ASSERT_EQ(client.tls.write("x", 1), 1U);
    ASSERT_EQ(client.tls.flush(), 0);
    // A message made of 200 small writes, as the codec writes one.
    ASSERT_EQ(client.tls.read(&go, 1), 1U);
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(client.tls.write("1234567", 7), 7U);
    }
    EXPECT_EQ(client.tls.writeBuffered(), 1400U);
    ASSERT_EQ(client.tls.flush(), 0);
    // A large body in uneven pieces, records filled across their edges.
    ASSERT_EQ(client.tls.read(&go, 1), 1U);
    // 5000 + 60000 + 37407 = 102407, the whole body, cut at sizes that do not match record edges.
    const size_t pieces[] = {5000, 60000, large.size() - 65000};
    size_t at = 0;
    for (size_t piece : pieces) {
        ASSERT_EQ(client.tls.write(large.data() + at, piece), piece);
        at += piece;
    }
    ASSERT_EQ(client.tls.flush(), 0);

    char tail[10];
    EXPECT_EQ(client.tls.read(tail, sizeof(tail)), 3U);
    EXPECT_EQ(std::string(tail, 3), "end");
    EXPECT_FALSE(client.tls.isGoodToRead());
    // wire and bigReceived are written by the server thread; join orders those writes before the
    // checks below.
    server.join();

    ASSERT_EQ(wire.size(), 3U);
    // The one-byte phase cost 1 byte of data plus one record's overhead.
    const unsigned long long overhead = wire[0] - 1;
    EXPECT_GT(overhead, 0U);
    EXPECT_EQ(wire[1], 1400 + overhead) << "one record for the whole message";
    // 102407 bytes: (102407 + 16383) / 16384 = 7 records, six full ones plus 4103 bytes.
    const unsigned long long records = (large.size() + 16383) / 16384;
    EXPECT_EQ(wire[2], large.size() + records * overhead) << "only full records but the last";
    EXPECT_TRUE(bigReceived == large) << "the large body arrived byte for byte";
}

// Three handshake failures and the error() code each gives: a peer that closes (-1), an abort
// during the handshake (-2), and a device that is not a socket (-100).
TEST(SslSocketTest, HandshakeFailuresAndAbort) {
    vanetest::TempDir dir;
    TestPki pki(dir.path(), "s", {"srv", {"localhost"}, {}});

    // A peer that closes instead of answering.
    {
        vanetest::Listener listener;
        // Accepting and closing at once means the client's hello never gets an answer.
        std::thread peer([&] { ::close(listener.accept()); });
        Client client(listener.port());
        EXPECT_EQ(client.tls.load(client.socket), -1);
        EXPECT_EQ(client.tls.error(), -1);
        peer.join();
    }
    // A peer that never answers: the abort set once the hello arrived ends it.
    {
        vanetest::Listener listener;
        SslFlagController controller;
        std::thread peer([&] {
            int fd = listener.accept();
            char c;
            ::recv(fd, &c, 1, MSG_PEEK);
            controller.flag = 1;
            char buffer[4096];
            // Keeps draining without answering until the client shuts the connection down.
            while (::recv(fd, buffer, sizeof(buffer), 0) > 0) {
            }
            ::close(fd);
        });
        Client client(listener.port());
        client.tls.setTimeout(0);
        client.tls.setController(&controller);
        EXPECT_EQ(client.tls.load(client.socket), -1);
        EXPECT_EQ(client.tls.error(), -2);
        ::shutdown(client.fd, SHUT_RDWR);
        peer.join();
    }
    // Not a socket.
    {
        cat::SslClientSocket tls(kCipherList);
        // Descriptor 0 as a File, which load() rejects with -100.
        cat::File file(0);
        EXPECT_EQ(tls.load(file), -1);
        EXPECT_EQ(tls.error(), -100);
    }
}

// The plain callback receives "hello" and answers "ready" before the server starts its handshake.
// The client does the same exchange through a BufferedIO, then hands it over to TLS. handoverTo
// must run the handshake, carry over the timeout and controller, leave the plain stream without a
// device, and give a working encrypted echo.
TEST(SslSocketTest, HandoverFromThePlainStreamUpgradesInPlace) {
    vanetest::TempDir dir;
    TestPki pki(dir.path(), "s", {"srv", {"localhost"}, {}});
    TlsTestServer server(
        pki.certFile, pki.keyFile,
        [](cat::SslServerSocket &tls) {
            char buffer[5];
            if (tls.read(buffer, 5) == 5) {
                tls.write(buffer, 5);
                tls.flush();
            }
        },
        [](int fd) {
            char hello[5];
            // Consumes the client's 5-byte greeting so the TLS handshake starts on an empty
            // stream.
            vanetest::recvAll(fd, 5);
            ::send(fd, "ready", 5, 0);
            (void)hello;
        });
    int fd = vanetest::connectTo(server.port());
    cat::Socket socket(fd);
    cat::BufferedIO plain;
    plain.load(socket);
    SslFlagController controller;
    plain.setController(&controller);
    plain.setTimeout(9);
    plain.write("hello", 5);
    ASSERT_EQ(plain.flush(), 0);
    char buffer[5];
    ASSERT_EQ(plain.read(buffer, 5), 5U);

    cat::SslClientSocket tls(kCipherList);
    tls.setVerifyCa(pki.caFile);
    tls.setVerifyHostname("localhost");
    // The handshake result; 0 on success.
    ASSERT_EQ(plain.handoverTo(tls), 0);
    EXPECT_EQ(tls.timeout(), 9U);
    EXPECT_EQ(tls.controller(), &controller);
    EXPECT_EQ(plain.device(), nullptr);
    EXPECT_EQ(tls.write("again", 5), 5U);
    EXPECT_EQ(tls.flush(), 0);
    ASSERT_EQ(tls.read(buffer, 5), 5U);
    EXPECT_EQ(std::string(buffer, 5), "again");
    tls.unload();
    server.join();
    // Read only after join, since the server thread sets it.
    EXPECT_EQ(server.loadResult, 0);
    ::close(fd);
}

} // namespace
