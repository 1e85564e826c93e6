// One TLS stream read by one thread while another writes, at both ends, as
// the upload link takes the server's answers while a stage sends: OpenSSL is
// never entered from both at once (OpenSSL's own code is not instrumented by
// ThreadSanitizer, so a watch on the stream's BIO tells) and every byte
// arrives in order both ways.
// Each end sends far more than the socket buffers hold before it reads what
// the other sent, so the transfer finishes only if reading and writing really
// run side by side.

#include "libvanecat/lib/bio/buffered_io_controller.h"
#include "libvanecat/lib/bio/ssl_client_socket.h"
#include "libvanecat/lib/bio/ssl_server_socket.h"
#include "libvanecat/lib/bio/tests/test_pki.h"
#include "libvanecat/lib/bio/tests/tls_test_server.h"
#include "libvanecat/lib/io/socket.h"
#include "testing/support/byte_pattern.h"
#include "testing/support/loopback.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

const char kDuplexCiphers[] = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";
constexpr size_t kDuplexBytes = 3u << 20;

// Counts what each direction moved; the two directions report from their
// own threads.
class DuplexCountingController : public cat::BufferedIOController {
public:
    bool abort() const override { return false; }
    unsigned long controlWriteSize(unsigned long size) override { return size; }
    unsigned long controlReadSize(unsigned long size) override { return size; }
    void handleAfterWrite(unsigned long size) override { written += size; }
    void handleAfterRead(unsigned long size) override { read += size; }
    std::atomic<unsigned long long> written{0};
    std::atomic<unsigned long long> read{0};
};

// Watches the one BIO through which OpenSSL reads and writes the stream
// (both directions share it): counts its calls and those begun while another
// thread was inside one, which only calls into OpenSSL from both threads at
// once can make. OpenSSL itself is not instrumented for ThreadSanitizer, so
// this is how a missing lock around it shows.
class DuplexBioWatch {
public:
    void attach(SSL *ssl) {
        BIO *bio = SSL_get_rbio(ssl);
        BIO_set_callback_arg(bio, reinterpret_cast<char *>(this));
        BIO_set_callback_ex(bio, &DuplexBioWatch::onCall);
    }
    std::atomic<long> calls{0};
    std::atomic<long> overlaps{0};

private:
    static long onCall(BIO *bio, int oper, const char *, size_t, int, long, int ret, size_t *) {
        auto *watch = reinterpret_cast<DuplexBioWatch *>(BIO_get_callback_arg(bio));
        const int op = oper & ~BIO_CB_RETURN;
        if (watch == nullptr || (op != BIO_CB_READ && op != BIO_CB_WRITE && op != BIO_CB_CTRL)) {
            return ret;
        }
        if ((oper & BIO_CB_RETURN) != 0) {
            --watch->m_inside;
        } else {
            ++watch->calls;
            if (++watch->m_inside > 1) {
                ++watch->overlaps;
            }
            // Each call is held a moment, long beside the copy it makes, so
            // that another thread entering OpenSSL meanwhile shows.
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return ret;
    }
    std::atomic<int> m_inside{0};
};

// The next of a small generator's values, for uneven piece sizes.
unsigned duplexNext(unsigned &state) {
    state = state * 1103515245u + 12345u;
    return state >> 8;
}

// Writes `data` in uneven pieces, from a few bytes to several records, and
// flushes now and then, as messages of many sizes go out.
bool duplexWrite(cat::SslSocket &tls, const std::string &data, unsigned seed) {
    size_t at = 0;
    while (at < data.size()) {
        const size_t piece = std::min<size_t>(data.size() - at, 1 + duplexNext(seed) % 50000);
        if (tls.write(data.data() + at, piece) != piece) {
            return false;
        }
        at += piece;
        if (duplexNext(seed) % 4 == 0 && tls.flush() != 0) {
            return false;
        }
    }
    return tls.flush() == 0;
}

// Reads `size` bytes in uneven pieces; fewer when the stream ends first.
std::string duplexRead(cat::SslSocket &tls, size_t size, unsigned seed) {
    std::string got(size, '\0');
    size_t at = 0;
    while (at < size) {
        const size_t piece = std::min<size_t>(size - at, 1 + duplexNext(seed) % 70000);
        const unsigned long n = tls.read(&got[at], piece);
        at += n;
        if (n != piece) {
            break;
        }
    }
    got.resize(at);
    return got;
}

TEST(SslDuplexTest, BothEndsReadWhileTheyWriteAndEveryByteArrivesInOrder) {
    vanetest::TempDir dir;
    cattest::TestPki pki(dir.path(), "duplex", {"srv", {"localhost"}, {}});
    const std::string toServer = vanetest::pattern(kDuplexBytes, 11);
    const std::string toClient = vanetest::pattern(kDuplexBytes + 4099, 12);

    std::string serverGot;
    bool serverWrote = false;
    DuplexCountingController serverCounts;
    DuplexBioWatch serverWatch;
    DuplexBioWatch clientWatch;
    cattest::TlsTestServer server(pki.certFile, pki.keyFile, [&](cat::SslServerSocket &tls) {
        tls.setController(&serverCounts);
        serverWatch.attach(tls.getSsl());
        std::thread writer([&] { serverWrote = duplexWrite(tls, toClient, 5); });
        serverGot = duplexRead(tls, toServer.size(), 6);
        writer.join();
    });

    const int fd = vanetest::connectTo(server.port());
    cat::Socket socket(fd);
    cat::SslClientSocket tls(kDuplexCiphers);
    tls.setTimeout(60);
    tls.setVerifyCa(pki.caFile);
    tls.setVerifyHostname("localhost");
    ASSERT_EQ(tls.load(socket), 0);
    DuplexCountingController clientCounts;
    tls.setController(&clientCounts);
    clientWatch.attach(tls.getSsl());
    bool clientWrote = false;
    std::thread writer([&] { clientWrote = duplexWrite(tls, toServer, 7); });
    const std::string clientGot = duplexRead(tls, toClient.size(), 8);
    writer.join();
    server.join();
    tls.unload();
    ::close(fd);

    EXPECT_GT(clientWatch.calls.load(), 0);
    EXPECT_GT(serverWatch.calls.load(), 0);
    EXPECT_EQ(clientWatch.overlaps.load(), 0) << "the client's threads were in OpenSSL at once";
    EXPECT_EQ(serverWatch.overlaps.load(), 0) << "the server's threads were in OpenSSL at once";
    EXPECT_TRUE(clientWrote);
    EXPECT_TRUE(serverWrote);
    ASSERT_EQ(clientGot.size(), toClient.size());
    ASSERT_EQ(serverGot.size(), toServer.size());
    EXPECT_TRUE(clientGot == toClient) << "the server's bytes arrived changed";
    EXPECT_TRUE(serverGot == toServer) << "the client's bytes arrived changed";
    EXPECT_EQ(clientCounts.read.load(), toClient.size());
    EXPECT_EQ(clientCounts.written.load(), toServer.size());
    EXPECT_EQ(serverCounts.read.load(), toServer.size());
    EXPECT_EQ(serverCounts.written.load(), toClient.size());
}

} // namespace
