/*
 * Tests the two readers of a volume mount map and one write-and-read round trip. Documents whose
 * values are of the wrong kind must make both readers return an empty map without throwing: the
 * out-parameter reader also clears entries already in the map, returns -1 and logs an error. A
 * null value reads as an empty map with result 0. A written entry keeps its 64-bit offset and
 * length through styled text and back.
 */
#include "shared-struct/volume_mount_map.h"

#include "testing/support/log_capture.h"

#include <gtest/gtest.h>

#include <json/reader.h>

#include <memory>
#include <string>

namespace {

// Records a test failure carrying the reader's error text when parsing fails, and still returns
// whatever value was parsed.
Json::Value parseJson(const std::string &text) {
    Json::Value value;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors;
    return value;
}

} // namespace

// A map from a stored version or from the server whose values are of the
// wrong kind is an error of the read, not an exception for the caller.
TEST(VolumeMountMapReadTest, ValuesOfTheWrongKindFailTheReadWithoutThrowing) {
    // Each document holds at least one member whose value the entry reader cannot convert. The
    // first has a good member before the bad one, so it also checks that entries read before the
    // failure are dropped.
    const char *documents[] = {
        R"({"V-1": {"mount_path": "/"}, "V-2": {"disk_number": {"x": 1}}})",
        R"({"V-1": {"is_system": [true]}})",
        R"({"V-1": {"mount_path": {}}})",
        R"({"V-1": "/Volumes/Data"})",
        R"({"V-1": [1, 2]})",
    };
    vanetest::LogCapture log;
    for (const char *document : documents) {
        // The pre-filled "stale" entry shows that a failed read still clears the caller's map
        // rather than leaving old content.
        std::map<std::string, VolumeMountPath> map{{"stale", VolumeMountPath()}};
        int result = 0;
        EXPECT_NO_THROW(result = jsonToVolumeMountMap(parseJson(document), map)) << document;
        EXPECT_EQ(-1, result) << document;
        EXPECT_TRUE(map.empty()) << document;
        std::map<std::string, VolumeMountPath> plain;
        // The by-value reader gives no outcome, so an empty map is the only sign of failure.
        EXPECT_NO_THROW(plain = jsonToVolumeMountMap(parseJson(document))) << document;
        EXPECT_TRUE(plain.empty()) << document;
    }
    // The log is checked once, after the loop, so at least one of the documents must have logged
    // an error.
    EXPECT_NE(std::string::npos, log.text().find("[ERROR] volume_mount_map.cpp ("));
}

TEST(VolumeMountMapReadTest, WellFormedMapsReadWithTheirOutcome) {
    std::map<std::string, VolumeMountPath> map;
    // A default Json::Value is null, which reads as an empty map and counts as success.
    EXPECT_EQ(0, jsonToVolumeMountMap(Json::Value(), map));
    EXPECT_TRUE(map.empty());

    VolumeMountPath entry;
    entry.mount_path = "/System/Volumes/Data";
    entry.offset = 209735680;
    // This is the largest unsigned 64-bit value, above the signed range, so it only reads back
    // unchanged if the text is parsed as unsigned.
    entry.length = 18446744073709551615ull;
    entry.disk_number = 3;
    const Json::Value json = volumeMountMaptoJson({{"V-DATA", entry}});
    // The offset is written as decimal text, not as a JSON number.
    EXPECT_EQ(Json::Value("209735680"), json["V-DATA"]["offset"]);
    EXPECT_EQ(0, jsonToVolumeMountMap(parseJson(json.toStyledString()), map));
    ASSERT_EQ(1u, map.size());
    EXPECT_EQ(209735680u, map.at("V-DATA").offset);
    EXPECT_EQ(18446744073709551615ull, map.at("V-DATA").length);
    EXPECT_EQ(3, map.at("V-DATA").disk_number);
    EXPECT_EQ("/System/Volumes/Data", map.at("V-DATA").mount_path);
}
