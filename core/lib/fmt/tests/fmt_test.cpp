/*
 * Tests the fmt helpers: printf formatting, size units, placeholder substitution, JSON text
 * conversion, typed member reads, splitting, joining, replacing, trimming, local time and writing
 * JSON to a descriptor. messageOf runs a callable and returns the message of the expected
 * exception type. It records a failure for any other std::exception and for a callable that throws
 * nothing. Error cases then check only that the expected fragment appears in the message.
 */
#include "core/lib/exception/exception.h"
#include "core/lib/fmt/fmt.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace fmt = vanenvk::fmt;
namespace ex = vanenvk::exception;

namespace {

// Handlers are tried in order, so E must come before std::exception for E's own message to be
// taken.
template <typename E, typename Fn> std::string messageOf(Fn fn) {
    try {
        fn();
    } catch (const E &e) {
        return e.what();
    } catch (const std::exception &e) {
        ADD_FAILURE() << "other exception: " << e.what();
        return "";
    }
    ADD_FAILURE() << "nothing was thrown";
    return "";
}

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

} // namespace

TEST(Fmt, SprintfFormatsAnyLength) {
    // 0, 127, 128 and 4096 cover the empty text, the longest text that fits vsprintf's 128-byte
    // buffer, and texts that need its second pass.
    for (size_t length : {0u, 127u, 128u, 4096u}) {
        const std::string text(length, 'q');
        EXPECT_EQ(fmt::sprintf("%s", text.c_str()), text) << length;
    }
    // Flags, width, precision and conversions pass straight through: 2.25 at one decimal in a
    // zero-padded width of 5 prints 002.2, and 255 in hex prints ff.
    EXPECT_EQ(fmt::sprintf("%05.1f|%x|%s", 2.25, 255u, "z"), "002.2|ff|z");
}

// 1048575 is one byte short of 1 MB, so it stays in KB and rounds to 1024.00 KB instead of moving
// up; ~0ULL is just under 16 EB and prints 16.0 EB.
TEST(Fmt, ConvertedSizePicksUnitBeforeRounding) {
    struct Case {
        unsigned long long bytes;
        int precision;
        const char *text;
    };
    const Case cases[] = {
        {0, 1, "0.0 bytes"},        {1023, 0, "1023 bytes"}, {1536, 2, "1.50 KB"},
        {1048575, 2, "1024.00 KB"}, {1048576, 2, "1.00 MB"}, {3ULL << 30, 0, "3 GB"},
        {1ULL << 40, 1, "1.0 TB"},  {5ULL << 50, 0, "5 PB"}, {1ULL << 60, 0, "1 EB"},
        {~0ULL, 1, "16.0 EB"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(fmt::to_converted_size(c.bytes, c.precision), c.text) << c.bytes;
    }
}

TEST(Fmt, FormatResolvesPlaceholdersInOrder) {
    struct Case {
        const char *text;
        const char *result;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"a{{x}}b{{y}}", "a<x>b<y>", {"x", "y"}},
        {"{{x", "{{x", {}},
        {"x}}y", "x}}y", {}},
        {"{{{x}}", "{<x>", {"x"}},
        {"{{a{{b}}", "{{a<b>", {"b"}},
        {"{{}}", "<>", {""}},
        {"no placeholders", "no placeholders", {}},
        {"{{a}}}}", "<a>}}", {"a"}},
    };
    for (const Case &c : cases) {
        // seen records every resolve call in order; this shows which name each placeholder passes,
        // including the empty name of "{{}}", and that unmatched braces cause no call.
        std::vector<std::string> seen;
        const std::string out = fmt::format(c.text, [&](const std::string &name) {
            seen.push_back(name);
            return "<" + name + ">";
        });
        EXPECT_EQ(out, c.result) << c.text;
        EXPECT_EQ(seen, c.names) << c.text;
    }
    // The empty std::function is called only when a placeholder is found, and calling it throws
    // bad_function_call.
    EXPECT_THROW(fmt::format("{{x}}", std::function<std::string(const std::string &)>()),
                 std::bad_function_call);
}

TEST(Fmt, JsonTextInAndOut) {
    // to_json accepts surrounding whitespace; unparsable text surfaces as TypeError with the text
    // quoted.
    EXPECT_TRUE(fmt::to_json("").isNull());
    EXPECT_EQ(fmt::to_json(" {\"a\": [1, 2]} ")["a"][1].asInt(), 2);
    const std::string message = messageOf<ex::TypeError>([] { fmt::to_json("{"); });
    EXPECT_TRUE(contains(message, "convert to json failed, text=[{]")) << message;

    Json::Value doc(Json::objectValue);
    doc["k"] = "v";
    doc["n"] = 3;
    EXPECT_EQ(fmt::to_string(doc), "{\"k\":\"v\",\"n\":3}");
    EXPECT_EQ(fmt::to_string(123456789012345ULL), "123456789012345");

    struct Case {
        Json::Value value;
        const char *text;
    };
    // Null becomes empty, strings lose their quotes, and everything else is compact JSON.
    const Case cases[] = {
        {Json::Value(), ""},
        {Json::Value("plain"), "plain"},
        {Json::Value(42), "42"},
        {Json::Value(true), "true"},
        {Json::Value(Json::arrayValue), "[]"},
        {doc, "{\"k\":\"v\",\"n\":3}"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(fmt::to_weak_type_string(c.value), c.text);
    }
}

TEST(Fmt, TypedReadsTurnJsonErrorsIntoInvalidArgument) {
    const Json::Value doc = fmt::to_json("{\"s\":\"text\",\"n\":7,\"a\":[1],\"o\":{\"x\":1}}");

    // Missing members read as JsonCpp's null, without an error.
    EXPECT_EQ(fmt::as_int(doc, "missing"), 0);
    EXPECT_EQ(fmt::as_string(doc, "missing"), "");
    EXPECT_FALSE(fmt::as_bool(doc, "missing"));
    EXPECT_EQ(fmt::as_uint64(doc, "n"), 7u);
    EXPECT_EQ(fmt::as_string(doc, "s"), "text");
    EXPECT_EQ(fmt::as_double(Json::Value(2.5)), 2.5);
    EXPECT_TRUE(fmt::is_member(doc, "o"));
    EXPECT_FALSE(fmt::is_member(Json::Value(), "o"));

    // Reading a string member as int makes JsonCpp throw; the message carries the key in brackets,
    // the whole document and JsonCpp's own text.
    const std::string keyed = messageOf<ex::InvalidArgument>([&] { fmt::as_int(doc, "s"); });
    EXPECT_TRUE(contains(keyed, " [s]parse json[" + fmt::to_string(doc) + "] failed, what ["))
        << keyed;
    EXPECT_TRUE(contains(keyed, "Value is not convertible to Int.")) << keyed;

    const Json::Value array = fmt::to_json("[1,2]");
    // Indexing an array by a string key throws inside JsonCpp and gives the keyed message;
    // is_member on an array fails on the unkeyed path, and as_uint of -1 fails because the value
    // is out of range.
    const std::string lookup = messageOf<ex::InvalidArgument>([&] { fmt::as_int(array, "n"); });
    EXPECT_TRUE(contains(lookup, "[n]parse json[[1,2]] failed, what [")) << lookup;
    const std::string member = messageOf<ex::InvalidArgument>([&] { fmt::is_member(array, "n"); });
    EXPECT_TRUE(contains(member, " parse json[[1,2]] failed, what [")) << member;
    const std::string whole =
        messageOf<ex::InvalidArgument>([&] { fmt::as_uint(Json::Value(-1)); });
    EXPECT_TRUE(contains(whole, " parse json[-1] failed, what [")) << whole;
}

// Each get_* call returns the value when the member is present. A missing key throws "no member"
// for an object and for a null document alike. An object where an array is required throws "member
// is not array" with the member's text.
TEST(Fmt, GetMemberRequiresMemberAndType) {
    const Json::Value doc =
        fmt::to_json("{\"u\":5,\"flag\":true,\"list\":[1,2],\"obj\":{\"x\":1}}");
    EXPECT_EQ(fmt::get_uint_member(doc, "u"), 5u);
    EXPECT_EQ(fmt::get_uint64_member(doc, "u"), 5u);
    EXPECT_TRUE(fmt::get_bool_member(doc, "flag"));
    EXPECT_EQ(fmt::get_array_member(doc, "list").size(), 2u);

    for (const Json::Value &document : {doc, Json::Value()}) {
        const std::string message =
            messageOf<ex::InvalidArgument>([&] { fmt::get_uint_member(document, "nope"); });
        EXPECT_TRUE(contains(message, "parse json[" + fmt::to_string(document) +
                                          "] failed, no member [nope]"))
            << message;
    }
    EXPECT_THROW(fmt::get_str_member(doc, "nope"), ex::InvalidArgument);
    const std::string notArray =
        messageOf<ex::InvalidArgument>([&] { fmt::get_array_member(doc, "obj"); });
    EXPECT_TRUE(contains(notArray, "parse json[{\"x\":1}] failed, member is not array [obj]"))
        << notArray;
}

TEST(Fmt, SplitpairAtFirstSeparator) {
    EXPECT_EQ(fmt::splitpair("key=value=more", "="),
              std::make_pair(std::string("key"), std::string("value=more")));
    EXPECT_EQ(fmt::splitpair("a::b", "::"), std::make_pair(std::string("a"), std::string("b")));
    // An empty separator matches at position 0, so the first part is empty.
    EXPECT_EQ(fmt::splitpair("ab", ""), std::make_pair(std::string(""), std::string("ab")));
    const std::string message = messageOf<ex::NotFound>([] { fmt::splitpair("novalue", "="); });
    EXPECT_TRUE(contains(message, "delimiter not found. sep=[=]")) << message;
}

TEST(Fmt, SplitKeepsEdgePieces) {
    using Pieces = std::vector<std::string>;
    struct Case {
        const char *text;
        const char *separators;
        bool compress;
        Pieces pieces;
    };
    // Compression merges runs of separators but keeps the empty pieces at both ends; an empty text
    // always gives one empty piece.
    const Case cases[] = {
        {"a//b", "/", true, {"a", "b"}},
        {"a//b", "/", false, {"a", "", "b"}},
        {"/a", "/", true, {"", "a"}},
        {"a/", "/", true, {"a", ""}},
        {"", "/", false, {""}},
        {"", "/", true, {""}},
        {"a,b;c", ",;", false, {"a", "b", "c"}},
        {"a,;b", ",;", true, {"a", "b"}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(fmt::split(c.text, c.separators, c.compress), c.pieces) << c.text;
    }
}

TEST(Fmt, JoinReplaceAndTrim) {
    EXPECT_EQ(fmt::join(std::vector<std::string>{}, ","), "");
    EXPECT_EQ(fmt::join(std::vector<std::string>{"a", "", "b"}, ", "), "a, , b");
    EXPECT_EQ(fmt::join(std::vector<int>{1, 22, -3}, "/"), "1/22/-3");

    struct ReplaceCase {
        const char *text, *from, *to;
        bool all;
        const char *result;
    };
    // Replacement text is not rescanned: with all set, each "a" in "aaa" is doubled once, and
    // without it only the first one grows.
    const ReplaceCase replaces[] = {
        {"aaa", "a", "aa", true, "aaaaaa"}, {"aaa", "a", "aa", false, "aaaa"},
        {"abcabc", "bc", "", true, "aa"},   {"abc", "", "x", true, "abc"},
        {"abc", "zz", "x", true, "abc"},
    };
    for (const ReplaceCase &c : replaces) {
        EXPECT_EQ(fmt::replace(c.text, c.from, c.to, c.all), c.result) << c.text << c.from;
    }

    struct TrimCase {
        const char *text, *chars, *right, *left;
    };
    // Each case lists the text, the character set, the rtrim result and the ltrim result; an empty
    // set leaves the text as it is.
    const TrimCase trims[] = {
        {"x \n", " \n", "x", "x \n"}, {"   ", " ", "", ""}, {" \tx\t ", " \t", " \tx", "x\t "},
        {" x ", "", " x ", " x "},    {"", " ", "", ""},
    };
    for (const TrimCase &c : trims) {
        EXPECT_EQ(fmt::rtrim(c.text, c.chars), c.right) << '"' << c.text << '"';
        EXPECT_EQ(fmt::ltrim(c.text, c.chars), c.left) << '"' << c.text << '"';
    }
}

TEST(Fmt, StrftimeOfLocalTime) {
    // Mid-year noon UTC: the same date in every time zone.
    EXPECT_EQ(fmt::to_strftime(962452800L, "%Y-%m"), "2000-07");
    // A 200-character format cannot fit strftime's 128-byte buffer, so the result is empty rather
    // than cut off.
    EXPECT_EQ(fmt::to_strftime(962452800L, std::string(200, 'x').c_str()), "");
}

TEST(Fmt, JsonDumpToDescriptor) {
    // A 100000-byte document checks that the write loop delivers every byte. Writing to a
    // read-only descriptor fails with EBADF, and the message quotes FastWriter's raw text, line
    // feed included.
    vanetest::TempDir dir;
    const std::string file = dir.file("doc.json");
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    Json::Value doc(Json::objectValue);
    doc["big"] = std::string(100000, 'b');
    fmt::jsonDump(fd, doc);
    ::close(fd);
    EXPECT_EQ(vanetest::readFile(file), fmt::to_string(doc));

    const int readOnly = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(readOnly, 0);
    try {
        fmt::jsonDump(readOnly, Json::Value(1));
        ADD_FAILURE() << "writing to a read-only descriptor must fail";
    } catch (const ex::Exception &e) {
        EXPECT_EQ(e.getErrorCode(), EBADF);
        EXPECT_TRUE(contains(e.what(), "json dump failed [1\n]")) << e.what();
    }
    ::close(readOnly);
}
