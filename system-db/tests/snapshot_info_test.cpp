/*
 * Tests SnapshotInfo's text forms and its lookups: the content text from toContentString and
 * fromContentString, the device description from toDeviceSpecString, the interval, APFS volume and
 * group lookups, and clear(). Round trips compare the record-sample dumps. Checks on the parsed
 * JSON pin the value types that other readers of the text rely on. Malformed input must read as
 * absent without throwing.
 */
#include "system-db/system-db-data.h"
#include "system-db/tests/record_samples.h"

#include <json/reader.h>

#include <gtest/gtest.h>

namespace {

using dbtest::dump;
using dbtest::sampleInterval;
using dbtest::sampleSnapshot;

// EXPECT rather than ASSERT lets the test go on after a parse failure, with whatever the reader
// left in value.
Json::Value parseSnapshotJson(const std::string &text) {
    Json::Value value;
    Json::Reader reader;
    EXPECT_TRUE(reader.parse(text, value)) << text;
    return value;
}

// What a fresh record reads from a content text: the columns stay at their
// defaults, since they are not part of the text.
SnapshotInfo readContent(const std::string &text) {
    SnapshotInfo info;
    info.fromContentString(text);
    return info;
}

TEST(SnapshotInfoTest, DefaultRecordContentReadsBackEqual) {
    const SnapshotInfo info;
    // Empty lists are written as keys that are present with null values, and agent_version is
    // written as a text, not a number.
    const Json::Value content = parseSnapshotJson(info.toContentString());
    EXPECT_EQ(Json::Value("3081"), content["agent_version"]);
    for (const char *key : {"disk_images", "cached_file_log", "cached_file_performance_data"}) {
        ASSERT_TRUE(content.isMember(key)) << key;
        EXPECT_TRUE(content[key].isNull()) << key;
    }
    EXPECT_EQ(Json::Value(true), content["enable_app_aware"]);
    EXPECT_EQ(Json::Value(0), content["cbt_version_count"]);
    EXPECT_TRUE(content["device_spec"].isObject());

    const SnapshotInfo back = readContent(info.toContentString());
    EXPECT_EQ(dump(info), dump(back));
    EXPECT_EQ(recordtest::dump(info.device_spec), recordtest::dump(back.device_spec));
}

TEST(SnapshotInfoTest, FullContentReadsBackEqual) {
    SnapshotInfo info = sampleSnapshot();
    // Set only to show that the reader drops it: the flag is expected to be false after the round
    // trip.
    info.cached_file_log.front().force_upload = true;
    const SnapshotInfo back = readContent(info.toContentString());

    // The columns and the in-memory running task id are not content; the
    // upload flag of a cached entry is not kept.
    SnapshotInfo expected;
    expected.enable_app_aware = info.enable_app_aware;
    expected.cbt_version_count = info.cbt_version_count;
    expected.disk_images = info.disk_images;
    expected.cached_file_log = info.cached_file_log;
    expected.cached_file_log.front().force_upload = false;
    expected.cached_file_performance_data.performance_data =
        info.cached_file_performance_data.performance_data;
    EXPECT_EQ(dump(expected), dump(back));
    EXPECT_EQ(recordtest::dump(info.device_spec), recordtest::dump(back.device_spec));

    // Types as other readers of the text expect them.
    const Json::Value content = parseSnapshotJson(info.toContentString());
    const Json::Value &image = content["disk_images"][0];
    // disk_number is written as a text, and is_mbr as the layout name MBR or GPT.
    EXPECT_EQ(Json::Value("3"), image["disk_number"]);
    EXPECT_EQ(Json::Value("MBR"), image["disk_layout"]);
    EXPECT_EQ(Json::Value("GPT"), content["disk_images"][1]["disk_layout"]);
    // The second image has no intervals, so the key is left out rather than written empty.
    EXPECT_FALSE(content["disk_images"][1].isMember("intervals"));
    // Values that can exceed 32 bits, 2^64 - 1 here, are written as decimal texts, while type,
    // log_id and log_type stay JSON integers.
    EXPECT_EQ(Json::Value("18446744073709551615"), image["intervals"][0]["disk_end"]);
    EXPECT_EQ(Json::Value(-4), image["intervals"][0]["type"]);
    const Json::Value &log = content["cached_file_log"][0];
    EXPECT_EQ(Json::Value(-5), log["log_id"]);
    EXPECT_EQ(Json::Value(1102), log["log_type"]);
    EXPECT_EQ(Json::Value("18446744073709551615"), log["log_time"]);
    EXPECT_FALSE(log.isMember("force_upload"));
    EXPECT_EQ(parseSnapshotJson(R"({"size": "12", "time": "18446744073709551615"})"),
              content["cached_file_performance_data"]["send"]);
}

TEST(SnapshotInfoTest, ReaderDefaultsAndNumberForms) {
    // Shows how lenient the reader is: a number may come as a text or an integer, a missing key
    // gives the field's default, and layout names must match exactly.
    const SnapshotInfo info = readContent(R"({
        "disk_images": [
            {"disk_number": "12abc", "disk_layout": "mbr", "image_name": "a.img",
             "intervals": [{"volume_name": "V", "disk_start": "010", "disk_end": "0x10",
                            "source_start": "junk", "source_end": 77, "type": 2}]},
            {"disk_number": 4, "disk_layout": "MBR", "need_upload": false, "intervals": {}},
            {"disk_layout": "GPT"}
        ],
        "cached_file_log": [{"log_id": 1, "log_type": 1101, "log_time": "0x20"}],
        "cached_file_performance_data": {"send": {"time": "7"}},
        "enable_app_aware": true, "cbt_version_count": 3})");
    ASSERT_EQ(3u, info.disk_images.size());
    const DiskImage &a = info.disk_images[0];
    // "12abc" reads as 12, its leading digits. The lower-case "mbr" does not match, so is_mbr
    // stays false, and a missing need_upload reads as true.
    EXPECT_EQ(12, a.disk_number);
    EXPECT_FALSE(a.is_mbr);
    EXPECT_TRUE(a.need_upload);
    ASSERT_EQ(1u, a.intervals.size());
    const DiskInterval &range = a.intervals[0];
    // "010" reads as 8 and "0x10" as 16, so a leading 0 means octal and 0x means hex; "junk" reads
    // as 0.
    EXPECT_EQ(8u, range.disk_start);
    EXPECT_EQ(16u, range.disk_end);
    EXPECT_EQ(0u, range.source_start);
    EXPECT_EQ(77u, range.source_end);
    EXPECT_EQ(2, range.type);
    EXPECT_EQ("", range.file_system);
    EXPECT_EQ("", range.file_hash);
    const DiskImage &b = info.disk_images[1];
    EXPECT_EQ(4, b.disk_number);
    EXPECT_TRUE(b.is_mbr);
    EXPECT_FALSE(b.need_upload);
    // An object where a list is expected reads as no intervals.
    EXPECT_TRUE(b.intervals.empty());
    EXPECT_FALSE(info.disk_images[2].is_mbr);

    ASSERT_EQ(1u, info.cached_file_log.size());
    // "0x20" reads as 32. A missing event reads as empty, and a counter without a size has size 0.
    EXPECT_EQ(32u, info.cached_file_log.front().time);
    EXPECT_EQ("", info.cached_file_log.front().event);
    EXPECT_EQ(7u, info.cached_file_performance_data.performance_data.at("send").time);
    EXPECT_EQ(0u, info.cached_file_performance_data.performance_data.at("send").size);
    EXPECT_TRUE(info.enable_app_aware);
    EXPECT_EQ(3, info.cbt_version_count);
}

TEST(SnapshotInfoTest, ReadingAgainAppendsLogsButReplacesImagesAndCounters) {
    // Reading the same text twice shows which parts accumulate: the two logs become four, while
    // the images, counters and device images are replaced, not doubled.
    const std::string content = sampleSnapshot().toContentString();
    SnapshotInfo info;
    info.fromContentString(content);
    info.fromContentString(content);
    EXPECT_EQ(4u, info.cached_file_log.size());
    EXPECT_EQ(2u, info.disk_images.size());
    EXPECT_EQ(2u, info.cached_file_performance_data.performance_data.size());
    EXPECT_EQ(2u, info.device_spec.images.size());
}

TEST(SnapshotInfoTest, UnreadableContentReadsAsAbsentWithoutThrowing) {
    const char *texts[] = {
        "",
        "not json",
        "[1, 2]",
        "\"text\"",
        R"({"device_spec": "x", "disk_images": {"a": 1}, "cached_file_log": 5,
            "cached_file_performance_data": [], "enable_app_aware": "yes",
            "cbt_version_count": "abc"})",
        R"({"device_spec": {"cpu_number": "many", "images": 3},
            "disk_images": [5, "x", {"intervals": [1, {"type": "t", "is_system": "y"}]}],
            "cached_file_log": [7], "cached_file_performance_data": {"send": 5}})",
    };
    for (const char *text : texts) {
        // Each pass starts from the full sample, so the checks show what an unreadable text resets
        // and what it leaves.
        SnapshotInfo info = sampleSnapshot();
        info.device_spec.unsupported_volumes.clear();
        EXPECT_NO_THROW(info.fromContentString(text)) << text;
        EXPECT_FALSE(info.enable_app_aware) << text;
        // The sample's count of 4 becomes 0 and any image left has no name, so these fields are
        // reset whatever the text holds.
        EXPECT_EQ(0, info.cbt_version_count) << text;
        for (const DiskImage &image : info.disk_images) {
            EXPECT_EQ("", image.image_name) << text;
        }
        // Kept: entries of the same backup already read.
        EXPECT_GE(info.cached_file_log.size(), 2u) << text;
        // The sample's logs and its snapshot counter survive, so malformed parts do not clear what
        // was read before.
        EXPECT_EQ(5u, info.cached_file_performance_data.performance_data.at("snapshot").time)
            << text;
    }
    // No "device_spec": the description reads as empty.
    SnapshotInfo empty = sampleSnapshot();
    empty.device_spec.unsupported_volumes.clear();
    empty.fromContentString("");
    // With an empty text, the device description and the images come back empty rather than kept.
    EXPECT_EQ(recordtest::dump(DeviceSpec()), recordtest::dump(empty.device_spec));
    EXPECT_TRUE(empty.disk_images.empty());
}

TEST(SnapshotInfoTest, DeviceSpecTextLeavesOutCacheStateAndCachePaths) {
    const SnapshotInfo info = sampleSnapshot();
    const std::string text = info.toDeviceSpecString();
    const Json::Value description = parseSnapshotJson(text);
    // Only these three keys appear, in this order; the cache state and the interval cache paths
    // and file hash are left out.
    EXPECT_EQ((std::vector<std::string>{"agent_version", "device_spec", "disk_images"}),
              description.getMemberNames());
    for (const char *secret : {"/Volumes/Cache/", "d47674ac2c7e54972b55dccb0338e717"}) {
        EXPECT_EQ(std::string::npos, text.find(secret)) << secret;
    }
    const Json::Value &range = description["disk_images"][0]["intervals"][1];
    EXPECT_EQ(Json::Value("V-DATA"), range["volume_name"]);
    EXPECT_EQ(Json::Value("apfs"), range["file_system"]);
    EXPECT_EQ(Json::Value("4096"), range["disk_start"]);
    // The nested description must equal DeviceSpec::toJson of the record's device_spec, and
    // disk_start still comes out as a decimal text.
    EXPECT_EQ(info.device_spec.toJson().toStyledString(),
              description["device_spec"].toStyledString());
}

TEST(SnapshotInfoTest, RangeLookupByVolumeName) {
    SnapshotInfo info;
    DiskImage first;
    first.disk_number = 1;
    first.intervals = {sampleInterval("V-A", 10), sampleInterval("", 11),
                       sampleInterval("V-B", 12)};
    DiskImage second;
    second.disk_number = 2;
    second.intervals = {sampleInterval("V-B", 20), sampleInterval("V-C", 21)};
    info.disk_images = {first, second};

    struct Case {
        std::string name;
        bool found;
        int disk;
        uint64_t start;
    };
    // The first match wins, searching image by image and then interval by interval: V-B is found
    // in image 1 at 12, not in image 2 at 20. An empty name matches the interval with an empty
    // volume name. A change of case or a trailing space makes a miss, which leaves disk at -9 and
    // disk_start at 99.
    for (const Case &c : {Case{"V-B", true, 1, 12}, Case{"V-C", true, 2, 21}, Case{"", true, 1, 11},
                          Case{"v-c", false, -9, 99}, Case{"V-C ", false, -9, 99}}) {
        int disk = -9;
        DiskInterval range;
        range.disk_start = 99;
        EXPECT_EQ(c.found, info.getDiskIntervalByVolumeName(c.name, disk, range)) << c.name;
        EXPECT_EQ(c.disk, disk) << c.name;
        EXPECT_EQ(c.start, range.disk_start) << c.name;
    }
}

TEST(SnapshotInfoTest, VolumeAndGroupLookupsInTheDeviceDescription) {
    SnapshotInfo info;
    APFSContainer later;
    VolumeInfo own = recordtest::sampleVolume("V-SHARED", 1);
    own.alias_name = "container's own";
    APFSVolumeGroup group;
    group.uuid = "G-1";
    group.apfs_volumes = {recordtest::sampleVolume("V-SHARED", 2),
                          recordtest::sampleVolume("V-GROUPED", 3)};
    later.apfs_volume_groups = {group};
    later.apfs_volumes = {own};
    APFSContainer earlier;
    APFSVolumeGroup earlierGroup;
    earlierGroup.uuid = "G-1";
    earlierGroup.image_name = "earlier";
    earlier.apfs_volume_groups = {earlierGroup};
    // Key 7 is filled before key 2, yet group G-1 is found in container 2, so containers are
    // searched by ascending key, not in the order they were filled.
    info.device_spec.disk_layout.apfs_containers[7] = later;
    info.device_spec.disk_layout.apfs_containers[2] = earlier;

    VolumeInfo volume;
    // Container 7 holds V-SHARED both directly and in a group. The container's own volume is
    // returned, so it is checked before the groups.
    ASSERT_TRUE(info.getAPFSVolumeByUuid("V-SHARED", volume));
    EXPECT_EQ("container's own", volume.alias_name);
    ASSERT_TRUE(info.getAPFSVolumeByUuid("V-GROUPED", volume));
    EXPECT_EQ("disk3s3", volume.device_name);
    volume.alias_name = "untouched";
    // A miss returns false and leaves the output record as it was.
    EXPECT_FALSE(info.getAPFSVolumeByUuid("V-NONE", volume));
    EXPECT_EQ("untouched", volume.alias_name);

    APFSVolumeGroup found;
    ASSERT_TRUE(info.getAPFSVolumeGroupByUuid("G-1", found));
    EXPECT_EQ("earlier", found.image_name);
    found.image_name = "untouched";
    // Group uuids compare case-sensitively, so g-1 misses.
    EXPECT_FALSE(info.getAPFSVolumeGroupByUuid("g-1", found));
    EXPECT_EQ("untouched", found.image_name);
}

TEST(SnapshotInfoTest, ClearResetsTheColumnsOnly) {
    SnapshotInfo info = sampleSnapshot();
    info.id = 5;
    // clear() resets the id and the columns, including enable_app_aware to true, cbt_version_count
    // to 0 and base_version_id to -1. It keeps the images, logs, counters and device description.
    info.clear();
    SnapshotInfo expected = sampleSnapshot();
    expected.task_id = 0;
    expected.version_id = 0;
    expected.qv_id.clear();
    expected.task_uuid.clear();
    expected.base_version_id = -1;
    expected.base_snapshot_id = 0;
    expected.create_time = 0;
    expected.error = 0;
    expected.status.clear();
    expected.enable_app_aware = true;
    expected.cbt_version_count = 0;
    EXPECT_EQ(dump(expected), dump(info));
    EXPECT_EQ(recordtest::dump(sampleSnapshot().device_spec), recordtest::dump(info.device_spec));
}

} // namespace
