#include "core/lib/json/bounded_json.h"

#include <json/reader.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

namespace {

std::string nested(char open, char close, int depth, const std::string &inner = "1") {
    std::string text;
    for (int i = 0; i < depth; ++i) {
        text += open;
        if (open == '{') {
            text += "\"k\":";
        }
    }
    text += inner;
    text += std::string(static_cast<size_t>(depth), close);
    return text;
}

// Texts the library's own reader throws on or takes too deep are refused
// without a throw and read as absent; everything legitimately shaped still
// parses as before.
TEST(BoundedJson, RefusesDeepAndHugeTextsWithoutThrowing) {
    const int limit = boundedjson::kMaxDepth;
    const struct {
        const char *name;
        std::string text;
        bool parses;
    } cases[] = {
        {"1,500 unclosed arrays", std::string(1500, '['), false},
        {"100,000 unclosed objects", std::string(100000, '{'), false},
        {"arrays one level too deep", nested('[', ']', limit + 1), false},
        {"objects one level too deep", nested('{', '}', limit + 1), false},
        {"one byte too long", std::string(boundedjson::kMaxBytes + 1, ' '), false},
        {"arrays at the limit", nested('[', ']', limit), true},
        {"objects at the limit", nested('{', '}', limit), true},
        {"brackets inside strings do not nest",
         "{\"a\": \"" + std::string(5000, '[') + "\\\"" + std::string(5000, '{') + "\"}", true},
        {"a comment", "{\"a\": 1 /* note */}", true},
        {"not JSON", "{\"a\": ", false},
        {"empty", "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value root(Json::objectValue);
        bool parsed = true;
        EXPECT_NO_THROW(parsed = boundedjson::parse(c.text, root, "a test text"));
        EXPECT_EQ(parsed, c.parses);
        if (!c.parses && c.text.size() > 1000) {
            EXPECT_TRUE(root.isNull());
        }
    }
}

TEST(BoundedJson, DepthCountsOnlyOutsideStrings) {
    EXPECT_EQ(boundedjson::nestingDepth("[[1], {\"a\": [2]}]", 100), 3);
    EXPECT_EQ(boundedjson::nestingDepth("[\"[[[\\\"[[\"]", 100), 1);
    EXPECT_EQ(boundedjson::nestingDepth("]]]][", 100), 1);
    // Counting stops once past the limit.
    EXPECT_EQ(boundedjson::nestingDepth(std::string(1000, '['), 10), 11);
}

// The nesting the library's reader actually built.
int boundedJsonValueDepth(const Json::Value &value) {
    if (!value.isArray() && !value.isObject()) {
        return 0;
    }
    int deepest = 0;
    for (const auto &child : value) {
        deepest = std::max(deepest, boundedJsonValueDepth(child));
    }
    return deepest + 1;
}

// Builds valid texts of a known depth, with strings, comments and white space
// between every two tokens made of the characters that can mislead a depth
// count: quotes, backslashes, slashes, stars, brackets and line ends.
class BoundedJsonTextMaker {
public:
    explicit BoundedJsonTextMaker(uint32_t seed) : random_(seed) {}

    std::string make(int depth) {
        std::string text;
        value(text, depth);
        filler(text);
        return text;
    }

private:
    int below(int n) { return static_cast<int>(random_() % static_cast<uint32_t>(n)); }

    char tricky() {
        static const char kTricky[] = "\"\\/*[]{}\n\r a";
        return kTricky[below(sizeof(kTricky) - 1)];
    }

    // `prefix` keeps an object's keys apart.
    void stringLiteral(std::string &text, const std::string &prefix = std::string()) {
        text += '"' + prefix;
        for (int i = below(8); i > 0; --i) {
            const char c = tricky();
            if (c == '"' || c == '\\') {
                text += '\\';
            }
            text += (c == '\n' || c == '\r') ? 'n' : c;
        }
        text += '"';
    }

    void filler(std::string &text) {
        switch (below(5)) {
        case 0: {
            std::string body;
            for (int i = below(8); i > 0; --i) {
                body += tricky();
            }
            // A block comment ends at its first "*/".
            for (size_t at; (at = body.find("*/")) != std::string::npos;) {
                body[at + 1] = 'x';
            }
            text += "/*" + body + "*/";
            break;
        }
        case 1: {
            text += "//";
            for (int i = below(8); i > 0; --i) {
                const char c = tricky();
                text += (c == '\n' || c == '\r') ? 'b' : c;
            }
            static const char *const kLineEnds[] = {"\n", "\r", "\r\n"};
            text += kLineEnds[below(3)];
            break;
        }
        case 2:
            text += " \n\t"[below(3)];
            break;
        default:
            break;
        }
    }

    void value(std::string &text, int depth) {
        filler(text);
        if (depth == 0) {
            if (below(2) == 0) {
                stringLiteral(text);
            } else {
                text += std::to_string(below(1000));
            }
            return;
        }
        const bool object = below(2) == 0;
        text += object ? '{' : '[';
        const int members = 1 + below(3);
        const int deepMember = below(members);
        for (int i = 0; i < members; ++i) {
            if (i > 0) {
                filler(text);
                text += ',';
            }
            if (object) {
                filler(text);
                stringLiteral(text, std::to_string(i));
                // The library takes no comment between a key and its colon.
                text += below(2) == 0 ? " :" : ":";
            }
            value(text, i == deepMember ? depth - 1 : below(std::min(depth, 2)));
        }
        filler(text);
        text += object ? '}' : ']';
    }

    std::mt19937 random_;
};

// What hid brackets from the count before: a quote in a comment, a comment
// opener in a string, and comments the reader ends where the count did not.
TEST(BoundedJson, CommentsAndStringsDoNotHideDepth) {
    const std::string deep900 = std::string(900, '[') + std::string(900, ']');
    const struct {
        const char *name;
        std::string text;
        int depth;
    } cases[] = {
        {"a quote in a block comment", "/* \" */" + deep900, 900},
        {"a quote in a line comment", "// \"\n" + deep900, 900},
        {"a quote in a line comment ended by CR", "// \"\r" + deep900, 900},
        {"a quote in a comment inside a value", "[1, /* \" */ " + deep900 + "]", 901},
        {"an escaped backslash before a quote in a comment", "/* \\\" */" + deep900, 900},
        {"a comment opener inside a string", "[\"/*\", " + deep900 + ", \"*/\"]", 901},
        {"a line comment opener inside a string", "[\"//\", " + deep900 + "]", 901},
        {"a star and a slash are not a comment's end", "/*/ \" */" + deep900, 900},
        {"brackets inside a comment do not nest", "[/* [[[[ {{{{ */ 1]", 1},
        {"brackets inside a line comment do not nest", "[// [[[[\n 1]", 1},
        {"an unterminated comment hides the rest from the reader too", "[1] /* \" " + deep900, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(boundedjson::nestingDepth(c.text, 100000), c.depth);
        Json::Value root;
        bool parsed = true;
        EXPECT_NO_THROW(parsed = boundedjson::parse(c.text, root, "a test text"));
        if (c.depth > boundedjson::kMaxDepth) {
            EXPECT_FALSE(parsed);
            EXPECT_TRUE(root.isNull());
        }
        EXPECT_LE(boundedJsonValueDepth(root), boundedjson::kMaxDepth);
    }
}

// Generated texts of known depth around the limit: the count equals what the
// library's own reader builds, and the verdict follows it.
TEST(BoundedJson, DepthOfGeneratedTextsMatchesTheLibrarysReading) {
    for (uint32_t seed = 1; seed <= 300; ++seed) {
        BoundedJsonTextMaker maker(seed);
        const int depth = static_cast<int>(seed % 7 == 0 ? seed : 1 + seed % 40);
        const std::string text = maker.make(depth);
        SCOPED_TRACE("seed " + std::to_string(seed) + ": " + text.substr(0, 200));

        // The reference: the library itself, unbounded (these depths stay
        // far below where it throws).
        Json::Value reference;
        ASSERT_TRUE(Json::Reader().parse(text, reference, false));
        ASSERT_EQ(boundedJsonValueDepth(reference), depth);

        EXPECT_EQ(boundedjson::nestingDepth(text, 100000), depth);
        Json::Value root;
        EXPECT_EQ(boundedjson::parse(text, root, "a test text"), depth <= boundedjson::kMaxDepth);
    }
}

// Damaged texts (a comment, quote or escape dropped in anywhere, or the text
// cut short): whatever the library makes of them, the count never falls
// below the depth it builds, and nothing deeper than the limit comes back.
TEST(BoundedJson, DamagedTextsNeverCountShallowerThanTheLibraryReads) {
    static const char *const kDamage[] = {"/*", "*/", "//", "\"", "\\", "\n", "/", "*", "\r"};
    std::mt19937 random(7);
    for (uint32_t seed = 1; seed <= 2000; ++seed) {
        BoundedJsonTextMaker maker(seed);
        std::string text = maker.make(static_cast<int>(1 + seed % 200));
        for (int i = 0; i < 2; ++i) {
            const size_t at = random() % (text.size() + 1);
            if (random() % 4 == 0) {
                text.resize(at);
            } else {
                text.insert(at, kDamage[random() % (sizeof(kDamage) / sizeof(kDamage[0]))]);
            }
        }
        SCOPED_TRACE("seed " + std::to_string(seed) + ": " + text.substr(0, 200));

        Json::Value reference;
        Json::Reader().parse(text, reference, false);
        EXPECT_GE(boundedjson::nestingDepth(text, 100000), boundedJsonValueDepth(reference));

        Json::Value root;
        bool parsed = false;
        EXPECT_NO_THROW(parsed = boundedjson::parse(text, root, "a test text"));
        if (parsed) {
            EXPECT_LE(boundedJsonValueDepth(root), boundedjson::kMaxDepth);
        }
    }
}

} // namespace
