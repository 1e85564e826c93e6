/*
 * Exercises the proxy client's authentication code against scripted proxies. The NTLM hash and
 * response helpers are checked against known answers. The negotiate and authenticate messages are
 * then decoded field by field. Finally the Basic and NTLM handshakes run over a socket pair: its
 * proxy side replays canned answers and records every byte the client sent. Helpers build
 * challenge messages and read little-endian length/offset descriptors, so tests can inspect the
 * wire layout directly rather than trusting the encoder. The log test turns on debug logging to a
 * file, runs both handshakes, then searches the file for any credential text.
 */
#include "core/lib/log/logger.h"
#include "testing/support/temp_dir.h"
#include "testing/support/socket_pair.h"
#include "vaneproxy/std/lib/vaneproxyclient_auth.h"
#include "vaneproxy/std/lib/vaneproxyclient_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using vanetest::SocketPair;

// Renders bytes as lower-case hex, two digits per byte, high nibble first; e.g. byte 0xab becomes
// "ab", so a 16-byte hash becomes 32 characters.
std::string hex(const unsigned char *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
std::string hex(const Bytes &b) {
    return hex(b.data(), b.size());
}

// Widens ASCII to little-endian UTF-16 by appending a zero byte after each character, e.g. "WS"
// becomes 57 00 53 00; authenticate-message names are compared in this form.
Bytes utf16(const std::string &ascii) {
    Bytes out;
    for (char c : ascii) {
        out.push_back(static_cast<unsigned char>(c));
        out.push_back(0);
    }
    return out;
}

// Little-endian 16-bit read: the byte at `at` is the low half.
size_t u16(const Bytes &m, size_t at) {
    return m[at] | (m[at + 1] << 8);
}
// Joins two 16-bit halves, low half first, e.g. bytes 40 00 00 00 give 64.
size_t u32(const Bytes &m, size_t at) {
    return u16(m, at) | (u16(m, at + 2) << 16);
}
// The bytes a length/offset field of a message points at.
Bytes field(const Bytes &m, size_t at) {
    // A descriptor holds length at `at`, maximum length at at+2 (these must agree) and a 32-bit
    // offset at at+4.
    EXPECT_EQ(u16(m, at), u16(m, at + 2));
    const size_t offset = u32(m, at + 4);
    const size_t length = u16(m, at);
    // Records a failure when the field would run past the end of the message.
    EXPECT_LE(offset + length, m.size());
    return Bytes(m.begin() + offset, m.begin() + offset + length);
}

// The server challenge placed at offset 24 of each built challenge and fed directly to the
// response calculation in the known-answer test.
const unsigned char kServerChallenge[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

// A challenge message; target information appended when given.
Bytes challenge(const Bytes &targetInfo, unsigned char firstFlagsByte = 0x05) {
    // The base header is 32 bytes. With target information it grows to 48, so that the descriptor
    // at 40..47 fits and the information can follow at offset 48.
    Bytes m(targetInfo.empty() ? 32 : 48, 0);
    std::memcpy(m.data(), "NTLMSSP", 8);
    // Message type 2 at offset 8 marks a challenge.
    m[8] = 2;
    // Only the first flags byte is a parameter; AuthenticateLayoutV1 expects it to come back alone
    // as the whole flags word of the answer.
    m[20] = firstFlagsByte;
    m[21] = 0x82;
    m[22] = 0x89;
    m[23] = 0xe2;
    std::memcpy(m.data() + 24, kServerChallenge, 8);
    if (!targetInfo.empty()) {
        // Length and maximum length are each written as one byte, so the target information given
        // here must stay under 256 bytes.
        m[40] = m[42] = static_cast<unsigned char>(targetInfo.size());
        m[44] = 48;
        m.insert(m.end(), targetInfo.begin(), targetInfo.end());
    }
    return m;
}

// Wraps a message as the Base64 header line a 407 answer carries, ending in CRLF.
// "Proxy-Authenticate: NTLM " is 25 characters, which the lower-case-header case relies on with
// substr(25).
std::string challengeHeader(const Bytes &message) {
    std::string encoded;
    ToBase64(&encoded, message.data(), message.size());
    return "Proxy-Authenticate: NTLM " + encoded + "\r\n";
}

// Published NTLM test values: user "User", domain "Domain", password
// "Password", server challenge 0123456789abcdef.
TEST(NtlmHashes, PublishedKnownAnswers) {
    // The NT hash comes back as 21 bytes, 16 hash bytes then five zeros, which is three seven-byte
    // DES keys' worth for the 24-byte response.
    const Bytes nt = ntlm_hash_nt_password("Password");
    ASSERT_EQ(21u, nt.size());
    EXPECT_EQ("a4f49c406510bdcab6824ee7c30fd852", hex(nt.data(), 16));
    EXPECT_EQ("0000000000", hex(nt.data() + 16, 5));
    // An empty password still yields a full 16-byte hash rather than an error.
    EXPECT_EQ("3125188c8daba47d39b6c5ee641c39e7", hex(ntlm_hash_nt_password("").data(), 16));

    const Bytes lm = ntlm_hash_lm_password("Password");
    EXPECT_EQ("e52cac67419a9a224a3b108f3fa6cb6d", hex(lm));

    // Each response is 24 bytes. The NT and LM answers to the same challenge reappear below as the
    // two response fields of the V1 authenticate message.
    unsigned char response[24];
    ASSERT_EQ(24, ntlm_calc_resp(response, nt.data(), kServerChallenge));
    EXPECT_EQ("67c43011f30298a2ad35ece64f16331c44bdbed927841f94", hex(response, 24));
    ASSERT_EQ(24, ntlm_calc_resp(response, lm.data(), kServerChallenge));
    EXPECT_EQ("98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13", hex(response, 24));
}

// Only the first 14 characters count and case is folded. The lower-case letters and the extra
// "OPQRS" change nothing, while dropping the 14th character does.
TEST(NtlmHashes, LmHashUsesOnlyFourteenUpperCaseBytes) {
    EXPECT_EQ(hex(ntlm_hash_lm_password("ABCDEFGHIJKLMN")),
              hex(ntlm_hash_lm_password("abcdefghijklmnOPQRS")));
    EXPECT_NE(hex(ntlm_hash_lm_password("ABCDEFGHIJKLM")),
              hex(ntlm_hash_lm_password("ABCDEFGHIJKLMN")));
}

// The seven input bytes are spread over eight key bytes, seven bits each in the top bits. The low
// bit of every byte is set for odd parity.
TEST(NtlmHashes, DesKeyHasOddParity) {
    const unsigned char seven[7] = {0xff, 0x00, 0x12, 0x34, 0x56, 0x78, 0x9a};
    unsigned char key[8];
    setup_des_key(seven, key);
    for (unsigned char b : key) {
        // Streams the failing byte value into the failure message.
        EXPECT_EQ(1, __builtin_popcount(b) % 2) << static_cast<int>(b);
    }
    EXPECT_EQ(0xfe, key[0] & 0xfe);
    EXPECT_EQ(0x80, key[1] & 0xfe); // last bit of byte 0, first six of byte 1
}

TEST(NtlmMessages, NegotiateLayout) {
    VANE_PROXY_AUTH_DATA auth;
    auth.user_name = "user";
    auth.password = "pw";
    auth.domain = "corp";
    auth.host = "mac-01";
    // Runs once with ntlm_v2 off and once with it on; only the flags word is expected to differ.
    for (int v2 = 0; v2 < 2; ++v2) {
        auth.ntlm_v2 = v2;
        std::string encoded;
        // The return is the decoded message length, 42 = 32 header + 6 workstation + 4 domain
        // bytes, not the Base64 string length.
        ASSERT_EQ(32 + 6 + 4, VANEProxyClientPrepareNTLMRequest(&encoded, &auth));
        Bytes m;
        ASSERT_EQ(42, FromBase64(&m, encoded.c_str()));
        EXPECT_EQ(0, std::memcmp(m.data(), "NTLMSSP\0", 8));
        EXPECT_EQ(1u, u32(m, 8));
        EXPECT_EQ(v2 ? 0x00088205u : 0x00008201u, u32(m, 12));
        // The domain starts at 38, right after the workstation name, which starts at 32 just past
        // the header. Both are upper-cased and carry no terminator.
        EXPECT_EQ(38u, u32(m, 20));
        EXPECT_EQ(32u, u32(m, 28));
        const Bytes domain = field(m, 16);
        const Bytes workstation = field(m, 24);
        EXPECT_EQ("CORP", std::string(domain.begin(), domain.end()));
        EXPECT_EQ("MAC-01", std::string(workstation.begin(), workstation.end()));
    }
    std::string encoded;
    // A null auth record is refused with the bad-parameter code.
    EXPECT_EQ(PROXY_RESULT_BAD_PARAMETER, VANEProxyClientPrepareNTLMRequest(&encoded, nullptr));
}

TEST(NtlmMessages, AuthenticateLayoutV1) {
    VANE_PROXY_AUTH_DATA auth;
    auth.user_name = "User";
    auth.password = "Password";
    auth.domain = "Domain";
    auth.host = "ws";
    auth.nt_response = 1;
    auth.lm_response = 1;
    // A first flags byte of 0x80 or more must not spill into the other bytes.
    const Bytes c = challenge({}, 0x95);
    Bytes m;
    // Expected size: 64 header + 12 (DOMAIN) + 8 (User) + 4 (WS) + 24 LM + 24 NT = 136.
    ASSERT_EQ(64 + 12 + 8 + 4 + 24 + 24,
              VANEProxyClientNTLMResponseType3Cal(&m, c.data(), static_cast<int>(c.size()), &auth));
    EXPECT_EQ(0, std::memcmp(m.data(), "NTLMSSP\0", 8));
    EXPECT_EQ(3u, u32(m, 8));
    EXPECT_EQ(64u, u32(m, 32));                   // domain first
    EXPECT_EQ(64u + 12, u32(m, 40));              // then user
    EXPECT_EQ(64u + 12 + 8, u32(m, 48));          // then workstation
    EXPECT_EQ(64u + 12 + 8 + 4, u32(m, 16));      // LM response
    EXPECT_EQ(64u + 12 + 8 + 4 + 24, u32(m, 24)); // NT response
    // The session key field is empty.
    EXPECT_EQ(0u, u16(m, 52));
    // The empty session key's offset points at the message end, 136.
    EXPECT_EQ(m.size(), u32(m, 56));
    EXPECT_EQ(0x95u, u32(m, 60));
    EXPECT_EQ(utf16("DOMAIN"), field(m, 28));
    EXPECT_EQ(utf16("User"), field(m, 36));
    EXPECT_EQ(utf16("WS"), field(m, 44));
    // These are the same values as the known-answer test. With both response flags set, the LM
    // answer takes the first slot and the NT answer the second.
    EXPECT_EQ("98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13", hex(field(m, 12)));
    EXPECT_EQ("67c43011f30298a2ad35ece64f16331c44bdbed927841f94", hex(field(m, 20)));
}

TEST(NtlmMessages, AuthenticateLayoutV2) {
    VANE_PROXY_AUTH_DATA auth;
    auth.user_name = "user";
    auth.password = "secret";
    auth.domain = "";
    auth.host = "";
    auth.ntlm_v2 = 1;
    // Twelve bytes of target information, which must reappear unchanged inside the NTLMv2
    // response.
    const Bytes info = {2, 0, 4, 0, 'D', 0, 'C', 0, 0, 0, 0, 0};
    const Bytes c = challenge(info);
    Bytes first;
    Bytes second;
    // Two answers to one challenge are made so their client challenges can be compared.
    ASSERT_GT(
        VANEProxyClientNTLMResponseType3Cal(&first, c.data(), static_cast<int>(c.size()), &auth),
        0);
    ASSERT_GT(
        VANEProxyClientNTLMResponseType3Cal(&second, c.data(), static_cast<int>(c.size()), &auth),
        0);
    const Bytes lm = field(first, 12);
    const Bytes nt = field(first, 20);
    ASSERT_EQ(24u, lm.size());
    // The NTLMv2 response is 48 fixed bytes plus the target information: here 16 proof + 28 header
    // + 12 info + 4 trailing = 60.
    ASSERT_EQ(48u + info.size(), nt.size());
    // The part after the 16-byte proof starts with the bytes 1, 1.
    EXPECT_EQ(1, nt[16]);
    EXPECT_EQ(1, nt[17]);
    EXPECT_EQ(Bytes(lm.begin() + 16, lm.end()), Bytes(nt.begin() + 32, nt.begin() + 40))
        << "LMv2 and NTLMv2 carry the same client challenge";
    // The target information sits from offset 44 up to four bytes before the end.
    EXPECT_EQ(info, Bytes(nt.begin() + 44, nt.end() - 4));
    // An empty domain and an empty host give empty fields rather than a refusal.
    EXPECT_TRUE(field(first, 28).empty());
    EXPECT_TRUE(field(first, 44).empty());
    const Bytes otherLm = field(second, 12);
    EXPECT_NE(Bytes(lm.begin() + 16, lm.end()), Bytes(otherLm.begin() + 16, otherLm.end()))
        << "each answer draws a fresh client challenge";

    // A challenge without target information still gets an answer.
    const Bytes shortChallenge = challenge({});
    Bytes m;
    ASSERT_GT(VANEProxyClientNTLMResponseType3Cal(&m, shortChallenge.data(),
                                                  static_cast<int>(shortChallenge.size()), &auth),
              0);
    // Without target information the NT response is the 48-byte fixed part alone.
    EXPECT_EQ(48u, field(m, 20).size());
}

// The proxy's lengths and offsets are checked before anything is copied.
TEST(NtlmMessages, MalformedChallengesAreRefused) {
    VANE_PROXY_AUTH_DATA auth;
    auth.user_name = "user";
    auth.password = "secret";
    auth.domain = "d";
    auth.host = "h";
    auth.ntlm_v2 = 1;
    // These are four corrupted challenges. The first has a length of 200 in a 52-byte message. The
    // next two have offsets of 255 and above 2 GiB. The last is a message cut short.
    Bytes beyond = challenge({1, 2, 3, 4});
    beyond[40] = 200; // target info longer than the message
    Bytes farOffset = challenge({1, 2, 3, 4});
    farOffset[44] = 0xff;
    Bytes hugeOffset = challenge({1, 2, 3, 4});
    hugeOffset[47] = 0x80; // offset above 2 GiB
    Bytes tooShort = challenge({});
    // At 28 bytes the message ends four bytes short of the end of the server challenge at 24..31.
    tooShort.resize(28);
    for (const Bytes &c : {beyond, farOffset, hugeOffset, tooShort}) {
        Bytes m;
        // Every malformed challenge gives -1; the output buffer is not inspected.
        EXPECT_EQ(-1, VANEProxyClientNTLMResponseType3Cal(&m, c.data(), static_cast<int>(c.size()),
                                                          &auth));
    }
}

TEST(ProxyAuthParameters, MissingItemsFailBeforeAnythingIsSent) {
    PROXY_TARGET_INFO target{"203.0.113.5", 5510};
    PROXY_TARGET_INFO emptyHost{"", 5510};
    VANE_PROXY_AUTH_DATA full;
    full.user_name = "u";
    full.password = "";
    full.domain = "";
    full.host = "";
    // Only user_name must be non-empty; empty password, domain and host pass the check.
    EXPECT_EQ(0, auth_parameter_valid_check(&full, &target)) << "empty password, domain, host";

    // Copies the full record with one member replaced through a pointer-to-member, so each bad
    // record differs from the good one in exactly one field.
    auto without = [&](const char *VANE_PROXY_AUTH_DATA::*member, const char *value) {
        VANE_PROXY_AUTH_DATA data = full;
        data.*member = value;
        return data;
    };
    const VANE_PROXY_AUTH_DATA bad[] = {
        without(&VANE_PROXY_AUTH_DATA::user_name, nullptr),
        without(&VANE_PROXY_AUTH_DATA::user_name, ""),
        without(&VANE_PROXY_AUTH_DATA::password, nullptr),
        without(&VANE_PROXY_AUTH_DATA::domain, nullptr),
        without(&VANE_PROXY_AUTH_DATA::host, nullptr),
    };
    EXPECT_EQ(PROXY_RESULT_BAD_PARAMETER, auth_parameter_valid_check(nullptr, &target));
    EXPECT_EQ(PROXY_RESULT_BAD_PARAMETER, auth_parameter_valid_check(&full, nullptr));
    EXPECT_EQ(PROXY_RESULT_BAD_PARAMETER, auth_parameter_valid_check(&full, &emptyHost));
    for (const VANE_PROXY_AUTH_DATA &data : bad) {
        EXPECT_EQ(PROXY_RESULT_BAD_PARAMETER, auth_parameter_valid_check(&data, &target));
        // All three handshakes share the (socket, auth, target) signature and must refuse the same
        // records.
        for (auto handshake : {VANEProxyClientHandleBASICAuth, VANEProxyClientHandleNTLMv1Auth,
                               VANEProxyClientHandleNTLMv2Auth}) {
            SocketPair pair;
            EXPECT_EQ(PROXY_RESULT_BAD_PARAMETER, handshake(pair.client(), &data, &target));
            // Nothing received shows the check runs before any CONNECT is written.
            EXPECT_EQ("", pair.received());
        }
    }
}

// Splits the client's byte stream after each CRLFCRLF, keeping the terminator; trailing bytes
// without one are dropped. The requests checked here carry no body.
std::vector<std::string> requestsIn(const std::string &stream) {
    std::vector<std::string> requests;
    size_t start = 0;
    size_t end;
    while ((end = stream.find("\r\n\r\n", start)) != std::string::npos) {
        requests.push_back(stream.substr(start, end + 4 - start));
        start = end + 4;
    }
    return requests;
}

// Returns the value after "Proxy-Authorization: " (21 characters) up to its CRLF, or "" when the
// header is absent.
std::string authorizationOf(const std::string &request) {
    const size_t at = request.find("Proxy-Authorization: ");
    return at == std::string::npos ? ""
                                   : request.substr(at + 21, request.find("\r\n", at) - at - 21);
}

// Basic puts the password on the wire in the clear, so it goes only to a
// proxy that asked for Basic in its answer to a request without credentials.
TEST(ProxyBasicAuth, CredentialsOnlyAfterTheProxyAsksForBasic) {
    // Offers NTLM and, in a lower-case header, Basic; its 3-byte body must be drained before the
    // following answer is read.
    const std::string basic407 = "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\n"
                                 "proxy-authenticate: Basic realm=\"office\"\r\n"
                                 "Content-Length: 3\r\n\r\nxyz";
    // Offers NTLM and Negotiate but never Basic, so the client has no scheme it may use.
    const std::string ntlm407 = "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\n"
                                "Proxy-Authenticate: Negotiate\r\n\r\n";
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    // `authorizations` lists the Proxy-Authorization value of each request sent, "" for a request
    // without one.
    struct Case {
        const char *name;
        const char *password;
        std::string answers;
        int expected;
        std::vector<std::string> authorizations;
    } cases[] = {
        {"open proxy", "pw", ok, 0, {""}},
        {"proxy asks for Basic", "pw", basic407 + ok, 0, {"", "Basic dXNlcjpwdw=="}},
        {"empty password", "", basic407 + ok, 0, {"", "Basic dXNlcjo="}},
        {"proxy offers only NTLM", "pw", ntlm407, PROXY_RESULT_AUTH_REFUSED, {""}},
        {"credentials refused",
         "pw",
         basic407 + basic407,
         PROXY_RESULT_AUTH_REFUSED,
         {"", "Basic dXNlcjpwdw=="}},
        {"forbidden", "pw", "HTTP/1.1 403 Forbidden\r\n\r\n", PROXY_RESULT_AUTH_REFUSED, {""}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        pair.answer(c.answers);
        VANE_PROXY_AUTH_DATA auth;
        auth.user_name = "user";
        auth.password = c.password;
        auth.domain = "";
        auth.host = "";
        PROXY_TARGET_INFO target{"203.0.113.5", 5510};
        // In every case the first CONNECT goes without credentials; a second one is sent only
        // after a 407 that offers Basic.
        EXPECT_EQ(c.expected, VANEProxyClientHandleBASICAuth(pair.client(), &auth, &target));
        std::vector<std::string> authorizations;
        for (const std::string &request : requestsIn(pair.received())) {
            // Every request, retries included, must start with the CONNECT line for the target.
            EXPECT_EQ(0u, request.find("CONNECT 203.0.113.5:5510 HTTP/1.1\r\n"));
            authorizations.push_back(authorizationOf(request));
        }
        EXPECT_EQ(c.authorizations, authorizations);
    }
}

TEST(ProxyNtlmAuth, ExchangeOutcomes) {
    const Bytes info = {2, 0, 2, 0, 'X', 0, 0, 0, 0, 0};
    // Claims 100 bytes of target information in a 58-byte message (48 header + 10 info).
    Bytes badInfo = challenge(info);
    badInfo[40] = 100;
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    // Each 407 carries a 2-byte body the client must drain before reading the next answer.
    auto answer407 = [](const std::string &headers) {
        return "HTTP/1.1 407 Auth\r\n" + headers + "Content-Length: 2\r\n\r\nno";
    };
    struct Case {
        const char *name;
        std::string answers;
        int expected;
        // `requests` is the number of CONNECTs the client should have sent.
        size_t requests;
    } cases[] = {
        {"no challenge needed", ok, 0, 1},
        {"challenge answered", answer407(challengeHeader(challenge(info))) + ok, 0, 2},
        {"lower-case header",
         answer407("proxy-authenticate: NTLM " + challengeHeader(challenge(info)).substr(25)) + ok,
         0, 2},
        {"only Basic offered", answer407("Proxy-Authenticate: Basic realm=\"x\"\r\n"),
         PROXY_RESULT_AUTH_REFUSED, 1},
        {"challenge not Base64", answer407("Proxy-Authenticate: NTLM ***\r\n"),
         PROXY_RESULT_AUTH_REFUSED, 1},
        {"challenge too short", answer407(challengeHeader(Bytes(20, 1))), PROXY_RESULT_AUTH_REFUSED,
         1},
        {"target info outside", answer407(challengeHeader(badInfo)), PROXY_RESULT_AUTH_REFUSED, 1},
        {"answer refused", answer407(challengeHeader(challenge(info))) + answer407(""),
         PROXY_RESULT_AUTH_REFUSED, 2},
        {"proxy closes", answer407(challengeHeader(challenge(info))), PROXY_RESULT_AUTH_REFUSED, 2},
    };
    for (const Case &c : cases) {
        // Both NTLM versions must give the same outcome and request count for each case.
        for (auto handshake : {VANEProxyClientHandleNTLMv1Auth, VANEProxyClientHandleNTLMv2Auth}) {
            SCOPED_TRACE(c.name);
            SocketPair pair;
            pair.answer(c.answers);
            pair.endAnswers();
            VANE_PROXY_AUTH_DATA auth;
            auth.user_name = "user";
            auth.password = "pw";
            auth.domain = "corp";
            auth.host = "mac";
            PROXY_TARGET_INFO target{"backup.example.com", 5510};
            EXPECT_EQ(c.expected, handshake(pair.client(), &auth, &target));
            EXPECT_EQ(c.requests, requestsIn(pair.received()).size());
        }
    }
}

// The handshakes log every request they send; the credentials in it must not
// reach the log at any level.
TEST(ProxyAuthLog, CredentialsNeverReachTheLog) {
    vanetest::TempDir dir;
    const std::string path = dir.file("log.txt");
    ASSERT_EQ(0, Logger::Initialize(Logger::TYPE_FILE, path, "", "", 9, 1));
    // Debug level for the proxy component, so request logging at any level would be captured.
    Logger::SetCompLevel("DEFAULT", "proxy_debug", Logger::LEVEL_DEBUG);

    const char *password = "S3cr3t-pw";
    VANE_PROXY_AUTH_DATA auth;
    auth.user_name = "alice";
    auth.password = password;
    auth.domain = "corp";
    auth.host = "mac";
    PROXY_TARGET_INFO target{"backup.example.com", 5510};
    std::string sent;
    {
        SocketPair pair;
        pair.answer("HTTP/1.1 407 A\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n"
                    "HTTP/1.1 200 OK\r\n\r\n");
        EXPECT_EQ(0, VANEProxyClientHandleBASICAuth(pair.client(), &auth, &target));
        sent += pair.received();
    }
    {
        SocketPair pair;
        pair.answer("HTTP/1.1 407 A\r\n" + challengeHeader(challenge({2, 0, 0, 0})) +
                    "\r\nHTTP/1.1 200 OK\r\n\r\n");
        EXPECT_EQ(0, VANEProxyClientHandleNTLMv2Auth(pair.client(), &auth, &target));
        sent += pair.received();
    }
    Logger::Destroy("DEFAULT");

    const std::string log = vanetest::readFile(path);
    // Both schemes log the header with its value replaced by <hidden>.
    EXPECT_NE(std::string::npos, log.find("Proxy-Authorization: Basic <hidden>")) << log;
    EXPECT_NE(std::string::npos, log.find("Proxy-Authorization: NTLM <hidden>")) << log;
    EXPECT_EQ(std::string::npos, log.find(password));
    const std::vector<std::string> requests = requestsIn(sent);
    // Two requests per handshake: the bare CONNECT, then the one with credentials.
    ASSERT_EQ(4u, requests.size());
    for (const std::string &request : requests) {
        const std::string value = authorizationOf(request);
        if (!value.empty()) {
            // The token after the scheme name must not appear in the log, as well as the raw
            // password.
            EXPECT_EQ(std::string::npos, log.find(value.substr(value.find(' ') + 1))) << value;
        }
    }
}

} // namespace
