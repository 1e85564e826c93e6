/*
 * Drives the proxy client's HTTP layer over a socket pair whose far side scripts the proxy. The
 * tests cover the exact CONNECT bytes for each form of target and how a response's status and
 * request type map to result codes. They also cover how much of a body is drained, the limits on
 * line reading, sending to stalled or closed peers, and the header list's lookups and freeing.
 * Reads are judged both by their return and by what stays unread on the proxy side, so consuming
 * too much or too little shows up. The deadline test uses a scoped VANEProxyHandshakeDeadline
 * bounding one whole handshake.
 */
#include "testing/support/socket_pair.h"
#include "vaneproxy/std/lib/vaneproxyclient.h"
#include "vaneproxy/std/lib/vaneproxyclient_httpheader.h"

#include "testing/support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <string>
#include <vector>

namespace {

using vanetest::SocketPair;

// IPv6 literals get brackets, and one already bracketed is not wrapped twice; the same authority
// appears in both the request line and Host.
TEST(ProxyConnectRequest, BytesForEachKindOfTarget) {
    struct Case {
        const char *host;
        uint16_t port;
        const char *authority;
    } cases[] = {
        {"192.0.2.10", 5510, "192.0.2.10:5510"},
        {"backup.example.com", 443, "backup.example.com:443"},
        {"2001:db8::7", 5510, "[2001:db8::7]:5510"},
        {"[2001:db8::7]", 5510, "[2001:db8::7]:5510"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host);
        SocketPair pair;
        pair.answer("HTTP/1.1 200 Connection established\r\n\r\n");
        PROXY_TARGET_INFO target{c.host, c.port};
        EXPECT_EQ(0, VANEProxyClientHandleNoAuth(pair.client(), nullptr, &target));
        const std::string authority = c.authority;
        // Expected bytes: request line, Proxy-Connection, Host, Content-Length 0, then the blank
        // line, in that order.
        EXPECT_EQ("CONNECT " + authority + " HTTP/1.1\r\nProxy-Connection: Keep-Alive\r\nHost: " +
                      authority + "\r\nContent-Length: 0\r\n\r\n",
                  pair.received());
    }
}

// Under either request type, 200 gives 0, 407 gives auth-required and any other status gives
// bad-response. Framing faults give an I/O failure.
TEST(ProxyHttpResponse, JudgedByStatusAndType) {
    // Lines long enough to exceed the status-line and header-line limits.
    const std::string longLine(1100, 'x');
    const std::string longHeader = "X-Long: " + std::string(8200, 'y') + "\r\n";
    struct Case {
        const char *name;
        std::string response;
        int type;
        int expected;
    } cases[] = {
        {"200 ends the exchange", "HTTP/1.1 200 Connection established\r\n\r\n", 0, 0},
        {"200 with headers, HTTP/1.0", "HTTP/1.0 200 OK\r\nVia: proxy\r\nX-A:b\r\n\r\n", 1, 0},
        {"407 without credentials", "HTTP/1.1 407 Auth\r\nContent-Length: 0\r\n\r\n", 0,
         PROXY_RESULT_AUTH_REQUIRED},
        {"407 to Basic", "HTTP/1.1 407 Auth\r\n\r\n", 1, PROXY_RESULT_AUTH_REQUIRED},
        {"403", "HTTP/1.1 403 Forbidden\r\n\r\n", 0, PROXY_RESULT_BAD_RESPONSE},
        {"502", "HTTP/1.1 502 Bad Gateway\r\n\r\n", 1, PROXY_RESULT_BAD_RESPONSE},
        {"no status code", "SSH-2.0-OpenSSH\r\n\r\n", 0, PROXY_RESULT_IO_FAILED},
        {"status line too long", "HTTP/1.1 200 " + longLine + "\r\n\r\n", 0,
         PROXY_RESULT_IO_FAILED},
        {"header line too long", "HTTP/1.1 200 OK\r\n" + longHeader + "\r\n", 0,
         PROXY_RESULT_IO_FAILED},
        {"closed before the headers end", "HTTP/1.1 200 OK\r\nVia: x\r\n", 0,
         PROXY_RESULT_IO_FAILED},
        {"closed at once", "", 0, PROXY_RESULT_IO_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        pair.answer(c.response);
        // Closing the proxy side makes a truncated response end in failure instead of a wait.
        pair.closeProxy();
        VANE_PROXY_AUTH_DATA auth;
        PROXY_TARGET_INFO target{"198.51.100.1", 5510};
        EXPECT_EQ(c.expected,
                  VANEProxyClientHandleHttpResponse(pair.client(), c.type, &target, &auth));
    }
}

TEST(ProxyHttpResponse, BadParametersAreRefusedBeforeReading) {
    SocketPair pair;
    pair.answer("HTTP/1.1 200 OK\r\n\r\n");
    PROXY_TARGET_INFO target{"198.51.100.1", 5510};
    PROXY_TARGET_INFO noHost{"", 5510};
    // Type 1 without auth data is refused. The two type-0 calls with null auth are refused here
    // for their empty or null target.
    EXPECT_EQ(PROXY_RESULT_BAD_PARAMETER,
              VANEProxyClientHandleHttpResponse(pair.client(), 1, &target, nullptr));
    EXPECT_EQ(PROXY_RESULT_BAD_PARAMETER,
              VANEProxyClientHandleHttpResponse(pair.client(), 0, &noHost, nullptr));
    EXPECT_EQ(PROXY_RESULT_BAD_PARAMETER,
              VANEProxyClientHandleHttpResponse(pair.client(), 0, nullptr, nullptr));
    // Nothing was consumed, so every refusal happened before any read.
    EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\n", pair.unread());
}

// The body of an answer must be consumed exactly: what follows it is the next
// answer (or tunnel data) and must stay for the next reader.
TEST(ProxyHttpResponse, BodyIsDrainedExactly) {
    struct Case {
        const char *name;
        std::vector<std::string> writes;
    } cases[] = {
        {"Content-Length", {"HTTP/1.1 407 A\r\nContent-Length: 5\r\n\r\nhelloNEXT"}},
        {"lower-case content-length", {"HTTP/1.1 407 A\r\ncontent-length: 5\r\n\r\nhelloNEXT"}},
        {"Content-Length: 0",
         {"HTTP/1.1 407 A\r\nContent-Length: 0\r\nContent-Type: x\r\n\r\nNEXT"}},
        {"unknown length up to an empty line",
         {"HTTP/1.1 407 A\r\nContent-Type: text/html\r\n\r\n<html>\r\n\r\nNEXT"}},
        {"empty line split over writes",
         {"HTTP/1.1 407 A\r\ncontent-type: text/html\r\n\r\n<p>\r", "\n\r", "\nNEXT"}},
        {"no body headers", {"HTTP/1.1 407 A\r\n\r\nNEXT"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        for (const std::string &w : c.writes) {
            pair.answer(w);
        }
        VANEProxyHttpHdrList headers;
        EXPECT_EQ(407,
                  VANEProxyClientReadHttpResponse(pair.client(), &headers.head, &headers.tail));
        // The 407 status is returned and "NEXT" is left for the next reader.
        EXPECT_EQ("NEXT", pair.unread());
    }
}

// A proxy that answers a byte at a time never lets a single wait run out; the
// handshake as a whole still ends at its deadline.
TEST(ProxyHandshake, ADrippingProxyIsCutOffAtTheOverallDeadline) {
    SocketPair pair;
    std::atomic<bool> stop{false};
    // Without an overall deadline the client would wait for the whole drip.
    std::thread dripper([&] {
        pair.answer("HTTP/1.1 200 OK\r\nX-Slow: ");
        for (int i = 0; i < 40 && !stop; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            pair.answer("a");
        }
        pair.answer("\r\n\r\n");
    });
    PROXY_TARGET_INFO target{"198.51.100.1", 5510};
    const auto start = std::chrono::steady_clock::now();
    int result = 0;
    {
        // The deadline object lives only in this block and gives the handshake started inside it
        // one second.
        const VANEProxyHandshakeDeadline deadline(1);
        result = VANEProxyClientHandleNoAuth(pair.client(), nullptr, &target);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    stop = true;
    dripper.join();
    // -1 rather than a named result code marks the cut-off.
    EXPECT_EQ(-1, result);
    // Between 0.9 s and 2 s: the one-second deadline, not the four-second drip (40 x 100 ms),
    // ended the handshake.
    EXPECT_LT(took, std::chrono::milliseconds(2000));
    EXPECT_GE(took, std::chrono::milliseconds(900));

    // The deadline belongs to that handshake only: the next one has its own.
    SocketPair next;
    next.answer("HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_EQ(0, VANEProxyClientHandleNoAuth(next.client(), nullptr, &target));
}

// A 407 body is read only up to a cap, whatever length it announces, and the
// log shows its size but none of its bytes.
TEST(ProxyHttpResponse, LargeBodiesAreCappedAndNeverLogged) {
    struct Case {
        const char *name;
        std::string headers;
    } cases[] = {
        {"announced length", "Content-Length: 100000000\r\n"},
        {"unknown length", "Content-Type: text/html\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vanetest::LogCapture log("proxy_debug=7\n");
        SocketPair pair;
        pair.answer("HTTP/1.1 407 A\r\n" + c.headers + "\r\n");
        // More than the cap, and little enough for the socket to hold at once.
        const std::string chunk = "BODYBYTES" + std::string(4087, 'Z');
        for (int i = 0; i < 24; ++i) {
            pair.answer(chunk);
        }
        VANEProxyHttpHdrList headers;
        EXPECT_EQ(407,
                  VANEProxyClientReadHttpResponse(pair.client(), &headers.head, &headers.tail));
        // What is beyond the cap stays unread.
        EXPECT_EQ(24 * chunk.size() - kVaneProxyMaxDrainedBody, pair.unread().size());
        const std::string text = log.text();
        EXPECT_EQ(std::string::npos, text.find("BODYBYTES")) << text;
        // The log reports read_len equal to the cap, giving the size without the bytes.
        EXPECT_NE(std::string::npos,
                  text.find("read_len=" + std::to_string(kVaneProxyMaxDrainedBody)))
            << text;
    }
}

TEST(ProxyReadOneLine, LineFeedBufferLimitAndClosedPeer) {
    {
        SocketPair pair;
        pair.answer("first\r\nsecond\n");
        char buffer[64];
        // Returns the line length including its terminator; CRLF and a bare LF both end a line,
        // giving 7 for each here.
        EXPECT_EQ(7, VANEProxyClientReadOneLine(pair.client(), buffer, sizeof(buffer), 10));
        EXPECT_STREQ("first\r\n", buffer);
        EXPECT_EQ(7, VANEProxyClientReadOneLine(pair.client(), buffer, sizeof(buffer), 10));
        EXPECT_STREQ("second\n", buffer);
    }
    {
        SocketPair pair;
        pair.answer("0123456789\n");
        char buffer[8];
        // An 8-byte buffer takes seven characters plus the NUL; the rest of the line stays unread
        // on the socket.
        EXPECT_EQ(PROXY_RESULT_LINE_TOO_LONG,
                  VANEProxyClientReadOneLine(pair.client(), buffer, sizeof(buffer), 10));
        EXPECT_STREQ("0123456", buffer);
        EXPECT_EQ("789\n", pair.unread());
    }
    {
        SocketPair pair;
        pair.answer("no line feed");
        pair.closeProxy();
        char buffer[64];
        // A peer that closes before any line feed gives an I/O failure.
        EXPECT_EQ(PROXY_RESULT_IO_FAILED,
                  VANEProxyClientReadOneLine(pair.client(), buffer, sizeof(buffer), 10));
    }
}

// A peer that stays silent ends the read after six waits of a fifth of the
// time limit each (here 1 s in all).
TEST(ProxyReadOneLine, SilentPeerGivesUp) {
    SocketPair pair;
    pair.answer("partial");
    char buffer[64];
    // The last argument is the time limit in seconds, here 1.
    EXPECT_EQ(PROXY_RESULT_IO_FAILED,
              VANEProxyClientReadOneLine(pair.client(), buffer, sizeof(buffer), 1));
}

TEST(ProxyPacketSend, PeerThatNeverReadsEndsTheSend) {
    SocketPair pair;
    // 8 MiB with nobody reading on the other side cannot finish, so the send must fail at its
    // one-second limit.
    const std::string big(8 << 20, 'x');
    EXPECT_EQ(PROXY_RESULT_IO_FAILED,
              VANEProxyClientPacketSend(pair.client(), big.data(), big.size(), 1));
}

TEST(ProxyPacketSend, ClosedPeerFailsWithoutSignal) {
    SocketPair pair;
    pair.closeProxy();
    const std::string request = "CONNECT a:1 HTTP/1.1\r\n\r\n";
    // The test process surviving the write shows a closed peer does not raise a signal; the send
    // just fails.
    EXPECT_EQ(PROXY_RESULT_IO_FAILED,
              VANEProxyClientPacketSend(pair.client(), request.data(), request.size(), 1));
}

TEST(ProxyHeaderList, NamesMatchWithoutCaseAndRepeatInOrder) {
    SocketPair pair;
    // The line without a colon and the one with an empty name are dropped, leaving three parsed
    // entries.
    pair.answer("proxy-authenticate: NTLM\r\n"
                "Via:  1.1 squid \r\n"
                "no colon here\r\n"
                ": no name\r\n"
                "PROXY-AUTHENTICATE: Basic realm=\"x\"\r\n"
                "\r\n");
    VANEProxyHttpHdrList list;
    ASSERT_EQ(0, VANEProxyClientParseHttpHeader(pair.client(), &list.head, &list.tail));

    // Lookup ignores case and trims surrounding spaces from the value: "  1.1 squid " yields "1.1
    // squid".
    EXPECT_EQ("1.1 squid", VANEProxyClientHttpHdrListGetValByKey(list.head, "VIA").value_or("-"));
    EXPECT_FALSE(VANEProxyClientHttpHdrListGetValByKey(list.head, "Content-Length"));
    std::vector<std::string> offers;
    // Passing nullptr starts at the head; passing a node continues after it, so repeated headers
    // come back in arrival order.
    for (const VANEProxyHttpHdrNode *n =
             VANEProxyClientHttpHdrListGetNextEntryByKey(list.head, "Proxy-Authenticate", nullptr);
         n != nullptr;
         n = VANEProxyClientHttpHdrListGetNextEntryByKey(list.head, "Proxy-Authenticate", n)) {
        offers.push_back(n->value);
    }
    EXPECT_EQ((std::vector<std::string>{"NTLM", "Basic realm=\"x\""}), offers);
    // Scheme matching ignores case and matches the first token, so "basic" finds "Basic
    // realm=...".
    EXPECT_TRUE(VANEProxyClientHttpHdrListOffersScheme(list.head, "basic"));
    EXPECT_TRUE(VANEProxyClientHttpHdrListOffersScheme(list.head, "NTLM"));
    EXPECT_FALSE(VANEProxyClientHttpHdrListOffersScheme(list.head, "Negotiate"));

    // A null key or null value adds nothing, so the count stays at the three parsed headers.
    VANEProxyClientHttpHdrListAdd(&list.head, &list.tail, "X", nullptr);
    VANEProxyClientHttpHdrListAdd(&list.head, &list.tail, nullptr, "y");
    int count = 0;
    for (const VANEProxyHttpHdrNode *n = list.head; n != nullptr; n = n->next) {
        ++count;
    }
    EXPECT_EQ(3, count);
    // Freeing releases every node and resets both head and tail to null.
    VANEProxyClientHttpHdrListFree(&list.head, &list.tail);
    EXPECT_EQ(nullptr, list.head);
    EXPECT_EQ(nullptr, list.tail);
}

} // namespace
