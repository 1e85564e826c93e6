#include "core/lib/json/bounded_json.h"

#include <gtest/gtest.h>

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

} // namespace
