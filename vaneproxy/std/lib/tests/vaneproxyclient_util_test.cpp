/*
 * Unit tests for the text helpers the proxy client uses: UTF-8 to UTF-16LE conversion, Base64 both
 * ways, upper-casing, whitespace trimming, bounded copying, substring extraction and masking of
 * credentials in a logged request.
 */
#include "vaneproxy/std/lib/vaneproxyclient_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// StrToUnicode replaces the output's content (it starts as old) and returns the UTF-16LE byte
// count. A character outside the BMP becomes a surrogate pair of four bytes.
TEST(ProxyText, Utf16LittleEndian) {
    struct Case {
        const char *utf8;
        std::string utf16;
    } cases[] = {
        {"Ab", std::string("A\0b\0", 4)},
        {"\xc3\xa9", std::string("\xe9\0", 2)},                   // e acute
        {"\xe2\x82\xac", std::string("\xac\x20", 2)},             // euro sign
        {"\xf0\x9f\x98\x80", std::string("\x3d\xd8\x00\xde", 4)}, // outside the BMP
        {"", ""},
    };
    for (const Case &c : cases) {
        std::string out = "old";
        EXPECT_EQ(static_cast<int>(c.utf16.size()), StrToUnicode(&out, c.utf8)) << c.utf8;
        EXPECT_EQ(c.utf16, out) << c.utf8;
    }
    // Each malformed UTF-8 input, and the null pointer below, gives -1.
    for (const char *bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "a\x80"}) {
        std::string out;
        EXPECT_EQ(-1, StrToUnicode(&out, bad));
    }
    std::string out;
    EXPECT_EQ(-1, StrToUnicode(&out, nullptr));
}

// Covers zero, one and two bytes left over after full three-byte groups, which encode with no, two
// or one padding characters. FromBase64 returns the decoded byte count. A length that is not a
// multiple of four, or a character outside the alphabet, gives a negative result.
TEST(ProxyText, Base64BothWays) {
    const char *plain[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
    const char *encoded[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
    for (size_t i = 0; i < 7; ++i) {
        std::string text;
        ASSERT_EQ(0, ToBase64(&text, reinterpret_cast<const unsigned char *>(plain[i]),
                              std::strlen(plain[i])));
        EXPECT_EQ(encoded[i], text);
        std::vector<unsigned char> bytes;
        ASSERT_EQ(static_cast<int>(std::strlen(plain[i])), FromBase64(&bytes, encoded[i]));
        EXPECT_EQ(plain[i], std::string(bytes.begin(), bytes.end()));
    }
    std::vector<unsigned char> bytes;
    EXPECT_LT(FromBase64(&bytes, "Zm9"), 0);
    EXPECT_LT(FromBase64(&bytes, "Zm9*"), 0);
}

TEST(ProxyText, SmallHelpers) {
    // Only ASCII letters change: the multibyte sequence passes through unchanged, and null yields
    // an empty string.
    EXPECT_EQ("ABC-\xc3\xa9Z", StrToUpper("abC-\xc3\xa9z"));
    EXPECT_EQ("", StrToUpper(nullptr));

    char line[] = "Value \t\r\n";
    VANEProxyClientStrimWhiteSpace(line);
    EXPECT_STREQ("Value", line);

    char copy[4];
    // The copy is cut to size - 1 bytes and NUL-terminated; a null source leaves an empty string.
    UTF8ToNativeChar("abcdef", copy, sizeof(copy));
    EXPECT_STREQ("abc", copy);
    UTF8ToNativeChar(nullptr, copy, sizeof(copy));
    EXPECT_STREQ("", copy);

    // The arguments are start and length. A zero length, or a range ending past the string (3 + 3
    // > 5), gives no value.
    EXPECT_EQ("ell", VANEProxyClientSubString("hello", 1, 3).value_or("-"));
    EXPECT_EQ("hello", VANEProxyClientSubString("hello", 0, 5).value_or("-"));
    EXPECT_FALSE(VANEProxyClientSubString("hello", 1, 0));
    EXPECT_FALSE(VANEProxyClientSubString("hello", 3, 3));
    EXPECT_FALSE(VANEProxyClientSubString("hello", 9, 1));
}

TEST(ProxyText, MaskedRequestKeepsEverythingButTheCredentials) {
    // Only the token after the scheme is replaced; the lower-case header name and the rest of the
    // request stay byte for byte.
    const std::string request = "CONNECT a:1 HTTP/1.1\r\nHost: a:1\r\n"
                                "proxy-authorization: Basic dXNlcjpwdw==\r\n\r\n";
    EXPECT_EQ("CONNECT a:1 HTTP/1.1\r\nHost: a:1\r\nproxy-authorization: Basic <hidden>\r\n\r\n",
              VANEProxyClientMaskRequest(request));
}

} // namespace
