/*
 * Tests the text forms of PObject: the one-line toString, the JSON-escaped toJsonString and the
 * indented toPrettyString, plus EscapeJsonString on its own. A table pairs each value with its
 * expected toString and toJsonString output; in these cases the two differ only in how string
 * values are escaped. Values under password, otp, proxy_password, token and NVQ_PSWD print as a
 * fixed mask at any depth and whatever their type, while the object keeps the real value.
 */
#include "lib/protocol/pobject.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Builds a map with a string, an integer, a two-element array and a password, in key order. Both
// the one-line and the pretty tests use it.
PObject statusRequest() {
    PObject obj;
    obj["action"] = "get_status";
    // An int is stored as an integer, so it prints without quotes.
    obj["count"] = 3;
    PObject &list = obj["list"];
    list.asArray().push_back(PObject(1ULL));
    list.asArray().push_back(PObject("a b"));
    obj["password"] = "x";
    return obj;
}

// One table row: a name for SCOPED_TRACE, the value, and its expected toString and toJsonString
// texts.
struct TextCase {
    const char *name;
    PObject value;
    std::string text;     // toString
    std::string jsonText; // toJsonString
};

std::vector<TextCase> textCases() {
    std::vector<TextCase> cases;
    auto add = [&cases](const char *name, const PObject &value, const std::string &text,
                        const std::string &jsonText) {
        cases.push_back({name, value, text, jsonText});
    };

    // Calling asMap or asArray on a null object is enough to make it an empty container, which
    // prints as {} or [] instead of null.
    PObject emptyMap, emptyArray;
    emptyMap.asMap();
    emptyArray.asArray();
    add("null", PObject(), "null", "null");
    add("empty map", emptyMap, "{}", "{}");
    add("empty array", emptyArray, "[]", "[]");
    add("largest integer", PObject(18446744073709551615ull), "18446744073709551615",
        "18446744073709551615");
    // toString writes string values raw, so the inner quote stays unescaped; toJsonString escapes
    // it.
    add("quote in a string", PObject("a\"b"), "\"a\"b\"", "\"a\\\"b\"");

    PObject otp;
    // The masked value here is a whole map: masking replaces any value under a secret key, not
    // only strings.
    otp["otp"]["a"] = 1;
    add("masked map value", otp, "{\"otp\": \"********\"}", "{\"otp\": \"********\"}");

    PObject deep;
    deep["a"]["proxy_password"] = "p";
    // resize(1) adds one null element, which the next line's non-const indexing turns into a map.
    deep["list"].asArray().resize(1);
    deep["list"][size_t(0)]["password"] = 12345;
    add("masked at depth, also in arrays", deep,
        "{\"a\": {\"proxy_password\": \"********\"}, \"list\": [{\"password\": \"********\"}]}",
        "{\"a\": {\"proxy_password\": \"********\"}, \"list\": [{\"password\": \"********\"}]}");

    PObject request;
    request["action"] = "heart_beat";
    request["token"] = "session-token";
    add("session token masked", request, "{\"action\": \"heart_beat\", \"token\": \"********\"}",
        "{\"action\": \"heart_beat\", \"token\": \"********\"}");

    PObject nullSecret;
    // Indexing alone inserts the key with a null value, and even that null prints as the mask.
    nullSecret["password"];
    add("masked even when null", nullSecret, "{\"password\": \"********\"}",
        "{\"password\": \"********\"}");

    // A buffer prints as its length only, never as its bytes.
    PObject buffer;
    buffer.asBuffer().assign("12345", 5);
    add("buffer", buffer, "{\"data_length\": 5}", "{\"data_length\": 5}");

    // A binary prints offset, length and path in that fixed order, and the path is not escaped in
    // either form, so the tab stays a raw tab.
    PObject binary;
    binary.asBinary().offset = 4096;
    binary.asBinary().length = 10;
    binary.asBinary().path = "/tmp/a\tb";
    add("binary: path written as is", binary,
        "{\"offset\": 4096, \"length\": 10, \"path\": \"/tmp/a\tb\"}",
        "{\"offset\": 4096, \"length\": 10, \"path\": \"/tmp/a\tb\"}");

    PObject binaryEx;
    PObject::binary_ex_type &ex = binaryEx.asBinaryEx();
    ex.path = "/f";
    ex.offset = 1;
    ex.length = 2;
    ex.hash_algo = "md5";
    ex.send_hash = "s";
    ex.recv_hash = "r";
    // binary_ex adds send_hash, recv_hash and hash_algo after the binary fields, in that order
    // rather than sorted by name.
    add("binary_ex", binaryEx,
        "{\"offset\": 1, \"length\": 2, \"path\": \"/f\", \"send_hash\": \"s\", \"recv_hash\": "
        "\"r\", \"hash_algo\": \"md5\"}",
        "{\"offset\": 1, \"length\": 2, \"path\": \"/f\", \"send_hash\": \"s\", \"recv_hash\": "
        "\"r\", \"hash_algo\": \"md5\"}");

    PObject keys;
    // Keys are written raw in both forms; only toJsonString escapes the value's newline.
    keys["k\"ey"] = "v\n";
    add("keys are not escaped, values are", keys, "{\"k\"ey\": \"v\n\"}", "{\"k\"ey\": \"v\\n\"}");
    return cases;
}

} // namespace

TEST(PObjectText, OneLineFormOfARequestMasksThePassword) {
    PObject request = statusRequest();
    const char *expected = "{\"action\": \"get_status\", \"count\": 3, \"list\": [1, \"a b\"], "
                           "\"password\": \"********\"}";
    EXPECT_EQ(request.toString(), expected);
    EXPECT_EQ(request.toJsonString(), expected);
    // Asserting that masking leaves the stored value intact.
    EXPECT_EQ(request["password"].asString(), "x"); // masking is for the text only
}

TEST(PObjectText, OneLineForms) {
    for (const TextCase &c : textCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.value.toString(), c.text);
        EXPECT_EQ(c.value.toJsonString(), c.jsonText);
    }
}

// Every secret the agent handles, at the top, inside a request's "content"
// map and inside an array below it, in each text form a log line may use.
TEST(PObjectText, EverySecretKeyIsMaskedInEveryTextForm) {
    const char *const keys[] = {"password", "otp", "proxy_password", "token", "NVQ_PSWD"};
    for (const char *key : keys) {
        SCOPED_TRACE(key);
        const std::string secret = std::string("s3cr3t-") + key;
        PObject request;
        request["action"] = "auth";
        request[key] = secret;
        // Secrets nested under content twice, and inside an array element, check that masking
        // applies at each level.
        request["content"][key] = secret;
        request["content"]["content"][key] = secret;
        request["content"]["list"].asArray().resize(1);
        request["content"]["list"][size_t(0)][key] = secret;
        for (const std::string &text :
             {request.toString(), request.toJsonString(), request.toPrettyString()}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << text;
            EXPECT_NE(text.find("\"action\": \"auth\""), std::string::npos) << text;
        }
        EXPECT_EQ(request["content"][key].asString(), secret);
    }
    PObject harmless;
    harmless["username"] = "alice";
    // token_expire merely starts with a secret key's name; only exact key matches are masked.
    harmless["token_expire"] = "3600";
    EXPECT_EQ(harmless.toString(), "{\"token_expire\": \"3600\", \"username\": \"alice\"}");
}

TEST(PObjectText, EscapeJsonString) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain / text", "plain / text"},
        {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
        {"q\"b\\", "q\\\"b\\\\"},
        {std::string("\x00\x1b\x0b\x1f", 4), "\\u0000\\u001B\\u000B\\u001F"},
        {"\x7f\x80\xc3\xa9\xff", "\x7f\x80\xc3\xa9\xff"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(PObject::EscapeJsonString(c.in), c.out) << c.out;
}

// The pretty form starts with a newline, indents four spaces per level and puts each member or
// element on its own line.
TEST(PObjectText, PrettyFormIndentsByNesting) {
    EXPECT_EQ(statusRequest().toPrettyString(), "\n"
                                                "{\n"
                                                "    \"action\": \"get_status\",\n"
                                                "    \"count\": 3,\n"
                                                "    \"list\": [\n"
                                                "        1,\n"
                                                "        \"a b\"\n"
                                                "    ],\n"
                                                "    \"password\": \"********\"\n"
                                                "}");

    PObject emptyInside;
    emptyInside["a"].asMap();
    // An empty container stays on one line as {}.
    EXPECT_EQ(emptyInside.toPrettyString(), "\n{\n    \"a\": {}\n}");

    // Even a bare null gets the leading newline.
    EXPECT_EQ(PObject().toPrettyString(), "\nnull");
    // Spaces inside strings survive, spaces between tokens go.
    PObject spaced;
    spaced["k"] = " a, b: {c} ";
    EXPECT_EQ(spaced.toPrettyString(), "\n{\n    \"k\": \" a, b: {c} \"\n}");
}

TEST(PObjectText, PrettyFormSurvivesUnbalancedQuotesInStrings) {
    // An unescaped quote in a value puts the closing brackets "outside" a
    // string, so more close than open; the output stays usable.
    PObject obj;
    obj["a"] = "x\"]]]]";
    EXPECT_EQ(obj.toPrettyString(), "\n{\n    \"a\": \"x\"\n]\n]\n]\n]\"}");
}
