/*
 * Checks the framing between the simulated Mac's processes. A JSON object written with writeFrame
 * must come back whole from readFrame, and malformed or short input must be refused. Errno values
 * must convert to their names and back. Each case runs over a fresh Unix socket pair.
 */
#include "macsim/sim_link.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace {

class SocketPair {
public:
    // A failed socketpair fails the test but leaves both descriptors at -1.
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, m_fds), 0); }
    ~SocketPair() {
        ::close(m_fds[0]);
        ::close(m_fds[1]);
    }
    int writer() const { return m_fds[0]; }
    int reader() const { return m_fds[1]; }
    // Shuts down only the writing side, so the reader sees end of input after the bytes already
    // written, while the destructor still closes each descriptor once.
    void closeWriter() { ::shutdown(m_fds[0], SHUT_WR); }

private:
    int m_fds[2] = {-1, -1};
};

} // namespace

TEST(SimLink, FramesCarryJsonObjectsWhole) {
    SocketPair pair;
    Json::Value sent;
    sent["tool"] = "diskutil";
    sent["args"].append("info");
    // A newline and quotes inside a value must survive the frame.
    sent["args"].append("Macintosh HD - Data\n\"quoted\"");
    ASSERT_TRUE(macsim::writeFrame(pair.writer(), sent));
    Json::Value received;
    ASSERT_TRUE(macsim::readFrame(pair.reader(), received));
    EXPECT_EQ(received, sent);
}

TEST(SimLink, RejectsOversizedTruncatedAndNonObjectFrames) {
    struct Case {
        const char *what;
        std::string bytes;
    };
    // The cases treat the header as four bytes announcing the payload length, as 00 00 00 03
    // before the three bytes {x}; all ones announces a length beyond the limit.
    const std::string tooLong("\xff\xff\xff\xff", 4);
    const Case cases[] = {
        {"length beyond the limit", tooLong + "{}"},
        {"shorter than announced", std::string("\0\0\0\x10{}", 6)},
        {"not JSON", std::string("\0\0\0\x03{x}", 7)},
        {"not an object", std::string("\0\0\0\x02[]", 6)},
        {"no header", std::string("\0\0", 2)},
    };
    for (const Case &c : cases) {
        SocketPair pair;
        ASSERT_EQ(::write(pair.writer(), c.bytes.data(), c.bytes.size()),
                  static_cast<ssize_t>(c.bytes.size()));
        // Ending the input lets readFrame reach end of input on a short frame instead of waiting
        // for more bytes.
        pair.closeWriter();
        Json::Value received;
        EXPECT_FALSE(macsim::readFrame(pair.reader(), received)) << c.what;
    }
}

TEST(SimLink, ErrnoNamesMapBothWays) {
    for (const int value : {EPERM, ENOENT, EBUSY, EEXIST, EINVAL, ENOTSUP, ENAMETOOLONG}) {
        EXPECT_EQ(macsim::errnoFromName(macsim::errnoName(value)), value);
    }
    EXPECT_EQ(macsim::errnoName(EBUSY), "EBUSY");
    // A name with no mapping falls back to EIO.
    EXPECT_EQ(macsim::errnoFromName("ENOSUCHTHING"), EIO);
}
