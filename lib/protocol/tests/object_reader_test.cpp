/*
 * Tests ObjectReader's parse of JSON-like text into a PObject: which inputs it accepts and
 * rejects, judged through toJsonString output, the types of parsed members, refusal of very deep
 * nesting, and reuse of one reader after a failed parse. The cases show its quirks: negatives wrap
 * to unsigned 64-bit, true and false become 1 and 0, an empty object reads as null, and text after
 * the first value is ignored.
 */
#include "lib/protocol/object_reader.h"

#include <gtest/gtest.h>

#include <string>

TEST(ObjectReader, FromString) {
    struct Case {
        std::string text;
        bool ok;
        std::string parsed; // toJsonString of the result when ok
    };
    // Embedded NUL ends the input, so "7\0 junk" parses as 7. Duplicate keys, fractions, trailing
    // commas and missing separators all fail.
    const Case cases[] = {
        {R"({"a": [1, -2, true, null, "\t"]})", true,
         R"({"a": [1, 18446744073709551614, 1, null, "\t"]})"},
        {"", true, "null"},
        {"{}", true, "null"},
        {" \t\r\n[] ", true, "[]"},
        {R"({"b": 2} trailing words)", true, R"({"b": 2})"},
        {R"({"x": {"y": [[], {}, [false]]}, "a": "z"})", true,
         R"({"a": "z", "x": {"y": [[], null, [0]]}})"},
        {R"("\"\/\\\b\f\n\r\t")", true, R"("\"/\\\b\f\n\r\t")"},
        {R"("\u0041\q")", true, R"("0041")"},
        {"\"caf\xc3\xa9\"", true, "\"caf\xc3\xa9\""},
        {"-1", true, "18446744073709551615"},
        {"-", true, "0"},
        {"18446744073709551616", true, "0"}, // wraps in 64 bits
        {"[1,[2,3],4]", true, "[1, [2, 3], 4]"},
        {std::string("7\0 junk", 7), true, "7"},
        {std::string("\0", 1), true, "null"},

        {R"({"a": 1, "a": 2})", false, ""},
        {R"({"a": 1.5})", false, ""},
        {"1.0", false, ""},
        {"[1,]", false, ""},
        {R"({"a": 1,})", false, ""},
        {"[1 2]", false, ""},
        {R"({"a" 1})", false, ""},
        {R"({1: 2})", false, ""},
        {R"({"a": 1 "b": 2})", false, ""},
        {R"({"a": "open)", false, ""},
        {R"("ends in backslash\)", false, ""},
        {"tru", false, ""},
        {"nul", false, ""},
        {"'single'", false, ""},
        {"[1, @]", false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        PObject obj;
        // The parsed value is compared only on success, since a failed parse promises nothing
        // about obj.
        EXPECT_EQ(ObjectReader::fromString(c.text, obj), c.ok);
        if (c.ok) {
            EXPECT_EQ(obj.toJsonString(), c.parsed);
        }
    }
}

TEST(ObjectReader, TypesOfParsedValues) {
    PObject obj;
    ASSERT_TRUE(ObjectReader::fromString(R"({"a": [1, -2, true, null, "\t"], "e": []})", obj));
    const PObject &a = obj["a"];
    ASSERT_EQ(a.asArray().size(), 5u);
    EXPECT_EQ(a[size_t(0)].asInteger(), 1u);
    // asInt64 reads the wrapped 18446744073709551614 back as -2.
    EXPECT_EQ(a[size_t(1)].asInt64(), -2);
    EXPECT_TRUE(a[size_t(2)].isInteger());
    EXPECT_TRUE(a[size_t(3)].isNull());
    EXPECT_EQ(a[size_t(4)].asString(), "\t");
    EXPECT_TRUE(obj["e"].isArray());
    EXPECT_TRUE(obj["e"].isEmpty());
}

TEST(ObjectReader, DeepNestingIsRefusedNotOverflowed) {
    // 100000 levels must fail rather than overflow the stack, while 100 levels must still parse.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    PObject obj;
    EXPECT_FALSE(ObjectReader::fromString(deep, obj));

    const std::string fine = std::string(100, '[') + std::string(100, ']');
    PObject ok;
    EXPECT_TRUE(ObjectReader::fromString(fine, ok));
    EXPECT_TRUE(ok.isArray());
}

TEST(ObjectReader, AReaderCanBeReused) {
    ObjectReader reader;
    PObject first, second;
    // The failed parse of "[1," must leave no state that spoils the next parse.
    EXPECT_FALSE(reader.parse("[1,", first));
    EXPECT_TRUE(reader.parse(R"({"k": "v"})", second));
    EXPECT_EQ(second["k"].asString(), "v");
}
