/*
 * Checks a default-constructed Channel: it starts closed, refuses every transfer, validates Open
 * arguments before any traffic, reverses byte order in Convert and selects a digest by its name.
 */
#include "lib/channel/channel.h"
#include "lib/channel/channel_status.h"

#include <gtest/gtest.h>

namespace {

TEST(ChannelTest, ClosedChannelRefusesTransfers) {
    Channel channel;
    EXPECT_TRUE(channel.IsClosed());
    char buffer[4] = {'k', 'e', 'e', 'p'};
    // Preset to 99, so the check below proves that a zero-size Read resets the count to 0 instead
    // of leaving it.
    unsigned long count = 99;
    EXPECT_EQ(channel.Read(buffer, 0, count), 0);
    EXPECT_EQ(count, 0U);
    EXPECT_EQ(channel.Read(buffer, 4), ChannelStatus::IO_ERROR);
    EXPECT_EQ(channel.Write(buffer, 4), ChannelStatus::IO_ERROR);
    EXPECT_EQ(channel.FlushWrite(0), -1);
    // Preset to 7: a failed ReadInt32 must leave its output untouched.
    unsigned int value = 7;
    EXPECT_EQ(channel.ReadInt32(&value), ChannelStatus::IO_ERROR);
    EXPECT_EQ(value, 7U);
    unsigned long long received = 0;
    EXPECT_EQ(channel.Sendfile(0, 0, 10, nullptr), ChannelStatus::IO_ERROR);
    EXPECT_EQ(channel.Recvfile(0, 0, 10, nullptr, received), ChannelStatus::IO_ERROR);
    EXPECT_EQ(channel.ConvertToSSLChannel(false), ChannelStatus::IO_ERROR);

    std::string address = "x";
    int port = 5;
    // On a closed channel GetPeerInfo still returns 0, but it clears both outputs, which were
    // preset to non-empty values.
    EXPECT_EQ(channel.GetPeerInfo(address, port), 0);
    EXPECT_EQ(address, "");
    EXPECT_EQ(port, 0);
    channel.Close(true); // closing a closed channel is harmless
    EXPECT_TRUE(channel.IsClosed());
}

TEST(ChannelTest, OpenRejectsBadArgumentsWithoutTraffic) {
    Channel channel;
    // A null host and a negative port or descriptor are rejected as INVALID_ARGUMENT, and each
    // rejection leaves the channel closed.
    EXPECT_EQ(channel.Open(nullptr, 5510), ChannelStatus::INVALID_ARGUMENT);
    EXPECT_EQ(channel.Open("127.0.0.1", -1), ChannelStatus::INVALID_ARGUMENT);
    // Only IP literals are connected; a name is never resolved.
    EXPECT_EQ(channel.Open("backup.example.com", 5510), ChannelStatus::IO_ERROR);
    EXPECT_EQ(channel.Open(-1, false), ChannelStatus::INVALID_ARGUMENT);
    EXPECT_TRUE(channel.IsClosed());
}

TEST(ChannelTest, ConvertReversesBytes) {
    Channel channel;
    // Each width is reversed byte by byte: 0x1234 becomes 0x3412, and 0x01020304 becomes
    // 0x04030201.
    EXPECT_EQ(channel.Convert(static_cast<unsigned short>(0x1234)), 0x3412);
    EXPECT_EQ(channel.Convert(0x01020304U), 0x04030201U);
    EXPECT_EQ(channel.Convert(0x0102030405060708ULL), 0x0807060504030201ULL);
}

TEST(ChannelTest, DigestNamesAreOpenSsls) {
    Channel channel;
    // An unknown digest name fails and leaves no hash active, so GetHash stays empty. Disabling
    // with an empty name succeeds and clears it again.
    EXPECT_FALSE(channel.EnableHash(true, "no-such-digest"));
    EXPECT_EQ(channel.GetHash(), "");
    EXPECT_TRUE(channel.EnableHash(true, "sha256"));
    EXPECT_EQ(channel.GetHash(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_TRUE(channel.EnableHash(false, ""));
    EXPECT_EQ(channel.GetHash(), "");
}

TEST(ChannelTest, CertificateVerificationIsOnUntilTheCallerAllowsUntrusted) {
    Channel channel;
    EXPECT_FALSE(channel.IsAllowingUntrust());
    channel.SetAllowUntrust(true);
    EXPECT_TRUE(channel.IsAllowingUntrust());
}

} // namespace
