/*
 * Tests Channel over real loopback TCP, Unix-domain sockets, files and TLS test servers, including
 * some runs inside child processes. Most tests build a ChannelPair, write on one end and read on
 * the other, then check the bytes, status codes, text written to stderr or kernel socket options.
 * File tests share ChannelFileTest's 200000-byte source and one destination descriptor. TLS tests
 * point the process-wide verify CA path at a fresh test PKI before each upgrade. Aborts come from
 * a helper thread that sets the int the channel was given through SetFlag, and each such test also
 * bounds how long it took.
 */
#include "lib/channel/channel.h"
#include "lib/channel/channel_status.h"
#include "lib/protocol/pstream.h"

#include "libvanecat/lib/bio/tests/test_pki.h"
#include "libvanecat/lib/bio/tests/tls_test_server.h"
#include "macsim/clock.h"
#include "testing/support/byte_pattern.h"
#include "testing/support/child_process.h"
#include "testing/support/loopback.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wire_bytes.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/un.h>
#include <thread>
#include <vector>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using vanetest::Listener;
using vanetest::pattern;

// A client channel connected by TCP and the server channel that adopted the
// accepted descriptor.
struct ChannelPair {
    // The client connects first so the listener has a connection to accept, and the server end
    // then adopts the accepted descriptor. The 10-second timeouts keep a broken test from blocking
    // forever; tests that need another timeout set it afterwards.
    ChannelPair() {
        Listener listener;
        EXPECT_EQ(client.Open("127.0.0.1", listener.port()), 0);
        EXPECT_EQ(server.Open(listener.accept(), true), 0);
        client.SetTimeout(10);
        server.SetTimeout(10);
    }
    Channel client;
    Channel server;
};

// Keeps each size passed to Report, in order, and also adds it to the base class's progress total,
// so tests can check both the chunking and GetProgress.
class CountingReporter : public Channel::ProgressReporter {
public:
    void Report(unsigned long long bytes) override {
        chunks.push_back(bytes);
        m_progress += bytes;
    }
    std::vector<unsigned long long> chunks;
};

// Returns the command's whole standard output; if popen fails the loop never runs and the result
// is empty.
std::string runCommand(const std::string &command) {
    std::string out;
    FILE *pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    size_t n;
    while (pipe != nullptr && (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        out.append(buffer, n);
    }
    if (pipe != nullptr) {
        ::pclose(pipe);
    }
    return out;
}

TEST(ChannelIoTest, IntegersAreBigEndianOnTheWire) {
    ChannelPair pair;
    // The first four bytes 00 00 01 02 read as the big-endian 32-bit value 0x102 = 258. Then come
    // the byte 0xab, the 16-bit 0x1234 and the 64-bit 0x0102030405060708, 15 bytes in all.
    const unsigned char in[] = {0x00, 0x00, 0x01, 0x02, 0xab, 0x12, 0x34, 0x01,
                                0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    ASSERT_EQ(pair.server.Write(reinterpret_cast<const char *>(in), sizeof(in)), 0);
    ASSERT_EQ(pair.server.FlushWrite(0), 0);
    unsigned int i32 = 0;
    unsigned char byte = 0;
    unsigned short i16 = 0;
    unsigned long long i64 = 0;
    EXPECT_EQ(pair.client.ReadInt32(&i32), 0);
    EXPECT_EQ(i32, 258U);
    EXPECT_EQ(pair.client.ReadByte(&byte), 0);
    EXPECT_EQ(byte, 0xab);
    EXPECT_EQ(pair.client.ReadInt16(&i16), 0);
    EXPECT_EQ(i16, 0x1234);
    EXPECT_EQ(pair.client.ReadInt64(&i64), 0);
    EXPECT_EQ(i64, 0x0102030405060708ULL);

    // These writes go the other way and must arrive as 2 + 4 + 8 + 1 = 15 bytes, most significant
    // byte first.
    EXPECT_EQ(pair.client.WriteInt16(0x1234), 0);
    EXPECT_EQ(pair.client.WriteInt32(0xa1b2c3d4U), 0);
    EXPECT_EQ(pair.client.WriteInt64(0x1122334455667788ULL), 0);
    EXPECT_EQ(pair.client.WriteByte(0x7f), 0);
    EXPECT_EQ(pair.client.FlushWrite(0), 0);
    EXPECT_EQ(pair.client.FlushWrite(1), -1);
    char out[15];
    ASSERT_EQ(pair.server.Read(out, sizeof(out)), 0);
    const unsigned char expected[] = {0x12, 0x34, 0xa1, 0xb2, 0xc3, 0xd4, 0x11, 0x22,
                                      0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x7f};
    EXPECT_EQ(std::memcmp(out, expected, sizeof(expected)), 0);

    // The peer goes away after 1 of 2 bytes: the read fails and leaves the output.
    pair.server.Write("\xff", 1);
    // Close(true) flushes the single byte before closing, so the client sees half of a 16-bit
    // value and then end of stream.
    pair.server.Close(true);
    EXPECT_EQ(pair.client.ReadInt16(&i16), ChannelStatus::IO_ERROR);
    EXPECT_EQ(i16, 0x1234);
    EXPECT_EQ(pair.client.ReadByte(&byte), ChannelStatus::IO_ERROR); // the stream stays failed
}

TEST(ChannelIoTest, CloseFlushesAndAdoptingTwiceIsRefused) {
    Listener listener;
    Channel client;
    ASSERT_EQ(client.Open("127.0.0.1", listener.port()), 0);
    int accepted = listener.accept();
    Channel server;
    ASSERT_EQ(server.Open(accepted, true), 0);
    CaptureStderr();
    // A second adoption is refused with INVALID_ARGUMENT and a log line, and the first adoption
    // stays open.
    EXPECT_EQ(server.Open(accepted, true), ChannelStatus::INVALID_ARGUMENT);
    EXPECT_NE(GetCapturedStderr().find("Open: Channel already opened."), std::string::npos);
    EXPECT_FALSE(server.IsClosed());

    std::string data = pattern(100, 1);
    ASSERT_EQ(client.Write(data.data(), data.size()), 0);
    // Close(true) flushes the 100 buffered bytes first, which is why the server can still read all
    // of them after the client has closed.
    client.Close(true);
    EXPECT_TRUE(client.IsClosed());
    std::string got(100, '\0');
    ASSERT_EQ(server.Read(&got[0], got.size()), 0);
    EXPECT_EQ(got, data);

    std::string address;
    int port = 0;
    EXPECT_EQ(server.GetPeerInfo(address, port), 0);
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_GT(port, 0);
}

TEST(ChannelIoTest, FailedFlushOnCloseLogsTheStatusMessage) {
    ChannelPair pair;
    // The peer resets the connection; the buffered bytes can no longer go out.
    int fd = -1;
    pair.server.GetSocket(fd);
    // Linger on with zero seconds makes close reset the connection instead of ending it normally.
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    pair.server.Close(false);
    char c;
    pair.client.Read(&c, 1); // notices the reset
    pair.client.Write("abc", 3);
    CaptureStderr();
    // The flush done by Close(true) fails on the reset connection, and its status text must show
    // up in the error log.
    pair.client.Close(true);
    EXPECT_NE(GetCapturedStderr().find("FlushWrite: Interrupted"), std::string::npos);
}

TEST(ChannelIoTest, TimeoutAndAbortEndABlockedRead) {
    {
        ChannelPair pair;
        // With a one-second timeout and no data sent, the read has to give up with IO_ERROR.
        pair.client.SetTimeout(1);
        char buffer[4];
        EXPECT_EQ(pair.client.Read(buffer, sizeof(buffer)), ChannelStatus::IO_ERROR);
    }
    {
        ChannelPair pair;
        pair.client.SetTimeout(0); // only the abort flag can end this read
        std::atomic<int> flag{0};
        // The channel keeps the pointer and reads the atomic's storage as a plain int; flag stays
        // in scope until after the read and the join.
        pair.client.SetFlag(reinterpret_cast<int *>(&flag));
        std::thread setter([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            flag = 1;
        });
        char buffer[4];
        EXPECT_EQ(pair.client.Read(buffer, sizeof(buffer)), ChannelStatus::IO_ERROR);
        setter.join();
    }
}

TEST(ChannelIoTest, AbortEndsAPendingConnect) {
    vanetest::SaturatedListener saturated;
    Channel channel;
    // With an hour-long timeout, only the abort flag can end the connect within the 30-second
    // bound checked below.
    channel.SetTimeout(3600);
    std::atomic<int> flag{0};
    channel.SetFlag(reinterpret_cast<int *>(&flag));
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        flag = 1;
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(channel.Open("127.0.0.1", saturated.listener.port()), ChannelStatus::IO_ERROR);
    setter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(ChannelIoTest, DomainSocketOpenAndAbortWhileTheBacklogIsFull) {
    vanetest::TempDir dir;
    const std::string path = dir.file("d.sock");
    int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    // A backlog of zero lets the first connect finish without an accept, while a later one has to
    // wait.
    ASSERT_EQ(::listen(server, 0), 0);

    Channel first;
    ASSERT_EQ(first.Open(path.c_str()), 0);
    EXPECT_FALSE(first.IsClosed());
    // A path with no socket bound to it makes the connect fail at once with IO_ERROR.
    EXPECT_EQ(Channel().Open(dir.file("missing.sock").c_str()), ChannelStatus::IO_ERROR);

    // The backlog now holds the first connection: a second connect waits, and
    // the abort flag ends the wait.
    Channel second;
    std::atomic<int> flag{0};
    second.SetFlag(reinterpret_cast<int *>(&flag));
    second.SetTimeout(3600);
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        flag = 1;
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(second.Open(path.c_str()), ChannelStatus::IO_ERROR);
    setter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    ::close(server);
}

TEST(ChannelIoTest, SocketOptions) {
    ChannelPair pair;
    EXPECT_EQ(pair.client.SetSocketSendBufferSize(1048576), 0);
    // The kernel may round the size up, so only a lower bound is checked.
    EXPECT_GE(pair.client.GetSocketSendBufferSize(), 1048576);
    EXPECT_EQ(pair.client.SetSocketNoDelayedACK(), 0);
    int fd = -1;
    pair.client.GetSocket(fd);
    int on = 0;
    // length is reused for each getsockopt because every option read here is an int.
    socklen_t length = sizeof(on);
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &length);
    EXPECT_EQ(on, 1);
    // The test expects keepalive on, with a 150-second idle time, on a connected client without
    // any call from the test itself.
    getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &length);
    EXPECT_EQ(on, 1);
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &on, &length);
    EXPECT_EQ(on, 150);
}

TEST(ChannelIoTest, WriteLimitPacesWritesOnly) {
    macsim::ScopedFakeClock clock;
    ChannelPair pair;
    // Only the second value is set: 100000 bytes per second for writes, with no limit on reads.
    pair.client.SetBandwidth(0, 100000);
    std::string data = pattern(300000, 2);
    std::string got;
    // The reader drains the other end at the same time, so the paced writes never stall on a full
    // socket buffer.
    std::thread reader([&] {
        got.resize(data.size());
        pair.server.Read(&got[0], got.size());
    });
    ASSERT_EQ(pair.client.Write(data.data(), data.size()), 0);
    ASSERT_EQ(pair.client.FlushWrite(0), 0);
    reader.join();
    EXPECT_TRUE(got == data);
    // Three seconds' worth of bytes, paced after each at most one-second piece.
    EXPECT_GE(clock->slept(), std::chrono::milliseconds(1900));
    // The fake clock's total sleep is saved so the unlimited phases below can show they added none
    // to it.
    auto paced = clock->slept();

    pair.server.Write(data.data(), data.size());
    pair.server.FlushWrite(0);
    ASSERT_EQ(pair.client.Read(&got[0], got.size()), 0); // reads are not limited
    // A limit of zero turns pacing off, so this write must not sleep either.
    pair.client.SetBandwidth(0, 0);
    pair.client.Write(data.data(), data.size());
    pair.client.FlushWrite(0);
    pair.server.Read(&got[0], got.size());
    EXPECT_EQ(clock->slept(), paced);
}

// ---------------------------------------------------------------------------
// Files

class ChannelFileTest : public ::testing::Test {
protected:
    // Each test gets a fresh 200000-byte patterned source and a destination opened read-write
    // without truncation.
    void SetUp() override {
        content = pattern(200000, 3);
        source = dir.file("src");
        vanetest::writeFile(source, content);
        srcFd = ::open(source.c_str(), O_RDONLY);
        dstFd = ::open(dir.file("dst").c_str(), O_RDWR | O_CREAT, 0600);
    }
    void TearDown() override {
        ::close(srcFd);
        ::close(dstFd);
    }
    vanetest::TempDir dir;
    std::string content;
    std::string source;
    int srcFd = -1;
    int dstFd = -1;
};

TEST_F(ChannelFileTest, SendfileWithDigestMatchesTheOpensslTool) {
    ChannelPair pair;
    // Hashing is on at both ends before any file bytes pass, so each digest covers exactly the
    // 200000 bytes moved.
    ASSERT_TRUE(pair.client.EnableHash(true, "sha256"));
    ASSERT_TRUE(pair.server.EnableHash(true, "sha256"));
    CountingReporter sent;
    CountingReporter received;
    unsigned long long count = 0;
    int recvResult = -99;
    // recvResult starts at -99 so a receiver that never stored its result cannot pass as success.
    std::thread receiver(
        [&] { recvResult = pair.server.Recvfile(dstFd, 0, content.size(), &received, count); });
    // Sendfile and Recvfile run on separate threads because each blocks until its side of the
    // transfer has moved.
    EXPECT_EQ(pair.client.Sendfile(srcFd, 0, content.size(), &sent), 0);
    EXPECT_EQ(pair.client.FlushWrite(0), 0);
    receiver.join();
    EXPECT_EQ(recvResult, 0);
    EXPECT_EQ(count, content.size());
    // 200000 bytes go in pieces of at most 81920: 81920 + 81920 = 163840, which leaves 36160 for
    // the last report on both ends.
    EXPECT_EQ(sent.chunks, (std::vector<unsigned long long>{81920, 81920, 36160}));
    EXPECT_EQ(received.chunks, (std::vector<unsigned long long>{81920, 81920, 36160}));

    // Both digests are checked against the first 64 characters of the openssl tool's output for
    // the source file.
    std::string tool = runCommand("openssl dgst -sha256 -r " + source);
    ASSERT_GE(tool.size(), 64U);
    EXPECT_EQ(pair.client.GetHash(), tool.substr(0, 64));
    EXPECT_EQ(pair.server.GetHash(), tool.substr(0, 64));
    EXPECT_TRUE(vanetest::readFile(dir.file("dst")) == content);

    // The digest goes on after GetHash and starts over on ResetHash.
    EXPECT_EQ(pair.client.GetHash(), tool.substr(0, 64));
    EXPECT_EQ(pair.client.ResetHash(), 0);
    EXPECT_EQ(pair.client.GetHash(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(ChannelFileTest, ZeroCopyTransferWithBufferedBytesLandsAtTheOffset) {
    ChannelPair pair;
    const unsigned long long offset = 777;
    // The destination starts with 777 'p' bytes that must survive, so the received data has to be
    // written from the offset on.
    vanetest::writeFile(dir.file("dst"), std::string(offset, 'p'));
    CountingReporter sent;
    CountingReporter received;
    // The size header goes ahead of the file bytes in the same stream, so part of the file is
    // already buffered when Recvfile starts; the final comparison shows those bytes still land
    // first and in order.
    ASSERT_EQ(pair.client.WriteInt32(static_cast<unsigned int>(content.size())), 0);
    ASSERT_EQ(pair.client.Sendfile(srcFd, 0, content.size(), &sent), 0);
    unsigned int size = 0;
    ASSERT_EQ(pair.server.ReadInt32(&size), 0); // pulls file bytes into the ring too
    ASSERT_EQ(size, content.size());
    ::lseek(dstFd, static_cast<off_t>(offset), SEEK_SET);
    unsigned long long count = 0;
    EXPECT_EQ(pair.server.Recvfile(dstFd, offset, size, &received, count), 0);
    EXPECT_EQ(count, content.size());
    unsigned long long sentTotal = 0;
    for (auto n : sent.chunks) {
        sentTotal += n;
    }
    EXPECT_EQ(sentTotal, content.size());
    EXPECT_EQ(received.GetProgress(), content.size());
    std::string result = vanetest::readFile(dir.file("dst"));
    // Expected: exactly the 777-byte prefix followed by the 200000 content bytes.
    EXPECT_TRUE(result == std::string(offset, 'p') + content);
}

TEST_F(ChannelFileTest, ShortSourceAndPeerCloseFail) {
    ChannelPair pair;
    // Asking for 10 bytes more than the 200000-byte source holds makes Sendfile fail once the
    // source runs short.
    EXPECT_EQ(pair.client.Sendfile(srcFd, 0, content.size() + 10, nullptr),
              ChannelStatus::IO_ERROR);
    pair.client.Close(true);
    unsigned long long count = 0;
    // The server gets the 200000 bytes that were sent, then end of stream before the last 10, so
    // it fails with count at 200000.
    EXPECT_EQ(pair.server.Recvfile(dstFd, 0, content.size() + 10, nullptr, count),
              ChannelStatus::IO_ERROR);
    EXPECT_EQ(count, content.size());
}

// Runs in a child process. The sender thread is joined before the child ends:
// once the receiving end is closed its writes fail at once, so nothing of the
// pair is in use when the child exits.
int receiveIntoLimitedFile(const std::string &path, bool digest) {
    ChannelPair pair;
    std::thread sender([&pair] {
        // The sender offers eight writes of 1 MiB, which matches the 8 << 20 bytes the receiver
        // asks for, and stops at the first failed write.
        std::string data(1 << 20, 'd');
        for (int i = 0; i < 8; ++i) {
            if (pair.client.Write(data.data(), data.size()) != 0) {
                break;
            }
        }
        pair.client.FlushWrite(0);
    });
    // 3 is returned when the digest cannot be turned on; otherwise the exit status is the negated
    // Recvfile status.
    int result = 3;
    if (!digest || pair.server.EnableHash(true, "sha1")) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
        CountingReporter reporter;
        unsigned long long count = 0;
        result = -pair.server.Recvfile(fd, 0, 8 << 20, &reporter, count);
        ::close(fd);
    }
    // Closing the server end makes a blocked sender fail, so the join below returns.
    pair.server.Close(false);
    sender.join();
    return result;
}

TEST(ChannelRecvfileLimitsTest, FullDiskAndFileTooBigGiveTheirCodes) {
    vanetest::TempDir dir;
    for (bool digest : {false, true}) {
        SCOPED_TRACE(digest ? "with digest" : "zero-copy");
        // The child writes into a 1 MiB filesystem, so the 8 MiB transfer runs out of space; the
        // test expects code 16 for that.
        int rc = vanetest::runOnSmallDisk(dir.path(), 1 << 20, [&](const std::string &root) {
            return receiveIntoLimitedFile(root + "/dst", digest);
        });
        if (rc == vanetest::kChildSkip) {
            GTEST_SKIP() << "no private mount namespace here";
        }
        EXPECT_EQ(rc, 16);
        // Here the disk has room but the process file-size limit is 1 MiB, which must end the
        // transfer with code 34.
        rc = vanetest::runWithFileSizeLimit(
            1 << 20, [&] { return receiveIntoLimitedFile(dir.file("big"), digest); });
        EXPECT_EQ(rc, 34);
    }
}

// ---------------------------------------------------------------------------
// TLS upgrade

struct UpgradeCase {
    const char *name;
    cattest::CertSpec cert;
    bool selfSigned;
    // When set, the verify CA path points at an unrelated CA, so the server's chain cannot be
    // verified.
    bool trustOtherCa;
    // When set, the upgrade may accept an unverified certificate, which leaves the pin as the only
    // check.
    bool allowUntrust;
    const char *host;
    const char *pin; // "*" pins the right signature
    int result;
};

const int kNotTrusted = ChannelStatus::CERTIFICATE_VERIFY_FAILED;
const int kWrongHost = ChannelStatus::CERTIFICATE_HOSTNAME_MISMATCH;
const int kWrongPin = ChannelStatus::CERTIFICATE_CHANGED;

// clang-format off
const UpgradeCase kUpgradeCases[] = {
    {"trusted", {"srv", {"localhost"}, {}}, false, false, false, "localhost", "", 0},
    {"trusted ip", {"srv", {}, {"127.0.0.1"}}, false, false, false, "127.0.0.1", "", 0},
    {"untrusted chain", {"srv", {"localhost"}, {}}, false, true, false, "localhost", "", kNotTrusted},
    {"self-signed", {"srv", {"localhost"}, {}}, true, false, false, "localhost", "", kNotTrusted},
    {"host mismatch", {"srv", {"localhost"}, {}}, false, false, false, "other.example", "", kWrongHost},
    {"empty host", {"srv", {"localhost"}, {}}, false, false, false, "", "", kWrongHost},
    {"allowed untrusted, wrong pin", {"srv", {}, {}}, true, false, true, "", "00:01", kWrongPin},
    {"allowed untrusted, right pin", {"srv", {}, {}}, true, false, true, "", "*", 0},
    {"allowed untrusted, no pin", {"srv", {}, {}}, true, false, true, "", "", 0},
};
// clang-format on

// A message is many small writes; over TLS it must cost what it costs plain
// plus one record's header and tag, not a record per write.
TEST(ChannelTlsTest, AMessageCostsItsPlainBytesAndOneRecord) {
    // Fifty keys that alternate between a string and a number turn the send into many small
    // writes.
    PObject message;
    for (int i = 0; i < 50; ++i) {
        std::string key = "key" + std::to_string(i);
        if (i % 2 == 0) {
            message[key] = "a setting's value";
        } else {
            message[key] = static_cast<unsigned long long>(i) * 100003ULL;
        }
    }
    unsigned long long plainBytes = 0;
    {
        ChannelPair pair;
        int fd = -1;
        ASSERT_EQ(pair.server.GetSocket(fd), 0);
        // The TCP bytes the server socket received give the plain message size on the wire; it
        // must fit in one 16384-byte record for the comparison below to hold.
        const unsigned long long before = vanetest::tcpBytesReceived(fd);
        PStream out;
        PStream in;
        ASSERT_EQ(out.Send(pair.client, message), 0);
        PObject got;
        ASSERT_EQ(in.Recv(pair.server, got), 0);
        plainBytes = vanetest::tcpBytesReceived(fd) - before;
        ASSERT_GT(plainBytes, 1000U);
        ASSERT_LT(plainBytes, 16384U) << "the message fits one record";
    }

    vanetest::TempDir dir;
    cattest::TestPki pki(dir.path(), "s", {"srv", {"localhost"}, {}});
    Channel::SetVerifyCAPath(pki.caFile);
    // The server measures from its go-ahead until the whole phase has arrived:
    // one byte (the cost of one record), then the message.
    const std::vector<unsigned long long> phases = {1, plainBytes};
    std::vector<unsigned long long> wire;
    // For each phase the handler writes a go-ahead byte, reads the whole phase and records how
    // many TCP bytes arrived meanwhile.
    cattest::TlsTestServer server(pki.certFile, pki.keyFile, [&](cat::SslServerSocket &tls) {
        auto *socket = dynamic_cast<cat::Socket *>(tls.device());
        for (unsigned long long size : phases) {
            const unsigned long long before = vanetest::tcpBytesReceived(socket->fd());
            tls.write("k", 1);
            tls.flush();
            std::string got(size, '\0');
            if (tls.read(&got[0], size) != size) {
                return;
            }
            wire.push_back(vanetest::tcpBytesReceived(socket->fd()) - before);
        }
    });
    Channel channel;
    channel.SetTimeout(10);
    ASSERT_EQ(channel.Open("127.0.0.1", server.port()), 0);
    channel.SetSSLHostname("localhost");
    ASSERT_EQ(channel.ConvertToSSLChannel(false), 0);
    unsigned char go = 0;
    // Each go-ahead is read before anything is sent, so the server has taken its counter reading
    // before the bytes leave.
    ASSERT_EQ(channel.ReadByte(&go), 0);
    ASSERT_EQ(channel.WriteByte('x'), 0);
    ASSERT_EQ(channel.FlushWrite(0), 0);
    ASSERT_EQ(channel.ReadByte(&go), 0);
    PStream out;
    ASSERT_EQ(out.Send(channel, message), 0);
    server.join();
    ASSERT_EQ(wire.size(), 2U);
    // The one-byte phase is a single record, so its wire size minus one byte is the cost of one
    // record. For example, 23 bytes on the wire give an overhead of 22, and the message must then
    // take plainBytes + 22.
    const unsigned long long overhead = wire[0] - 1;
    EXPECT_EQ(wire[1], plainBytes + overhead);
    channel.Close(true);
}

TEST(ChannelTlsTest, UpgradeResultsFollowTheCertificateChecks) {
    vanetest::TempDir dir;
    cattest::TestPki other(dir.path(), "other", {"other", {"localhost"}, {}});
    int index = 0;
    std::string learnedPin;
    for (const auto &c : kUpgradeCases) {
        SCOPED_TRACE(c.name);
        cattest::TestPki pki(dir.path(), "c" + std::to_string(index++), c.cert, c.selfSigned);
        // The CA path is process-wide, so it is set again for every case before any channel of
        // that case connects.
        Channel::SetVerifyCAPath(c.trustOtherCa ? other.caFile : pki.caFile);
        std::string pin = c.pin;
        // "*" is replaced by the signature a probe upgrade reads from this case's certificate,
        // which only exists once the PKI is made.
        if (pin == "*") {
            // What a first, unpinned upgrade read from the same certificate.
            Channel probe;
            cattest::TlsTestServer server(pki.certFile, pki.keyFile);
            ASSERT_EQ(probe.Open("127.0.0.1", server.port()), 0);
            probe.SetAllowUntrust(true);
            ASSERT_EQ(probe.ConvertToSSLChannel(false), 0);
            probe.GetPeerSSLSignature(pin);
            ASSERT_FALSE(pin.empty());
        }
        cattest::TlsTestServer server(pki.certFile, pki.keyFile, [](cat::SslServerSocket &tls) {
            char buffer[4];
            if (tls.read(buffer, 4) == 4) {
                tls.write(buffer, 4);
                tls.flush();
            }
        });
        Channel channel;
        channel.SetTimeout(10);
        ASSERT_EQ(channel.Open("127.0.0.1", server.port()), 0);
        channel.SetAllowUntrust(c.allowUntrust);
        channel.SetSSLHostname(c.host);
        channel.SetSSLSignature(pin);
        CaptureStderr();
        EXPECT_EQ(channel.ConvertToSSLChannel(false), c.result);
        std::string log = GetCapturedStderr();
        // For the status compared here, the reason for the failure must also reach the log.
        if (c.result == -24) {
            EXPECT_NE(log.find("Failed to verify certificate ("), std::string::npos) << log;
        }
        // A failed upgrade must leave the channel with no TLS session; it is closed and the next
        // case starts.
        if (c.result != 0) {
            EXPECT_EQ(channel.GetSSL(), nullptr);
            channel.Close(true);
            continue;
        }
        EXPECT_NE(channel.GetSSL(), nullptr);
        EXPECT_EQ(channel.GetSubjectName(), "srv");
        std::string signature;
        EXPECT_EQ(channel.GetPeerSSLSignature(signature), 0);
        EXPECT_FALSE(signature.empty());
        // A second upgrade only warns.
        CaptureStderr();
        EXPECT_EQ(channel.ConvertToSSLChannel(false), 0);
        EXPECT_NE(GetCapturedStderr().find("no need to be converted"), std::string::npos);
        // The handler echoes exactly four bytes, so this round trip shows the upgraded channel
        // carries data both ways.
        ASSERT_EQ(channel.WriteInt32(0x01020304U), 0);
        ASSERT_EQ(channel.FlushWrite(0), 0);
        unsigned int echo = 0;
        EXPECT_EQ(channel.ReadInt32(&echo), 0);
        EXPECT_EQ(echo, 0x01020304U);
    }
}

} // namespace

namespace {

// A certificate that carries the signature bytes of the one at `realCertFile`
// with a key of its own: what an attacker can make from a pinned certificate.
void forgeWithSignatureOf(const std::string &realCertFile, const std::string &certFile,
                          const std::string &keyFile) {
    FILE *in = std::fopen(realCertFile.c_str(), "r");
    ASSERT_NE(in, nullptr);
    cattest::CertPtr real(PEM_read_X509(in, nullptr, nullptr, nullptr));
    std::fclose(in);
    ASSERT_TRUE(real);
    // The copy keeps the real certificate's fields; only its public key is replaced before it is
    // signed with the new key.
    cattest::CertPtr forged(X509_dup(real.get()));
    cattest::KeyPtr key = cattest::newKey();
    ASSERT_EQ(X509_set_pubkey(forged.get(), key.get()), 1);
    ASSERT_NE(X509_sign(forged.get(), key.get(), EVP_sha256()), 0);
    // Signing gives the copy its own signature, which is then overwritten with the real signature
    // bytes. The result shows the same signature text but different certificate bytes. const_cast
    // is needed because X509_get0_signature hands out a const pointer.
    const ASN1_BIT_STRING *realSignature = nullptr;
    const ASN1_BIT_STRING *signature = nullptr;
    X509_get0_signature(&realSignature, nullptr, real.get());
    X509_get0_signature(&signature, nullptr, forged.get());
    ASSERT_EQ(ASN1_BIT_STRING_set(const_cast<ASN1_BIT_STRING *>(signature), realSignature->data,
                                  realSignature->length),
              1);
    cattest::writeCert(certFile, forged.get());
    cattest::writeKey(keyFile, key.get());
}

// What a first, unpinned upgrade reads from the server's certificate.
void readPin(const cattest::TlsTestServer &server, std::string &signature, std::string &digest) {
    Channel probe;
    ASSERT_EQ(probe.Open("127.0.0.1", server.port()), 0);
    // Untrusted certificates are allowed so the self-signed test certificates can be read without
    // a CA.
    probe.SetAllowUntrust(true);
    ASSERT_EQ(probe.ConvertToSSLChannel(false), 0);
    probe.GetPeerSSLSignature(signature);
    digest = probe.GetPeerSSLCertificateDigest();
}

} // namespace

// The pin of an untrusted certificate binds the whole certificate: one with
// the pinned signature but another key is refused once the pin has its digest.
TEST(ChannelTlsTest, ThePinBindsTheWholeCertificate) {
    vanetest::TempDir dir;
    // A self-signed certificate with no names, so only the pin can let an upgrade succeed.
    cattest::TestPki pki(dir.path(), "real", {"srv", {}, {}}, true);
    const std::string forgedCert = dir.file("forged-cert.pem");
    const std::string forgedKey = dir.file("forged-key.pem");
    forgeWithSignatureOf(pki.certFile, forgedCert, forgedKey);

    std::string signature;
    std::string digest;
    std::string forgedSignature;
    std::string forgedDigest;
    {
        cattest::TlsTestServer real(pki.certFile, pki.keyFile);
        readPin(real, signature, digest);
        cattest::TlsTestServer forged(forgedCert, forgedKey);
        readPin(forged, forgedSignature, forgedDigest);
    }
    ASSERT_FALSE(signature.empty());
    // The digest text is expected to be 64 characters long.
    ASSERT_EQ(digest.size(), 64u);
    ASSERT_EQ(forgedSignature, signature) << "the forgery must carry the real signature";
    ASSERT_NE(forgedDigest, digest);

    struct Case {
        const char *name;
        bool forgedServer;
        std::string pinnedDigest;
        int result;
    };
    const Case cases[] = {
        {"the pinned certificate", false, digest, 0},
        {"the forgery against the whole pin", true, digest, ChannelStatus::CERTIFICATE_CHANGED},
        // A pin of an older release has the signature text alone.
        {"the pinned certificate, signature-only pin", false, "", 0},
        {"a digest of another certificate", false, forgedDigest,
         ChannelStatus::CERTIFICATE_CHANGED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cattest::TlsTestServer server(c.forgedServer ? forgedCert : pki.certFile,
                                      c.forgedServer ? forgedKey : pki.keyFile);
        Channel channel;
        channel.SetTimeout(10);
        ASSERT_EQ(channel.Open("127.0.0.1", server.port()), 0);
        channel.SetAllowUntrust(true);
        channel.SetSSLSignature(signature);
        // An empty digest leaves only the signature pin, which the copy would also match, so the
        // copied certificate is only tried against the full digest.
        channel.SetSSLCertificateDigest(c.pinnedDigest);
        CaptureStderr();
        EXPECT_EQ(channel.ConvertToSSLChannel(false), c.result);
        GetCapturedStderr();
        // The channel holds a TLS session exactly when the upgrade succeeded.
        EXPECT_EQ(channel.GetSSL() != nullptr, c.result == 0);
        if (c.result == 0) {
            // Only the real server is used in the passing cases, so each successful upgrade must
            // report the real certificate's digest.
            EXPECT_EQ(channel.GetPeerSSLCertificateDigest(), digest);
        }
    }
}
