/*
 * Tests how PStream sends and receives file bodies: a binary names a byte range of a file, and a
 * binary_ex adds a digest of that range. Helpers from pstream_wire encode a value to bytes, decode
 * bytes into a value, and provide a Wire whose channel a test can feed or drain. On the wire a
 * body is tag 0x30, an eight-byte big-endian length, then the raw bytes. A binary_ex is a keyed
 * block opened by 0x43 and closed by 0x40, with the body under key binary and the sender's digest
 * under send_hash. The receiver writes each body to a file at the stream's receive location or at
 * a preset path. The tests check placement, permissions, digests, cut-short transfers and removal
 * of replaced values.
 */
#include "lib/protocol/tests/pstream_wire.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

using pstreamtest::decode;
using pstreamtest::encode;
using pstreamtest::hex;
using pstreamtest::makeBinary;
using pstreamtest::toHex;
using pstreamtest::Wire;

namespace {

// MD5 of "hello".
const char kHelloMd5[] = "5d41402abc4b2a76b9719d911017c592";

// Byte i holds i modulo 256, so any slice of the file shows which offset it came from.
std::string counting(size_t n) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<char>(i);
    return bytes;
}

// Offset keeps its default of zero; an empty algorithm leaves the choice to the stream's default.
PObject makeBinaryEx(const std::string &path, uint64_t length, const std::string &algorithm) {
    PObject::binary_ex_type body;
    body.path = path;
    body.length = length;
    body.hash_algo = algorithm;
    PObject object;
    object = body;
    return object;
}

// A key is a zero byte, then a one-byte length and the text, so only keys under 256 bytes fit. A
// value is tag 0x10 with a two-byte big-endian length.
std::string keyAndString(const std::string &key, const std::string &value) {
    std::string out = hex("10 00") + static_cast<char>(key.size()) + key;
    out +=
        hex("10") + static_cast<char>(value.size() >> 8) + static_cast<char>(value.size()) + value;
    return out;
}

// Counts what a receive left on disk by listing plain names in a folder.
std::vector<std::string> filesIn(const std::string &folder) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

} // namespace

// Sending writes the requested length and then reads that range from the file: offset 100 and
// length 5 of the counting file give bytes 100 to 104, and length 0 sends the header alone.
TEST(PStreamFileBody, SendWritesTheLengthAndTheFileRange) {
    vanetest::TempDir dir;
    const std::string path = dir.file("source");
    ASSERT_TRUE(vanetest::writeFile(path, counting(200)));

    struct Case {
        uint64_t offset, length;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {100, 5, hex("30 00 00 00 00 00 00 00 05 64 65 66 67 68")},
        {0, 0, hex("30 00 00 00 00 00 00 00 00")},
    };
    for (const Case &c : cases) {
        // Starting at -99 shows that encode actually set the result.
        int result = -99;
        EXPECT_EQ(toHex(encode(makeBinary(path, c.offset, c.length), &result)), toHex(c.bytes));
        EXPECT_EQ(result, 0);
    }

    int result = 0;
    // A source file that does not exist fails with PSTREAM_ERR_INVALID.
    encode(makeBinary(dir.file("missing"), 0, 5), &result);
    EXPECT_EQ(result, PSTREAM_ERR_INVALID);
}

TEST(PStreamFileBody, SendWithDigestCarriesTheSendersHash) {
    vanetest::TempDir dir;
    const std::string path = dir.file("hello");
    ASSERT_TRUE(vanetest::writeFile(path, "hello"));

    // The binary body goes first, then send_hash as a string, then the end tag. The hash covers
    // the bytes sent and is an empty string when no algorithm applies.
    const std::string head =
        hex("43 10 00 06") + "binary" + hex("30 00 00 00 00 00 00 00 05") + "hello";
    EXPECT_EQ(toHex(encode(makeBinaryEx(path, 5, "md5"))),
              toHex(head + keyAndString("send_hash", kHelloMd5) + hex("40")));
    EXPECT_EQ(toHex(encode(makeBinaryEx(path, 5, ""))),
              toHex(head + keyAndString("send_hash", "") + hex("40")));

    // The stream's default applies when the value names no algorithm.
    Wire wire;
    PStream stream;
    stream.SetDefaultHashAlgorithm("md5");
    ASSERT_EQ(stream.Send(wire.channel, makeBinaryEx(path, 5, "")), 0);
    EXPECT_NE(wire.drain().find(kHelloMd5), std::string::npos);

    int result = 0;
    // An algorithm name the stream does not know fails the send with PSTREAM_ERR_INVALID.
    encode(makeBinaryEx(path, 5, "no-such-digest"), &result);
    EXPECT_EQ(result, PSTREAM_ERR_INVALID);
}

// Three ways a body can land: a fresh file named after the receive location, an existing file at a
// preset offset, or nowhere when discarded.
TEST(PStreamFileBody, ReceivedBodiesLandWhereTheyShould) {
    vanetest::TempDir dir;
    const std::string location = dir.file("recv");
    const std::string body = hex("30 00 00 00 00 00 00 00 05") + "hello";

    // No path of its own: a fresh private file at the location.
    {
        PStream stream;
        stream.SetDefaultRecvLocation(location);
        PObject value;
        ASSERT_EQ(decode(body, value, &stream), 0);
        const PObject::binary_type &b = value.asBinary();
        // The file name is the location plus a dash and eight more characters, and the file is
        // created with mode 0600.
        EXPECT_EQ(b.path.rfind(location + "-", 0), 0u) << b.path;
        EXPECT_EQ(b.path.size(), location.size() + 9);
        // After the receive the offset has moved past the written bytes, so offset and length both
        // read 5.
        EXPECT_EQ(b.offset, 5u);
        EXPECT_EQ(b.length, 5u);
        EXPECT_EQ(vanetest::readFile(b.path), "hello");
        struct stat st {};
        ASSERT_EQ(::stat(b.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        // An empty body still gets its own new file, distinct from the first.
        PObject empty;
        ASSERT_EQ(decode(hex("30 00 00 00 00 00 00 00 00"), empty, &stream), 0);
        EXPECT_NE(empty.asBinary().path, b.path);
        EXPECT_EQ(empty.asBinary().length, 0u);
        EXPECT_TRUE(std::filesystem::exists(empty.asBinary().path));
    }
    // A preset path and offset: written in place, the bytes before it kept.
    {
        const std::string target = dir.file("resume");
        ASSERT_TRUE(vanetest::writeFile(target, std::string(100, 'x')));
        // Offset 100 with length 0: the body is written from byte 100, and offset and length both
        // end at 105.
        PObject value = makeBinary(target, 100, 0);
        ASSERT_EQ(decode(body, value), 0);
        EXPECT_EQ(vanetest::readFile(target).substr(0, 105), std::string(100, 'x') + "hello");
        EXPECT_EQ(value.asBinary().offset, 105u);
        EXPECT_EQ(value.asBinary().length, 105u);
    }
    // Discarding: read and thrown away.
    {
        Wire wire;
        wire.feed(body + hex("01 01 07"));
        PStream stream;
        PObject value, next;
        // Discard reads the body into /dev/null and leaves the channel positioned at the next
        // value, the integer 7.
        ASSERT_EQ(stream.Discard(wire.channel, value), 0);
        EXPECT_EQ(value.asBinary().path, "/dev/null");
        EXPECT_EQ(value.asBinary().offset, 5u);
        EXPECT_EQ(value.asBinary().length, 5u);
        ASSERT_EQ(stream.Recv(wire.channel, next), 0) << "the body was consumed";
        EXPECT_EQ(next.asInteger(), 7u);
    }
    EXPECT_EQ(filesIn(dir.path()).size(), 3u) << "two received, one resumed";
}

// With no receive location set, decoding fails and leaves the path empty. A preset path that is a
// symbolic link fails too, and the link target's content is unchanged.
TEST(PStreamFileBody, ReceiveRefusesUnsafeDestinations) {
    vanetest::TempDir dir;
    const std::string body = hex("30 00 00 00 00 00 00 00 05") + "hello";

    // No location: refused instead of landing in the working folder.
    PObject value;
    EXPECT_EQ(decode(body, value), PSTREAM_ERR_INVALID);
    EXPECT_EQ(value.asBinary().path, "");

    // A preset path that is a link is not followed.
    const std::string target = dir.file("target");
    ASSERT_TRUE(vanetest::writeFile(target, "precious"));
    ASSERT_EQ(::symlink(target.c_str(), dir.file("link").c_str()), 0);
    PObject linked = makeBinary(dir.file("link"), 0, 0);
    EXPECT_EQ(decode(body, linked), PSTREAM_ERR_INVALID);
    EXPECT_EQ(vanetest::readFile(target), "precious");
}

// The receiver computes its own digest with its default algorithm and stores it in recv_hash
// beside the sender's send_hash. With no receiver algorithm, recv_hash and hash_algo stay empty
// even though the sender used md5.
TEST(PStreamFileBody, DigestsOfBothEndsMatch) {
    vanetest::TempDir dir;
    const std::string path = dir.file("hello");
    ASSERT_TRUE(vanetest::writeFile(path, "hello"));
    const std::string bytes = encode(makeBinaryEx(path, 5, "md5"));

    struct Case {
        const char *receiverAlgorithm;
        const char *recvHash;
    };
    for (const Case &c : {Case{"md5", kHelloMd5}, Case{"", ""}}) {
        PStream stream;
        stream.SetDefaultRecvLocation(dir.file("in"));
        stream.SetDefaultHashAlgorithm(c.receiverAlgorithm);
        PObject value;
        ASSERT_EQ(decode(bytes, value, &stream), 0);
        const PObject::binary_ex_type &e = value.asBinaryEx();
        EXPECT_EQ(e.send_hash, kHelloMd5);
        EXPECT_EQ(e.recv_hash, c.recvHash);
        EXPECT_EQ(e.hash_algo, c.receiverAlgorithm);
        EXPECT_EQ(e.length, 5u);
        EXPECT_EQ(vanetest::readFile(e.path), "hello");
    }
}

// Besides the body under binary, the binary_ex carries a body under extra. Exactly one file
// remains, the one the value names, and it holds the bytes sent under binary.
TEST(PStreamFileBody, UnaskedBodiesInsideBinaryExLeaveNoFile) {
    vanetest::TempDir dir;
    const std::string folder = dir.file("in");
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    const std::string bytes = hex("43 10 00 05") + "extra" + hex("30 00 00 00 00 00 00 00 03") +
                              "abc" + hex("10 00 06") + "binary" +
                              hex("30 00 00 00 00 00 00 00 05") + "hello" +
                              keyAndString("send_hash", "") + hex("40");
    PStream stream;
    stream.SetDefaultRecvLocation(folder + "/body");
    PObject value;
    ASSERT_EQ(decode(bytes, value, &stream), 0);
    ASSERT_EQ(filesIn(folder).size(), 1u);
    EXPECT_EQ(folder + "/" + filesIn(folder)[0], value.asBinaryEx().path);
    EXPECT_EQ(vanetest::readFile(value.asBinaryEx().path), "hello");
}

// The peer thread announces 10 MiB in a binary_ex, sends part or none of it and closes its end, so
// Recv fails with the channel error in the middle of the body.
TEST(PStreamFileBody, ReceiveCutShortKeepsWhatArrivedAndNothingMore) {
    struct Case {
        const char *algorithm;
        size_t sent;
    };
    // 10 MiB announced, 4 MiB or nothing sent, with and without a digest.
    const Case cases[] = {{"sha256", 4u << 20}, {"", 4u << 20}, {"sha256", 0}, {"", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.algorithm) + " " + std::to_string(c.sent));
        vanetest::TempDir dir;
        Wire wire;
        std::thread peer([&] {
            std::string bytes = hex("43 10 00 06") + "binary" + hex("30 00 00 00 00 00 a0 00 00");
            bytes += std::string(c.sent, 'z');
            wire.feed(bytes);
            ::close(wire.peer);
            wire.peer = -1;
        });
        PStream stream;
        stream.SetDefaultRecvLocation(dir.file("in"));
        stream.SetDefaultHashAlgorithm(c.algorithm);
        PObject value;
        // Recv blocks on the channel until the peer closes, so the join comes after it.
        EXPECT_EQ(stream.Recv(wire.channel, value), PSTREAM_ERR_CHANNEL);
        peer.join();

        // The value names the file, cut to what was stored: no announced
        // bytes that never came. Without a digest every byte that arrived is
        // stored; with one the channel stores whole units of its 80 KiB copy
        // buffer, so a last partial unit may be missing, never more.
        const PObject::binary_ex_type &e = value.asBinaryEx();
        ASSERT_FALSE(e.path.empty());
        const std::string stored = vanetest::readFile(e.path);
        EXPECT_EQ(stored.size(), e.length);
        EXPECT_EQ(e.offset, e.length);
        EXPECT_LE(stored.size(), c.sent);
        if (*c.algorithm == '\0') {
            EXPECT_EQ(stored.size(), c.sent);
        } else if (c.sent != 0) {
            EXPECT_GT(stored.size(), c.sent - 81920);
        }
        EXPECT_EQ(stored.find_first_not_of('z'), std::string::npos);
    }
}

// The reporter is built for /f with total 150 and starting count 100. Reports of 20 and 10 add up
// to 30, so the stream status reads 130 of 150 while the reporter's own progress counts only the
// 30 reported.
TEST(PStreamFileBody, ProgressFeedsTheStreamStatus) {
    PStream stream;
    PStream::FileTransferProgressReporter reporter(&stream, "/f", 150, 100);
    reporter.Report(20);
    reporter.Report(10);
    std::string path;
    unsigned long long done = 0, total = 0;
    stream.GetStatus(path, done, total);
    EXPECT_EQ(done, 130u);
    EXPECT_EQ(total, 150u);
    EXPECT_EQ(reporter.GetProgress(), 30u);
}

// A key the peer sends twice replaces the first value; a file received for it
// is removed with it, and only what the final value names stays.
TEST(PStreamFileBody, AValueSentTwiceLeavesOnlyTheFileOfTheLastOne) {
    // body3 and body5 are binary bodies of 3 and 5 bytes, and key encodes the map key f.
    const std::string body3 = hex("30 00 00 00 00 00 00 00 03") + "abc";
    const std::string body5 = hex("30 00 00 00 00 00 00 00 05") + "hello";
    const std::string key = hex("10 00 01") + "f";
    struct Case {
        const char *name;
        std::string bytes;
        size_t files;
    };
    // files is how many files should remain in the folder after decoding each sequence the names
    // describe.
    const std::vector<Case> cases = {
        {"body, then a string", hex("42") + key + body3 + key + hex("10 00 01") + "x" + hex("40"),
         0},
        {"body, then null", hex("42") + key + body3 + key + hex("00 00 40"), 0},
        {"body inside a map, then an integer",
         hex("42") + key + hex("42") + key + body3 + hex("40") + key + hex("01 01 07 40"), 0},
        {"binary_ex, then another binary_ex",
         hex("42") + key + hex("43 10 00 06") + "binary" + body3 + keyAndString("send_hash", "") +
             hex("40") + key + hex("43 10 00 06") + "binary" + body5 +
             keyAndString("send_hash", "") + hex("40 40"),
         1},
        {"two bodies in one binary_ex",
         hex("43 10 00 06") + "binary" + body3 + hex("10 00 06") + "binary" + body5 +
             keyAndString("send_hash", "") + hex("40"),
         1},
    };
    for (const Case &c : cases) {
        vanetest::TempDir dir;
        const std::string folder = dir.file("in");
        ASSERT_TRUE(std::filesystem::create_directory(folder));
        PStream stream;
        stream.SetDefaultRecvLocation(folder + "/body");
        PObject value;
        ASSERT_EQ(decode(c.bytes, value, &stream), 0) << c.name;
        const std::vector<std::string> files = filesIn(folder);
        ASSERT_EQ(files.size(), c.files) << c.name;
        if (c.files == 1) {
            // A top-level binary_ex is itself the value; otherwise the kept binary_ex is the one
            // under f.
            const PObject &last = value.isMap() ? value["f"] : value;
            EXPECT_EQ(folder + "/" + files[0], last.asBinaryEx().path) << c.name;
            EXPECT_EQ(vanetest::readFile(last.asBinaryEx().path), "hello") << c.name;
        }
    }
}
