/*
 * Checks ProtocolClient without a server: how a server name becomes the TLS host name, how stream
 * results map to channel statuses, and what SendRequest, RecvResponse and Request return when the
 * channel fails or was never set up.
 */
#include "lib/channel/channel_status.h"
#include "lib/connection/protocol_client.h"

#include "lib/connection/bad_channel.h"
#include "lib/protocol/pstream.h"

#include <gtest/gtest.h>

namespace {

// A port is dropped only after a host name, an IPv4 address or a bracketed IPv6 address; a bare
// IPv6 address, whose colons could hold a port, is kept whole, and an empty name stays empty.
TEST(ProtocolClientTest, TlsHostNameDropsThePortButKeepsAnIPv6Address) {
    const struct {
        const char *serverName;
        const char *hostname;
    } cases[] = {
        {"backup.test:5510", "backup.test"},
        {"backup.test", "backup.test"},
        {"10.0.0.7:5510", "10.0.0.7"},
        {"::1", "::1"},
        {"fe80::1:5510", "fe80::1:5510"}, // no brackets: all of it is the address
        {"[2001:db8::5]:5510", "2001:db8::5"},
        {"[2001:db8::5]", "2001:db8::5"},
        {"", ""},
    };
    for (const auto &c : cases) {
        // The input name is streamed with the check so a failing case shows which one it was.
        EXPECT_EQ(ProtocolClient::SslHostnameOf(c.serverName), c.hostname) << c.serverName;
    }
}

TEST(ProtocolClientTest, StreamResultsBecomeStatusCodes) {
    PStream stream;
    const ProtocolClient client(stream, Connection());
    // Zero and positive results, such as a byte count of 12, are success. Each negative result has
    // its own status, and -2 and -3 are both an I/O error.
    const int cases[][2] = {{0, ChannelStatus::SUCCESS},       {12, ChannelStatus::SUCCESS},
                            {-1, ChannelStatus::SYSTEM_ERROR}, {-2, ChannelStatus::IO_ERROR},
                            {-3, ChannelStatus::IO_ERROR},     {-4, ChannelStatus::LOCAL_DISK_FULL},
                            {-5, ChannelStatus::SYSTEM_ERROR}, {-6, ChannelStatus::SYSTEM_ERROR},
                            {-7, ChannelStatus::FILE_TOO_BIG}};
    for (const auto &c : cases) {
        EXPECT_EQ(client.ConvertStreamErrorToErrorCode(c[0]), c[1]) << c[0];
    }
}

TEST(ProtocolClientTest, FailedTransfersAreInterruptedWhileAnAbortFlagIsSet) {
    PStream stream;
    ProtocolClient client(stream, Connection());
    PObject request;
    request["action"] = "heart_beat";
    PObject response;
    int abort = 0;
    client.SetRecvAbortFlag(&abort);
    // With the flag cleared, a channel that always fails gives IO_ERROR both ways.
    EXPECT_EQ(client.SendRequest(BadChannel::instance(), request), ChannelStatus::IO_ERROR);
    EXPECT_EQ(client.RecvResponse(BadChannel::instance(), response), ChannelStatus::IO_ERROR);
    // Once the flag is set, the same failures come back as -1 instead of IO_ERROR.
    abort = 1;
    EXPECT_EQ(client.SendRequest(BadChannel::instance(), request), -1);
    EXPECT_EQ(client.RecvResponse(BadChannel::instance(), response), -1);
}

TEST(ProtocolClientTest, RequestOnALinkThatWasNeverConfiguredIsASystemError) {
    PStream stream;
    ProtocolClient client(stream, Connection());
    PObject request;
    request["action"] = "heart_beat";
    PObject response;
    // With a default-constructed Connection, Request fails with SYSTEM_ERROR and records no error
    // detail.
    EXPECT_EQ(client.Request(request, response, 10), ChannelStatus::SYSTEM_ERROR);
    EXPECT_TRUE(client.GetLastErrorDetail().isNull());
}

} // namespace
