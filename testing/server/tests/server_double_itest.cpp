// The double's codec and TLS side checked against bytes written here, so that
// a fault in the double cannot hide a fault of the agent's encoder.
#include "testing/server/image_store.h"
#include "testing/server/server_double.h"
#include "testing/server/wire_codec.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_certificates.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace {

using vanetest::ServerDouble;

// Each byte becomes two lowercase hex digits and a space, so a failed EXPECT_EQ on two dumps shows
// the byte where the streams part. The pair buffer holds those three characters plus the
// terminating NUL.
std::string hex(const std::string &bytes) {
    std::string out;
    char pair[4];
    for (unsigned char c : bytes) {
        std::snprintf(pair, sizeof pair, "%02x ", c);
        out += pair;
    }
    return out;
}

// Client that talks raw bytes to the double over loopback, so the expected wire bytes can be
// written out by hand instead of produced by the codec under test. It can switch the same socket
// to TLS partway through.
class RawClient {
public:
    // A failed connect is only an EXPECT, so the test goes on with an unconnected socket and its
    // later sends and reads fail on their own.
    explicit RawClient(uint16_t port) {
        m_sock = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(m_sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        // A server that stays silent fails the test instead of hanging it.
        timeval limit{20, 0};
        ::setsockopt(m_sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    // The TLS objects exist only after startTls, so they are freed only when m_ssl is set. The
    // socket is closed last in every case.
    ~RawClient() {
        if (m_ssl != nullptr) {
            SSL_free(m_ssl);
            SSL_CTX_free(m_ctx);
        }
        ::close(m_sock);
    }

    // The server certificate must chain to caFile and must carry the name host, because
    // SSL_set1_host checks the name during the handshake. The handshake runs over the already
    // connected socket, so anything exchanged before it stays plain. On failure the OpenSSL error
    // queue goes to stderr and false is returned.
    bool startTls(const std::string &caFile, const std::string &host) {
        m_ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(m_ctx, caFile.c_str(), nullptr);
        SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, nullptr);
        m_ssl = SSL_new(m_ctx);
        SSL_set1_host(m_ssl, host.c_str());
        SSL_set_fd(m_ssl, m_sock);
        if (SSL_connect(m_ssl) == 1) {
            return true;
        }
        ERR_print_errors_fp(stderr);
        return false;
    }

    // Every write after startTls goes through SSL_write, and every write before it goes straight
    // to the socket. The whole buffer must go out in one call. The ASSERT returns only from this
    // helper, so the calling test keeps running after a failure.
    void send(const std::string &bytes) {
        if (m_ssl != nullptr) {
            ASSERT_EQ(SSL_write(m_ssl, bytes.data(), static_cast<int>(bytes.size())),
                      static_cast<int>(bytes.size()));
        } else {
            ASSERT_EQ(::send(m_sock, bytes.data(), bytes.size(), 0),
                      static_cast<ssize_t>(bytes.size()));
        }
    }

    // Exactly n bytes, or fewer when the server closes.
    std::string receive(size_t n) {
        // A zero or negative read ends the loop early. That happens on close, on an error, or when
        // the 20-s receive limit runs out. Shrinking the string to the bytes that arrived makes a
        // short answer show up in the hex comparison rather than as padding.
        std::string out(n, '\0');
        size_t got = 0;
        while (got < n) {
            const long r = m_ssl != nullptr ? SSL_read(m_ssl, &out[got], static_cast<int>(n - got))
                                            : ::recv(m_sock, &out[got], n - got, 0);
            if (r <= 0) {
                break;
            }
            got += static_cast<size_t>(r);
        }
        out.resize(got);
        return out;
    }

private:
    // Stays -1 only if socket() fails.
    int m_sock = -1;
    // Both TLS pointers stay null until startTls, and send and receive use that to choose between
    // TLS and plain I/O.
    SSL_CTX *m_ctx = nullptr;
    SSL *m_ssl = nullptr;
};

// {"action": "get_status", "count": 3}
const std::string kGetStatus("\x42\x10\x00\x06"
                             "action"
                             "\x10\x00\x0a"
                             "get_status"
                             "\x10\x00\x05"
                             "count"
                             "\x01\x01\x03\x40",
                             35);

// get_status is scripted to send one keep-alive message before its answer and to carry an alive
// value, which keeps the connection open afterwards.
TEST(ServerDoubleTest, DecodesRequestsAndEncodesAnswersByteForByte) {
    ServerDouble server;
    ServerDouble::Reply reply;
    // The scripted answer members and the alive value both show up in the expected answer bytes
    // below.
    reply.answer["n"] = 70000;
    reply.keepAlives = 1;
    reply.alive = 30;
    server.setReply("get_status", reply);

    // The client connects only after the reply is scripted, so the first request already meets it.
    RawClient client(server.port());
    client.send(kGetStatus);
    // The length is given explicitly because the bytes hold NULs, which would end a plain literal
    // early. The same holds for every literal here that has a size.
    const std::string keepAlive("\x42\x10\x00\x04type\x10\x00\x0akeep_alive\x40", 22);
    EXPECT_EQ(hex(client.receive(keepAlive.size())), hex(keepAlive));
    const std::string answer("\x42\x10\x00\x05"
                             "alive"
                             "\x01\x01\x1e"
                             "\x10\x00\x01n\x01\x04\x00\x01\x11\x70\x40",
                             23);
    // The answer is read separately from the keep-alive, so a keep-alive that came late or was
    // missing would show in the first comparison.
    EXPECT_EQ(hex(client.receive(answer.size())), hex(answer));

    // "alive" keeps the socket: a second request arrives on the same connection.
    client.send(kGetStatus);
    // Both messages are read in one call of their combined length, so any extra message between
    // them would shift the bytes and fail the comparison.
    EXPECT_EQ(hex(client.receive(keepAlive.size() + answer.size())), hex(keepAlive + answer));

    // The journal holds one entry per decoded request, tagged with the index of the connection it
    // came on.
    const auto journal = server.journal();
    ASSERT_EQ(journal.size(), 2u);
    // Equal text for both entries shows that the two identical byte strings decoded to the same
    // request.
    EXPECT_EQ(journal[0].request.toString(), journal[1].request.toString());
    EXPECT_EQ(journal[0].request["action"].asString(), "get_status");
    EXPECT_EQ(journal[0].request["count"].asInteger(), 3u);
    EXPECT_EQ(journal[1].connection, 0u);
    // Exactly one connection was seen, so the second request did not come on a new socket.
    EXPECT_EQ(server.connections().size(), 1u);
}

// No reply is scripted and no alive value is set, so the server answers and then closes.
TEST(ServerDoubleTest, ClosesAfterAnAnswerWithoutAlive) {
    ServerDouble server;
    RawClient client(server.port());
    client.send(kGetStatus);
    // Three bytes are asked for but only two are expected, so the comparison holds only if the
    // server closes right after its answer.
    EXPECT_EQ(hex(client.receive(3)), hex(std::string("\x42\x40", 2)));
    // The close on the server side is polled for, because the client may see end of stream before
    // the server records the connection as closed.
    ASSERT_TRUE(server.waitUntil([&] { return server.connections().at(0).closed; }));
}

// With a certificate and key the double can upgrade a connection in place when the agent asks for
// encrypt_channel.
TEST(ServerDoubleTest, EncryptChannelTurnsTheSameSocketIntoTls) {
    vanetest::TempDir dir;
    // The certificate is issued for the name that startTls later checks.
    const auto certs = vanetest::TestCertificates::make(dir.path(), "backup.test");
    ServerDouble server(certs.certFile, certs.keyFile);
    // Without an alive value the plain answer would close the connection, as in the test above,
    // and no handshake could follow on it.
    server.setDefaultAlive(60);

    RawClient client(server.port());
    client.send(std::string("\x42\x10\x00\x06"
                            "action"
                            "\x10\x00\x0f"
                            "encrypt_channel\x40",
                            29));
    // Exactly the plain answer is read, so the plain read takes none of the handshake bytes that
    // follow.
    EXPECT_EQ(hex(client.receive(2)), hex(std::string("\x42\x40", 2)));
    ASSERT_TRUE(client.startTls(certs.caFile, "backup.test"));
    client.send(kGetStatus);
    // Only the first byte is checked, because receive may return fewer than three bytes.
    EXPECT_EQ(client.receive(3).substr(0, 1), "\x42");

    const auto journal = server.journal();
    ASSERT_EQ(journal.size(), 2u);
    // The first request came in plain and the second over TLS, yet both are on connection 0, so
    // the upgrade kept the socket.
    EXPECT_FALSE(journal[0].tls);
    EXPECT_TRUE(journal[1].tls);
    EXPECT_EQ(journal[1].connection, 0u);
}

// The double is told to refuse encryption with code 7 and reason "no", and the expected bytes
// spell out that error map exactly.
TEST(ServerDoubleTest, RefusedEncryptionAnswersWithTheErrorMap) {
    vanetest::TempDir dir;
    const auto certs = vanetest::TestCertificates::make(dir.path(), "backup.test");
    ServerDouble server(certs.certFile, certs.keyFile);
    server.refuseEncryption(7, "no");

    RawClient client(server.port());
    client.send(std::string("\x42\x10\x00\x06"
                            "action"
                            "\x10\x00\x0f"
                            "encrypt_channel\x40",
                            29));
    const std::string refusal("\x42\x10\x00\x05"
                              "error"
                              "\x42\x10\x00\x04"
                              "code"
                              "\x01\x01\x07"
                              "\x10\x00\x06"
                              "reason"
                              "\x10\x00\x02no\x40\x40",
                              36);
    // The plain read of the full refusal also checks that no TLS handshake begins.
    EXPECT_EQ(hex(client.receive(refusal.size())), hex(refusal));
}

} // namespace

namespace {

// The upload link: once the block upload is accepted, the job's one-way
// messages are journaled without an answer, and "close" ends the link.
TEST(ServerDoubleTest, AnUploadLinkJournalsOneWayMessagesAndAnswersOnlyTheClose) {
    // The two lists come back in the upload_block answer as done_images and full_backup_images.
    ServerDouble server;
    server.setUploadBlockImages({"done.img"}, {"full.img"});
    RawClient client(server.port());
    PObject start;
    start["action"] = "backup";
    start["subaction"] = "upload_block";
    // Here the codec encodes the start message, since the tests above already checked its bytes by
    // hand.
    client.send(vanetest::wire::encode(start));
    PObject answer;
    // The reader lambda must fill exactly n bytes. A short read returns false, so decode fails
    // instead of parsing a partial message.
    ASSERT_TRUE(vanetest::wire::decode(
        [&client](char *buffer, size_t n) {
            const std::string got = client.receive(n);
            std::copy(got.begin(), got.end(), buffer);
            return got.size() == n;
        },
        answer));
    // The upload start is the only message on this link that gets a decoded answer before the
    // close.
    EXPECT_TRUE(answer["success"].asBool());
    EXPECT_EQ("done.img", answer["done_images"][0ul].asString());
    EXPECT_EQ("full.img", answer["full_backup_images"][0ul].asString());

    PObject progress;
    progress["progress"]["image_progress"] = PObject::array_type();
    PObject done;
    done["image_name"] = "full.img";
    done["template_upload_done"] = true;
    PObject alive;
    alive["alive"] = true;
    PObject close;
    close["close"] = true;
    // All four messages go out in one write, so the server handles them back to back without
    // waiting for the client.
    client.send(vanetest::wire::encode(progress) + vanetest::wire::encode(done) +
                vanetest::wire::encode(alive) + vanetest::wire::encode(close));
    // The first bytes back answer the close: nothing answered the others.
    EXPECT_EQ(hex(client.receive(3)), hex(std::string("\x42\x40", 2)));
    ASSERT_TRUE(server.waitUntil([&] { return server.connections().at(0).closed; }));

    // The upload-link journal records the start request as well as the four one-way messages, in
    // the order they came.
    const auto journal = server.uploadLinkJournal();
    ASSERT_EQ(5u, journal.size());
    EXPECT_EQ("upload_block", journal[0].request["subaction"].asString());
    EXPECT_TRUE(journal[1].request.hasMember("progress"));
    EXPECT_TRUE(journal[2].request["template_upload_done"].asBool());
    EXPECT_TRUE(journal[3].request["alive"].asBool());
    EXPECT_TRUE(journal[4].request["close"].asBool());
}

// What the server holds of the backup it streams is what it reports, as a
// server does: a running task's resume information comes from the store's
// working images unless the test set its own, and a later start of the same
// task's block upload names the images committed for it as done; another
// task's upload starts with none.
TEST(ServerDoubleTest, TheStreamingTaskIsToldWhatTheStoreHoldsOfIt) {
    ServerDouble server;
    // Each ask uses a fresh connection for one request and one decoded answer. It uses EXPECT
    // because gtest's ASSERT cannot be used in a lambda that returns a value.
    const auto ask = [&server](const PObject &request) {
        RawClient client(server.port());
        client.send(vanetest::wire::encode(request));
        PObject answer;
        EXPECT_TRUE(vanetest::wire::decode(
            [&client](char *buffer, size_t n) {
                const std::string got = client.receive(n);
                std::copy(got.begin(), got.end(), buffer);
                return got.size() == n;
            },
            answer));
        return answer;
    };
    // Running tasks and uploads are the session's: asked by a linked agent.
    server.addAccount({"alice", "Stream-pw-3381", "", false});
    PObject login;
    login["action"] = "auth";
    login["username"] = "alice";
    login["password"] = "Stream-pw-3381";
    login["agent"]["version"]["build"] = "3081";
    // An empty token means the login was not accepted, and every later linked request would then
    // be refused.
    const std::string token = ask(login)["token"].asString();
    ASSERT_FALSE(token.empty());
    // The request is taken by value, so adding the version and token does not change the caller's
    // object.
    const auto askLinked = [&ask, &token](PObject request) {
        request["agent"]["version"]["build"] = "3081";
        request["token"] = token;
        return ask(request);
    };
    const auto uploadStart = [&askLinked](unsigned long long runningTask) {
        PObject start;
        start["action"] = "backup";
        start["subaction"] = "upload_block";
        start["running_task_id"] = runningTask;
        return askLinked(start)["done_images"];
    };
    // A missing task yields a sentinel that no resume string equals, so the failure shows in the
    // comparison.
    const auto resumeInfoOf = [&askLinked](unsigned long long runningTask) {
        PObject request;
        request["action"] = "get_running_task";
        const PObject answer = askLinked(request);
        for (const PObject &running : answer["running_task_list"].asArray()) {
            if (running["id"].asUInt64() == runningTask) {
                return running["backup_task"]["resume_info"].asString();
            }
        }
        return std::string("no such task");
    };
    // The two running tasks share task and version ids and differ only in running_task_id, so
    // anything reported for one but not the other is keyed by the running task.
    PObject streamed;
    streamed["running_task_id"] = 7001ull;
    streamed["task_id"] = 5ull;
    streamed["version_id"] = 2;
    PObject other = streamed;
    other["running_task_id"] = 7002ull;
    PObject scripted = ServerDouble::runningBackupTask(other);
    // A scripted resume_info must win over what the store holds, and the check of task 7002 below
    // relies on that.
    scripted["backup_task"]["resume_info"] = "the test's";
    server.setRunningTasks({ServerDouble::runningBackupTask(streamed), scripted});

    // Nothing has been committed yet, so the first upload start lists no done images.
    EXPECT_EQ(0u, uploadStart(7001).asArray().size());
    vanetest::ImageStore &store = server.imageStore();
    // This callback returns true for every message handed to it.
    const auto ignore = [](const PObject &) { return true; };
    const std::string bytes(4096, 'a');
    PObject write;
    write["type"] = "send";
    write["action"] = 1ull;
    write["seq_id"] = 0ull;
    write["offset"] = 0ull;
    write["length"] = static_cast<unsigned long long>(bytes.size());
    write["compressed"] = 0ull;
    write["image_name"] = "vol_0.img";
    PObject::buffer_type buffer;
    buffer.assign(bytes.data(), static_cast<unsigned>(bytes.size()));
    write["buffer"] = buffer;
    // A single 4096-byte write at offset 0 into the working image vol_0.img goes straight to the
    // store on connection 0.
    ASSERT_TRUE(store.handle(0, write, ignore));
    // After that one write both counters read 4096, the end of the only write. Task 7002 keeps its
    // scripted value.
    EXPECT_EQ(R"({"vol_0.img":{"current":"4096","transfer_current":"4096"}})", resumeInfoOf(7001));
    EXPECT_EQ("the test's", resumeInfoOf(7002));

    PObject commitWorking;
    commitWorking["checkpoint"] = true;
    commitWorking["image_name"] = "vol_0.img";
    commitWorking["base_image_name"] = "";
    PObject commitFinal = commitWorking;
    commitFinal["image_name"] = "vol.img";
    commitFinal["base_image_name"] = "vol_0.img";
    // The working image is committed first, then the final vol.img over it as its base. Both must
    // be accepted.
    ASSERT_TRUE(store.handle(0, commitWorking, ignore));
    ASSERT_TRUE(store.handle(0, commitFinal, ignore));
    const PObject done = uploadStart(7001);
    ASSERT_EQ(1u, done.asArray().size());
    EXPECT_EQ("vol.img", done[0ul].asString());
    // Task 7002 has the same task and version ids but a different running_task_id, and it still
    // gets none, so done images follow the running task.
    EXPECT_EQ(0u, uploadStart(7002).asArray().size());
    // Neither the writes nor the commits broke any rule the store checks.
    EXPECT_TRUE(store.violations().empty());
}

// "seq_id" is checked per working image: a daemon numbers its requests from 0
// when it starts, and a restarted one streams into a working image of its
// own, so each working image's numbers rise except for a resend, which must
// repeat a request of that image's stream.
TEST(ImageStoreSeqIds, EachWorkingImageIsAStreamOfItsOwn) {
    // One write to feed the store: target image, base image (empty for none), seq_id, offset, and
    // whether it must add a violation.
    struct Step {
        const char *image;
        const char *base;
        uint64_t seq;
        uint64_t offset;
        bool breach;
    };
    const Step steps[] = {
        // The first daemon.
        {"vol_1.img", "", 100, 0, false},
        {"vol_1.img", "", 101, 4096, false},
        {"vol_1.img", "", 101, 4096, false}, // resent after a lost link
        {"vol_1.img", "", 102, 8192, false},
        // Restarted: its next working image numbers from 0.
        {"vol_2.img", "", 0, 0, false},
        {"vol_2.img", "", 1, 4096, false},
        {"vol_2.img", "", 1, 4096, false},
        {"vol.img", "vol_2.img", 2, 8192, false}, // the final flush, over the working image
        {"vol_2.img", "", 1, 12288, true},        // not the request numbered 1
        {"vol_2.img", "", 0, 4096, true},
        {"vol_1.img", "", 100, 0, false},
        {"vol_1.img", "", 1, 4096, true}, // another stream's number
    };
    vanetest::ImageStore store;
    const auto ignore = [](const PObject &) { return true; };
    const std::string bytes(4096, 'a');
    size_t breaches = 0;
    for (const Step &step : steps) {
        SCOPED_TRACE(std::string(step.image) + " seq " + std::to_string(step.seq) + " at " +
                     std::to_string(step.offset));
        PObject write;
        write["type"] = "send";
        write["action"] = static_cast<unsigned long long>(1);
        write["seq_id"] = static_cast<unsigned long long>(step.seq);
        write["offset"] = static_cast<unsigned long long>(step.offset);
        write["length"] = static_cast<unsigned long long>(bytes.size());
        write["compressed"] = static_cast<unsigned long long>(0);
        write["image_name"] = step.image;
        // A working-image write carries no base_image_name member at all, not an empty one.
        if (step.base[0] != '\0') {
            write["base_image_name"] = step.base;
        }
        PObject::buffer_type buffer;
        buffer.assign(bytes.data(), static_cast<unsigned>(bytes.size()));
        write["buffer"] = buffer;
        // handle accepts even a breaching write. Breaches are recorded in violations, not refused.
        ASSERT_TRUE(store.handle(0, write, ignore));
        const std::vector<std::string> violations = store.violations();
        // Each step must add exactly one violation when breach is set and none otherwise, so the
        // count tracks the running total.
        breaches += step.breach;
        ASSERT_EQ(violations.size(), breaches) << (violations.empty() ? "" : violations.back());
        if (step.breach) {
            // The trailing space in the search keeps "seq_id 1 " from matching a message about
            // seq_id 10.
            EXPECT_NE(violations.back().find("seq_id " + std::to_string(step.seq) + " "),
                      std::string::npos)
                << violations.back();
        }
    }
}

} // namespace
