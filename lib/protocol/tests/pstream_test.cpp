/*
 * Tests PStream's encoding and decoding of PObject values through the pstream_wire helpers: encode
 * and decode pass a value through a channel, Wire gives a channel the test can feed, and
 * CapturedLog collects log text. Each value starts with a one-byte tag: 00 null with a zero length
 * byte, 01 integer with a length byte and that many big-endian bytes, 10 string with a two-byte
 * length, 20 buffer with a four-byte length, 41 and 42 opening arrays and maps that 40 closes. The
 * sections check the exact bytes sent, error codes and the error stack, decoding of each kind and
 * into existing values, the receive limits, stream state, and trace logging that hides secrets.
 */
#include "lib/protocol/tests/pstream_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using pstreamtest::CapturedLog;
using pstreamtest::decode;
using pstreamtest::encode;
using pstreamtest::hex;
using pstreamtest::toHex;
using pstreamtest::Wire;

namespace {

// Builds a map-typed object from the list; an empty list still gives a map.
PObject mapObject(std::initializer_list<std::pair<const std::string, PObject>> members) {
    PObject object;
    object = PObject::map_type(members);
    return object;
}

// asBuffer() converts the null object to a buffer before the bytes are copied in.
PObject bufferObject(const std::string &bytes) {
    PObject object;
    object.asBuffer().assign(bytes.data(), static_cast<unsigned>(bytes.size()));
    return object;
}

} // namespace

// ---- what goes on the wire ----

TEST(PStreamSend, ValuesHaveTheirExactBytes) {
    // One row: a label, the value to encode and the exact bytes expected.
    struct Case {
        const char *name;
        PObject value;
        std::string bytes;
    };
    // _agent comes first because the underscore byte sorts below lowercase letters; on the wire
    // its leading underscore is dropped.
    PObject agent =
        mapObject({{"_agent", mapObject({{"major", PObject(2ULL)}})}, {"action", PObject("auth")}});
    PObject emptyMap;
    emptyMap = PObject::map_type();
    PObject emptyArray;
    emptyArray = PObject::array_type();
    // Integers use the fewest of 1, 2, 4 or 8 bytes: 256 needs two, 70000 needs four since three
    // is never sent, and 2^32 needs eight.
    const std::vector<Case> cases = {
        {"status request", mapObject({{"action", PObject("get_status")}, {"count", PObject(3ULL)}}),
         hex("42"
             "10 00 06 61 63 74 69 6f 6e"
             "10 00 0a 67 65 74 5f 73 74 61 74 75 73"
             "10 00 05 63 6f 75 6e 74"
             "01 01 03"
             "40")},
        {"agent block travels first without its underscore", agent,
         hex("42 10 00 05 61 67 65 6e 74"
             "42 10 00 05 6d 61 6a 6f 72 01 01 02 40"
             "10 00 06 61 63 74 69 6f 6e 10 00 04 61 75 74 68"
             "40")},
        {"null", PObject(), hex("00 00")},
        {"255", PObject(255ULL), hex("01 01 ff")},
        {"256", PObject(256ULL), hex("01 02 01 00")},
        {"300", PObject(300ULL), hex("01 02 01 2c")},
        {"65535", PObject(65535ULL), hex("01 02 ff ff")},
        {"70000", PObject(70000ULL), hex("01 04 00 01 11 70")},
        {"2^32", PObject(4294967296ULL), hex("01 08 00 00 00 01 00 00 00 00")},
        {"2^64-1", PObject(18446744073709551615ULL), hex("01 08 ff ff ff ff ff ff ff ff")},
        {"empty map", emptyMap, hex("42 40")},
        {"empty array", emptyArray, hex("41 40")},
        {"empty string", PObject(""), hex("10 00 00")},
        {"empty buffer", bufferObject(""), hex("20 00 00 00 00")},
        {"buffer", bufferObject(std::string("a\0b", 3)), hex("20 00 00 00 03 61 00 62")},
        {"array",
         [] {
             PObject a;
             a.asArray().push_back(PObject(1ULL));
             a.asArray().push_back(PObject("x"));
             return a;
         }(),
         hex("41 01 01 01 10 00 01 78 40")},
    };
    for (const Case &c : cases) {
        int result = -99;
        std::string bytes = encode(c.value, &result);
        EXPECT_EQ(result, 0) << c.name;
        EXPECT_EQ(toHex(bytes), toHex(c.bytes)) << c.name;
    }
    // The full lengths of the first two encodings, a check on the hex tables themselves.
    EXPECT_EQ(cases[0].bytes.size(), 35u);
    EXPECT_EQ(cases[1].bytes.size(), 39u);
}

TEST(PStreamSend, OnlyTheFirstUnderscoreOfAKeyIsDropped) {
    // "_x" and "x" both travel as "x"; "__y" travels as "_y".
    PObject value =
        mapObject({{"_x", PObject(1ULL)}, {"x", PObject(2ULL)}, {"__y", PObject(3ULL)}});
    // Members go out in key order, __y first, and _x and x both travel as x. The decoder keeps the
    // later one.
    EXPECT_EQ(toHex(encode(value)), toHex(hex("42 10 00 02 5f 79 01 01 03"
                                              "10 00 01 78 01 01 01"
                                              "10 00 01 78 01 01 02 40")));

    PObject received;
    ASSERT_EQ(decode(encode(value), received), 0);
    // Keys are stored as received, so __y comes back as _y.
    EXPECT_EQ(received.getMembers(), (std::vector<std::string>{"_y", "x"}));
    EXPECT_EQ(received["x"].asInteger(), 2u) << "the member sent last wins";
}

// The two-byte string length caps strings at 65535 bytes. One byte more fails with
// PSTREAM_ERR_INVALID, and nothing is written.
TEST(PStreamSend, StringTooLongForItsCountIsRefusedNotCut) {
    int result = 0;
    std::string bytes = encode(PObject(std::string(65536, 'a')), &result);
    EXPECT_EQ(result, PSTREAM_ERR_INVALID);
    EXPECT_TRUE(bytes.empty());

    PObject received;
    ASSERT_EQ(decode(encode(PObject(std::string(65535, 'b'))), received), 0);
    EXPECT_EQ(received.asString().size(), 65535u);
}

// The 70000-byte string cannot be encoded, and the stream records the key path to it, items.name.
// SendObject leaves that path in GetHistory; Send logs it as the error stack and then clears the
// history.
TEST(PStreamSend, FailedMemberIsNamedOnTheErrorStack) {
    PObject items = mapObject({{"name", PObject(std::string(70000, 'n'))}});
    PObject request = mapObject({{"action", PObject("x")}, {"items", items}});
    {
        Wire wire;
        PStream stream;
        EXPECT_EQ(stream.SendObject(wire.channel, request), PSTREAM_ERR_INVALID);
        EXPECT_EQ(stream.GetHistory(), "items.name");
    }
    CapturedLog log;
    Wire wire;
    PStream stream;
    EXPECT_EQ(stream.Send(wire.channel, request), PSTREAM_ERR_INVALID);
    EXPECT_NE(log.text().find("Error stack: items.name"), std::string::npos) << log.text();
    EXPECT_EQ(stream.GetHistory(), "");
}

TEST(PStreamSend, ClosedChannelGivesChannelError) {
    Wire wire;
    // A channel closed before the send makes Send return PSTREAM_ERR_CHANNEL.
    wire.channel.Close(true);
    PStream stream;
    EXPECT_EQ(stream.Send(wire.channel, PObject(1ULL)), PSTREAM_ERR_CHANNEL);
}

// ---- what is read back ----

TEST(PStreamRecv, BytesFromThePeerGiveTheirValues) {
    PObject value;
    // Three length bytes are accepted on receive, giving 65536; a zero length byte gives integer
    // 0.
    ASSERT_EQ(decode(hex("01 03 01 00 00"), value), 0);
    EXPECT_EQ(value.asInteger(), 65536u);
    ASSERT_EQ(decode(hex("01 00"), value), 0);
    EXPECT_TRUE(value.isInteger());
    EXPECT_EQ(value.asInteger(), 0u);

    // Receiving null replaces whatever the target held.
    PObject null = PObject(5ULL);
    ASSERT_EQ(decode(hex("00 00"), null), 0);
    EXPECT_TRUE(null.isNull());

    PObject text;
    ASSERT_EQ(decode(hex("10 00 03 61 00 62"), text), 0);
    EXPECT_EQ(text.asString(), "a") << "a string ends at its first zero byte";

    PObject buffer;
    // A buffer keeps its zero bytes, unlike a string.
    ASSERT_EQ(decode(hex("20 00 00 00 03 61 00 62"), buffer), 0);
    ASSERT_TRUE(buffer.isBuffer());
    EXPECT_EQ(std::string(buffer.asBuffer().data, buffer.asBuffer().size), std::string("a\0b", 3));

    PObject map;
    // The leading underscore survives on receive, and y is an array holding one null.
    ASSERT_EQ(decode(hex("42 10 00 02 5f 78 01 01 01 10 00 01 79 41 00 00 40 40"), map), 0);
    EXPECT_EQ(map.getMembers(), (std::vector<std::string>{"_x", "y"}))
        << "keys are stored as they arrive";
    EXPECT_EQ(map["y"].asArray().size(), 1u);
}

// A round trip keeps nesting, a null, a 100000-byte buffer, the largest integer and a long string;
// only _agent changes, arriving as agent.
TEST(PStreamRecv, RoundTripKeepsEveryKind) {
    PObject nested;
    nested.asArray().push_back(mapObject({{"k", PObject("v")}}));
    nested.asArray().push_back(PObject());
    nested.asArray().push_back(bufferObject(std::string(100000, '\x7f')));
    PObject value = mapObject({{"_agent", mapObject({{"major", PObject(2ULL)}})},
                               {"list", nested},
                               {"big", PObject(18446744073709551615ULL)},
                               {"text", PObject(std::string(1000, 't'))}});

    PObject received;
    ASSERT_EQ(decode(encode(value), received), 0);

    EXPECT_EQ(received["agent"]["major"].asInteger(), 2u);
    EXPECT_EQ(received["big"].asInteger(), 18446744073709551615ULL);
    EXPECT_EQ(received["text"].asString(), std::string(1000, 't'));
    const PObject::array_type &list = received["list"].asArray();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["k"].asString(), "v");
    EXPECT_TRUE(list[1].isNull());
    EXPECT_EQ(list[2].asBuffer().size, 100000u);
    EXPECT_EQ(std::string(list[2].asBuffer().data, 100000), std::string(100000, '\x7f'));
}

TEST(PStreamRecv, MalformedInputGivesItsCode) {
    struct Case {
        const char *name;
        std::string bytes;
        int code;
        const char *logged; // a line the failure must log, or nullptr
    };
    // Format errors come from bytes that cannot start or continue a value; channel errors come
    // from input that ends before the value is complete.
    const std::vector<Case> cases = {
        {"null with a non-zero byte", hex("00 05"), PSTREAM_ERR_FORMAT,
         "expect length 0, but we've got 5"},
        {"map key that is not a string", hex("42 01 01 01 01 01 02 40"), PSTREAM_ERR_FORMAT,
         "PStream: expect string, but get tag 1"},
        {"binary_ex key that is not a string", hex("43 01 01 01 40"), PSTREAM_ERR_FORMAT,
         "PStream: expect string, but get tag 1"},
        {"top-level end tag", hex("40"), PSTREAM_ERR_FORMAT, nullptr},
        {"unknown tag 0x02", hex("02 00"), PSTREAM_ERR_FORMAT, nullptr},
        {"unknown tag 0x11", hex("11 00 00"), PSTREAM_ERR_FORMAT, nullptr},
        {"unknown tag above 0x43", hex("44"), PSTREAM_ERR_FORMAT, nullptr},
        {"unknown tag 0xff in an array", hex("41 ff 40"), PSTREAM_ERR_FORMAT, nullptr},
        {"end tag as a member's value", hex("42 10 00 01 61 40"), PSTREAM_ERR_FORMAT, nullptr},
        {"integer longer than 64 bits", hex("01 09 00 00 00 00 00 00 00 00 01"), PSTREAM_ERR_FORMAT,
         nullptr},
        {"nothing at all", "", PSTREAM_ERR_CHANNEL, nullptr},
        {"integer cut short", hex("01 02 01"), PSTREAM_ERR_CHANNEL, nullptr},
        {"string cut short", hex("10 00 05 61 62"), PSTREAM_ERR_CHANNEL, nullptr},
        {"buffer cut short", hex("20 00 00 00 04 61"), PSTREAM_ERR_CHANNEL, nullptr},
        {"map without its end", hex("42 10 00 01 61 00 00"), PSTREAM_ERR_CHANNEL, nullptr},
        {"binary length cut short", hex("30 00 00"), PSTREAM_ERR_CHANNEL, nullptr},
    };
    for (const Case &c : cases) {
        // A fresh log for each case, so a matched line cannot come from another case.
        CapturedLog log;
        PObject value;
        EXPECT_EQ(decode(c.bytes, value), c.code) << c.name;
        if (c.logged != nullptr) {
            EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.name << "\n" << log.text();
        }
    }
}

// Decoding stops at the failure but keeps the members already built, including the partly received
// name key, and logs the key path to it.
TEST(PStreamRecv, FailureKeepsWhatArrivedAndNamesTheMember) {
    CapturedLog log;
    PObject value;
    // {a = 7, items = {name = <string cut short>}}
    EXPECT_EQ(decode(hex("42 10 00 01 61 01 01 07"
                         "10 00 05 69 74 65 6d 73 42 10 00 04 6e 61 6d 65 10 00 09 61"),
                     value),
              PSTREAM_ERR_CHANNEL);
    EXPECT_EQ(value["a"].asInteger(), 7u);
    EXPECT_TRUE(value["items"].hasMember("name"));
    EXPECT_NE(log.text().find("Error stack: items.name"), std::string::npos) << log.text();
}

// Decoding into a map adds or overwrites keys and keeps the rest; into an array it appends; into
// any other kind it replaces the value.
TEST(PStreamRecv, ReceivingIntoAValueOfTheSameKindMergesOrAppends) {
    PObject map = mapObject({{"kept", PObject(1ULL)}, {"b", PObject(1ULL)}});
    ASSERT_EQ(decode(hex("42 10 00 01 62 01 01 02 40"), map), 0);
    EXPECT_EQ(map["kept"].asInteger(), 1u);
    EXPECT_EQ(map["b"].asInteger(), 2u);

    PObject array;
    array.asArray().push_back(PObject("old"));
    ASSERT_EQ(decode(hex("41 01 01 05 40"), array), 0);
    ASSERT_EQ(array.asArray().size(), 2u);
    EXPECT_EQ(array.asArray()[1].asInteger(), 5u);

    PObject replaced = PObject("text");
    ASSERT_EQ(decode(hex("41 40"), replaced), 0);
    EXPECT_TRUE(replaced.isArray());
}

TEST(PStreamRecv, BuffersLandWholeInTheirOwnBlock) {
    // Mixes in the 4 KiB block number so equal offsets in different blocks hold different bytes.
    auto bytes = [](size_t size) {
        std::string out(size, '\0');
        for (size_t i = 0; i < size; ++i)
            out[i] = static_cast<char>(i * 131 + i / 4096);
        return out;
    };
    // Prefixes the buffer tag and a four-byte big-endian length.
    auto wireOf = [](const std::string &body) {
        std::string head = hex("20");
        for (int shift = 24; shift >= 0; shift -= 8)
            head += static_cast<char>((body.size() >> shift) & 0xff);
        return head + body;
    };
    // Below, at and beyond the unit in which the block grows.
    for (size_t size : {size_t(1), size_t(1) << 20, (size_t(3) << 20) + 5}) {
        const std::string body = bytes(size);
        PObject value;
        ASSERT_EQ(decode(wireOf(body), value), 0) << size;
        const PObject::buffer_type &buf = value.asBuffer();
        EXPECT_EQ(buf.size, size);
        EXPECT_EQ(buf.capacity, size) << "a fresh block has exactly the size";
        EXPECT_TRUE(std::string(buf.data, buf.size) == body) << "bytes differ at size " << size;
    }

    // Into a buffer that holds a block: kept when not twice too large, and
    // nothing stale after the new bytes; replaced when twice too large.
    PObject held = bufferObject(std::string(100, 'x'));
    // 60 bytes into a 100-byte block keep the block (100 is less than 120) and zero its last 40;
    // then 20 bytes shrink it to 20 (100 is at least 40).
    ASSERT_EQ(decode(wireOf(std::string(60, 'y')), held), 0);
    EXPECT_EQ(held.asBuffer().capacity, 100u);
    EXPECT_EQ(std::string(held.asBuffer().data, 100), std::string(60, 'y') + std::string(40, '\0'));
    ASSERT_EQ(decode(wireOf(std::string(20, 'z')), held), 0);
    EXPECT_EQ(held.asBuffer().capacity, 20u);
    EXPECT_EQ(std::string(held.asBuffer().data, 20), std::string(20, 'z'));

    // Cut short: the channel error, and an empty buffer, not part of the bytes.
    const std::string big = wireOf(bytes((size_t(3) << 20) + 5));
    PObject cut;
    // Dropping the last 1000 bytes makes the channel run dry before the buffer is complete.
    EXPECT_EQ(decode(big.substr(0, big.size() - 1000), cut), PSTREAM_ERR_CHANNEL);
    EXPECT_TRUE(cut.asBuffer().empty());
    // A peer that announces 60 MiB and sends ten bytes gets one unit allocated.
    PObject teased;
    EXPECT_EQ(decode(hex("20 03 c0 00 00") + std::string(10, 'a'), teased), PSTREAM_ERR_CHANNEL);
    EXPECT_LE(teased.asBuffer().capacity, 1u << 20);
}

// ---- limits against a hostile peer ----

TEST(PStreamRecv, SizesBeyondTheLimitAreRefusedBeforeAllocation) {
    PObject value;
    // 4 GiB announced, nothing sent: refused at once, nothing allocated.
    EXPECT_EQ(decode(hex("20 ff ff ff ff"), value), PSTREAM_ERR_FORMAT);

    struct Case {
        std::string bytes;
        int code;
    };
    // With the limit at 8, eight bytes of buffer or string pass and nine fail, and the limit also
    // catches a nine-byte map key.
    const std::vector<Case> cases = {
        {hex("20 00 00 00 08 30 31 32 33 34 35 36 37"), 0},
        {hex("20 00 00 00 09 30 31 32 33 34 35 36 37 38"), PSTREAM_ERR_FORMAT},
        {hex("10 00 08 30 31 32 33 34 35 36 37"), 0},
        {hex("10 00 09 30 31 32 33 34 35 36 37 38"), PSTREAM_ERR_FORMAT},
        {hex("42 10 00 09 30 31 32 33 34 35 36 37 38 00 00 40"), PSTREAM_ERR_FORMAT},
    };
    for (const Case &c : cases) {
        PStream stream;
        stream.SetMaxRecvSize(8);
        PObject limited;
        EXPECT_EQ(decode(c.bytes, limited, &stream), c.code) << toHex(c.bytes);
    }

    // Under the limit but cut short: an ordinary channel error.
    EXPECT_EQ(decode(hex("20 03 00 00 00 61 62 63"), value), PSTREAM_ERR_CHANNEL);
}

TEST(PStreamRecv, NestingBeyondTheLimitIsRefused) {
    // Each 0x41 opens an array one level deeper and each 0x40 closes one.
    auto nested = [](size_t levels) {
        return std::string(levels, '\x41') + std::string(levels, '\x40');
    };
    PObject value;
    // kDefaultMaxRecvDepth levels pass; one more fails.
    EXPECT_EQ(decode(nested(PStream::kDefaultMaxRecvDepth), value), 0);
    EXPECT_EQ(decode(nested(PStream::kDefaultMaxRecvDepth + 1), value), PSTREAM_ERR_FORMAT);
    // Far deeper than any stack would take.
    EXPECT_EQ(decode(std::string(100000, '\x41'), value), PSTREAM_ERR_FORMAT);

    PStream shallow;
    shallow.SetMaxRecvDepth(2);
    EXPECT_EQ(decode(hex("42 10 00 01 61 41 40 40"), value, &shallow), 0);
    // With depth 2, a map holding an array passes; a binary_ex inside that array is a third level
    // and fails.
    EXPECT_EQ(decode(hex("42 10 00 01 61 41 43 40 40 40"), value, &shallow), PSTREAM_ERR_FORMAT);
}

// Every value costs this process far more than the two bytes of an empty map,
// so the number of values and the bytes of one received value are bounded.
TEST(PStreamRecv, ValuesAndBytesBeyondTheLimitsOfOneValueAreRefused) {
    // An array of count empty maps is count+1 values in all.
    auto emptyMaps = [](size_t count) {
        std::string bytes = "\x41";
        for (size_t i = 0; i < count; ++i)
            bytes += "\x42\x40";
        return bytes + "\x40";
    };
    // Each string has a two-byte length, so each entry must stay below 65536.
    auto strings = [](std::vector<size_t> lengths) {
        std::string bytes = "\x41";
        for (size_t length : lengths) {
            bytes += hex("10") + static_cast<char>(length >> 8) + static_cast<char>(length);
            bytes += std::string(length, 'x');
        }
        return bytes + "\x40";
    };
    struct Case {
        const char *name;
        std::string bytes;
        int code;
    };
    // The array itself is a value too.
    const std::vector<Case> cases = {
        {"values at the limit", emptyMaps(99), 0},
        {"one value more", emptyMaps(100), PSTREAM_ERR_FORMAT},
        {"bytes at the limit", strings({250, 250, 250, 250}), 0},
        {"one byte more", strings({250, 250, 250, 250, 1}), PSTREAM_ERR_FORMAT},
        {"map keys count as bytes",
         hex("42") + hex("10 00 08") + "12345678" + strings({249, 249, 249, 249}) + hex("40"),
         PSTREAM_ERR_FORMAT},
    };
    for (const Case &c : cases) {
        PStream stream;
        stream.SetMaxRecvValues(100);
        stream.SetMaxRecvTotal(1000);
        PObject value;
        EXPECT_EQ(decode(c.bytes, value, &stream), c.code) << c.name;
        // The limits hold per value: the next one starts afresh.
        PObject next;
        EXPECT_EQ(decode(emptyMaps(99), next, &stream), 0) << c.name;
    }
    // A fresh stream starts from the default value limit.
    EXPECT_EQ(PStream().GetMaxRecvValues(), PStream::kDefaultMaxRecvValues);
}

// ---- state and logging ----

TEST(PStreamState, ExchangesLeaveTheStreamReusable) {
    // Two values fed back to back are read by two Recv calls. Afterwards the transfer status is
    // reset to empty, while the receive location and hash algorithm set on the stream persist.
    Wire wire;
    wire.feed(hex("42 10 00 01 61 01 01 01 40 41 40"));
    PStream stream;
    stream.SetDefaultRecvLocation("/somewhere/recv");
    stream.SetDefaultHashAlgorithm("md5");
    PObject first, second;
    ASSERT_EQ(stream.Recv(wire.channel, first), 0);
    ASSERT_EQ(stream.Recv(wire.channel, second), 0);
    EXPECT_EQ(first["a"].asInteger(), 1u);
    EXPECT_TRUE(second.isArray());

    std::string path = "stale";
    unsigned long long done = 1, total = 1;
    stream.GetStatus(path, done, total);
    EXPECT_EQ(path, "");
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(stream.GetDefaultRecvLocation(), "/somewhere/recv");
    EXPECT_EQ(stream.GetDefaultHashAlgorithm(), "md5");

    unsigned major = 0, minor = 9, patch = 9;
    PStream::GetVersion(major, minor, patch);
    EXPECT_EQ(major * 100 + minor * 10 + patch, 100u);
}

// Encoding and decoding with the log captured must leave the plain value and the secret key names
// in the trace but none of the secret values, including the integer otp. The decoded object still
// holds the real password.
TEST(PStreamState, TraceShowsValuesButNoSecrets) {
    CapturedLog log(7);
    PObject request = mapObject({{"user", PObject("bob")},
                                 {"password", PObject("hunter2")},
                                 {"proxy", mapObject({{"proxy_password", PObject("s3cret")}})},
                                 {"otp", PObject(424242ULL)}});
    std::string bytes = encode(request);
    PObject received;
    ASSERT_EQ(decode(bytes, received), 0);
    EXPECT_EQ(received["password"].asString(), "hunter2");

    const std::string text = log.text();
    EXPECT_NE(text.find("\"bob\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"password\""), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find("424242"), std::string::npos) << text;
}
