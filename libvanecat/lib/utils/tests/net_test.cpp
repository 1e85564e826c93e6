/*
 * Table-driven tests for cat::Net. Every literal in kCases goes through ParseIPv4, ParseIPv6,
 * IsIPv4 and IsIPv6, and, when it parses, through the private-range check of its family. The
 * output buffers are pre-filled with sentinels (999 and -7), so a failed parse that wrote anything
 * is caught. A second test feeds over-long and null text.
 */
#include "libvanecat/lib/utils/net.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// One literal and the result expected from each parser. port and parts matter only for the family
// that accepts the literal, and isPrivate is compared with that family's range test.
struct LiteralCase {
    const char *text;
    bool v4;
    bool v6;
    // -1 is expected when the literal carries no port, matching what the parsers report.
    int port;
    std::vector<unsigned int> parts; // octets or groups when it parses
    bool isPrivate;
};

// One table for both parsers and the private-range test: every literal is fed
// to both, so a text accepted by the wrong family shows too.
const LiteralCase kCases[] = {
    {"192.168.1.10", true, false, -1, {192, 168, 1, 10}, true},
    {"192.168.1.10:5510", true, false, 5510, {192, 168, 1, 10}, true},
    {"10.0.0.1", true, false, -1, {10, 0, 0, 1}, true},
    {"172.16.0.1", true, false, -1, {172, 16, 0, 1}, true},
    {"172.31.255.255", true, false, -1, {172, 31, 255, 255}, true},
    {"172.32.0.1", true, false, -1, {172, 32, 0, 1}, false},
    {"172.15.255.255", true, false, -1, {172, 15, 255, 255}, false},
    {"127.0.0.1", true, false, -1, {127, 0, 0, 1}, false},
    {"169.254.1.1", true, false, -1, {169, 254, 1, 1}, false},
    {"8.8.8.8:65535", true, false, 65535, {8, 8, 8, 8}, false},
    {"192.168.1.10:", false, false, 0, {}, false},
    {"192.168.1.10:80x", false, false, 0, {}, false},
    {"192.168.1.10:65536", false, false, 0, {}, false},
    {"192.168.1.10:-1", false, false, 0, {}, false},
    {"256.1.1.1", false, false, 0, {}, false},
    {"1.2.3", false, false, 0, {}, false},
    {"fe80::1", false, true, -1, {0xfe80, 0, 0, 0, 0, 0, 0, 1}, false},
    {"::1", false, true, -1, {0, 0, 0, 0, 0, 0, 0, 1}, false},
    {"[::1]", false, true, -1, {0, 0, 0, 0, 0, 0, 0, 1}, false},
    {"[::1]:5510", false, true, 5510, {0, 0, 0, 0, 0, 0, 0, 1}, false},
    {"1:2:3:4:5:6:7:8", false, true, -1, {1, 2, 3, 4, 5, 6, 7, 8}, false},
    {"1:2:3:4:5:6:7:8:", false, true, -1, {1, 2, 3, 4, 5, 6, 7, 8}, false},
    {"2001:DB8::abcd", false, true, -1, {0x2001, 0xdb8, 0, 0, 0, 0, 0, 0xabcd}, false},
    {"fd12::5", false, true, -1, {0xfd12, 0, 0, 0, 0, 0, 0, 5}, true},
    {"fc00::", false, true, -1, {0xfc00, 0, 0, 0, 0, 0, 0, 0}, true},
    {"fe00::1", false, true, -1, {0xfe00, 0, 0, 0, 0, 0, 0, 1}, false},
    {"::ffff:192.168.0.1", false, true, -1, {0, 0, 0, 0, 0, 0xffff, 0xc0a8, 0x1}, false},
    {"[::ffff:10.1.2.3]:80", false, true, 80, {0, 0, 0, 0, 0, 0xffff, 0x0a01, 0x0203}, false},
    {"::", false, false, 0, {}, false},
    {"1:2:3", false, false, 0, {}, false},
    {"12345::1", false, false, 0, {}, false},
    {"1::2::3", false, false, 0, {}, false},
    {"1:2:3:4:5:6:7:8:9", false, false, 0, {}, false},
    {"[fd00::1]:70000", false, false, 0, {}, false},
    {"[::1]:", false, false, 0, {}, false},
    {"fe80::1%eth0", false, false, 0, {}, false},
    {"g::1", false, false, 0, {}, false},
    {"", false, false, 0, {}, false},
};

TEST(NetTest, LiteralsParseAndClassifyAsTabled) {
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.text);
        // 999 lies outside every octet and group range, so it can only survive if the parser left
        // the buffer alone.
        unsigned int octets[4] = {999, 999, 999, 999};
        unsigned int groups[8] = {999, 999, 999, 999, 999, 999, 999, 999};
        int port4 = -7;
        int port6 = -7;
        // ASSERT ends the whole test at the first literal whose acceptance differs from the table,
        // before its values are compared.
        ASSERT_EQ(cat::Net::ParseIPv4(c.text, octets, &port4) == 0, c.v4);
        ASSERT_EQ(cat::Net::ParseIPv6(c.text, groups, &port6) == 0, c.v6);
        EXPECT_EQ(cat::Net::IsIPv4(c.text), c.v4);
        EXPECT_EQ(cat::Net::IsIPv6(c.text), c.v6);
        if (c.v4) {
            // Comparing as vectors prints all the parts at once on a mismatch.
            EXPECT_EQ(std::vector<unsigned int>(octets, octets + 4), c.parts);
            EXPECT_EQ(port4, c.port);
            EXPECT_EQ(cat::Net::IsLocalAddressv4(octets), c.isPrivate);
        } else {
            // Failure leaves the outputs alone.
            EXPECT_EQ(octets[0], 999U);
            EXPECT_EQ(port4, -7);
        }
        if (c.v6) {
            EXPECT_EQ(std::vector<unsigned int>(groups, groups + 8), c.parts);
            EXPECT_EQ(port6, c.port);
            // For IPv6 only fc00::/7 counts: fd12::5 and fc00:: are private, while fe80::1 and
            // fe00::1 are not.
            EXPECT_EQ(cat::Net::IsLocalAddressv6(groups), c.isPrivate);
        } else {
            EXPECT_EQ(groups[0], 999U);
            EXPECT_EQ(port6, -7);
        }
    }
}

TEST(NetTest, OverlongTextIsNotALiteral) {
    // 200 digits fit no form either parser accepts, even after the IPv6 cut to 127 characters.
    std::string text(200, '1');
    EXPECT_FALSE(cat::Net::IsIPv6(text.c_str()));
    EXPECT_FALSE(cat::Net::IsIPv4(text.c_str()));
    // Null text makes both parsers return -1 before any scan.
    EXPECT_FALSE(cat::Net::IsIPv4(nullptr));
    EXPECT_FALSE(cat::Net::IsIPv6(nullptr));
}

} // namespace
