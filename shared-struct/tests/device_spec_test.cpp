/*
 * Checks the DeviceSpec description and its parts (disk layout, mount map, volume groups and
 * device mappings) against their JSON readers and writers. Most tests write a record, reparse it
 * from styled text with the local parse helper and compare dumps. Others feed hand-written JSON to
 * show how numbers given as text, absent keys and damaged input are read. The file test saves and
 * loads through a temporary directory and checks that each failure returns -1.
 */
#include "shared-struct/device_mapping.h"
#include "shared-struct/device_spec.h"
#include "shared-struct/tests/record_dump.h"
#include "testing/support/temp_dir.h"

#include <json/reader.h>

#include <gtest/gtest.h>

namespace {

using recordtest::dump;
using recordtest::sampleSpec;

// Fails the test and prints the text when it does not parse, but still returns the value so that
// the caller can go on.
Json::Value parse(const std::string &text) {
    Json::Value value;
    Json::Reader reader;
    EXPECT_TRUE(reader.parse(text, value)) << text;
    return value;
}

TEST(DeviceSpecTest, FullDescriptionReadsBackEqualThroughItsText) {
    const DeviceSpec description = sampleSpec();
    const Json::Value json = description.toJson();
    Json::Value stored = parse(json.toStyledString());
    DeviceSpec back;
    back.fromJson(stored);
    EXPECT_EQ(dump(description), dump(back));

    // The server reads counters and the start time as text, containers by number.
    EXPECT_EQ(Json::Value("18446744073709551615"), json["snapshot_start_time"]);
    EXPECT_EQ(Json::Value("18446744073709551615"), json["images"][0]["transfer_length_4k"]);
    EXPECT_EQ(Json::Value("209735680"), json["mount_map"]["V-DATA"]["offset"]);
    // Container keys become JSON member names, and these sort as text, so "-1" comes before "3".
    EXPECT_EQ((std::vector<std::string>{"-1", "3"}),
              json["disk_layout"]["apfs_containers"].getMemberNames());
}

TEST(DeviceSpecTest, EmptyDescriptionWritesOnlyTheAlwaysPresentMembers) {
    // An empty description leaves out images and writes disk_layout with only its arch.
    const Json::Value json = DeviceSpec().toJson();
    EXPECT_FALSE(json.isMember("images"));
    EXPECT_EQ(parse(R"({"arch": ""})"), json["disk_layout"]);
    EXPECT_EQ(Json::Value(Json::arrayValue), json["volume_groups"]);
    EXPECT_EQ(Json::Value(Json::arrayValue), json["unsupported_volumes"]);
    EXPECT_EQ(Json::Value("0"), json["snapshot_start_time"]);

    Json::Value stored = parse(json.toStyledString());
    // unsupported_volumes is cleared because reading appends to it; every other member of the
    // filled sample must be replaced by the empty read.
    DeviceSpec back = sampleSpec();
    back.unsupported_volumes.clear();
    back.fromJson(stored);
    EXPECT_EQ(dump(DeviceSpec()), dump(back));

    // Absent altogether: the stored snapshot content had no "device_spec".
    Json::Value null;
    DeviceSpec fromNull = sampleSpec();
    fromNull.unsupported_volumes.clear();
    // A null value resets the description just as an object holding only the always-present
    // members does.
    fromNull.fromJson(null);
    EXPECT_EQ(dump(DeviceSpec()), dump(fromNull));
}

TEST(DeviceSpecTest, NumbersAreAcceptedWhereTextIsWrittenAndNewerCountersAreOptional) {
    // Numbers and text are mixed. Text is read by its leading digits, so "2048" gives 2048,
    // "12abc" gives 12 and "x" gives 0.
    Json::Value value = parse(R"({
        "snapshot_start_time": 1700000000,
        "images": [
            {"image_name": "a.img", "length": 4096, "used_length": "2048",
             "changed_length": "12abc", "transfer_length": "x"},
            {"image_name": "b.img", "original_used_length": 1, "excluded_length": "2",
             "transfer_length_4k": 3}
        ]})");
    DeviceSpec description;
    description.fromJson(value);
    EXPECT_EQ(1700000000u, description.snapshot_start_time);
    ASSERT_EQ(2u, description.images.size());
    const DeviceSpec::Image &a = description.images[0];
    EXPECT_EQ("a.img", a.image_name);
    // Image a: length is read from a number and used_length from text, changed_length is cut to
    // its leading 12, transfer_length is 0 from non-numeric text, and the three keys it lacks read
    // as 0.
    EXPECT_EQ(
        (std::vector<uint64_t>{4096, 2048, 0, 0, 12, 0, 0}),
        (std::vector<uint64_t>{a.length, a.used_length, a.original_used_length, a.excluded_length,
                               a.changed_length, a.transfer_length, a.transfer_length_4k}));
    const DeviceSpec::Image &b = description.images[1];
    // Image b lacks the older counters and gives the newer ones, one as text and two as numbers.
    // Both kinds are read, so neither set of keys is required.
    EXPECT_EQ(
        (std::vector<uint64_t>{0, 0, 1, 2, 0, 0, 3}),
        (std::vector<uint64_t>{b.length, b.used_length, b.original_used_length, b.excluded_length,
                               b.changed_length, b.transfer_length, b.transfer_length_4k}));
}

TEST(DeviceSpecTest, ReadingReplacesEverythingButAppendsUnsupportedVolumes) {
    DeviceSpec description = sampleSpec();
    Json::Value json = parse(description.toJson().toStyledString());
    // Reading the same JSON again replaces images, volume groups and containers, so their counts
    // stay at 2, 1 and 2, but unsupported_volumes grows from 2 to 4.
    description.fromJson(json);
    EXPECT_EQ(2u, description.images.size());
    EXPECT_EQ(1u, description.volume_groups.size());
    EXPECT_EQ(2u, description.disk_layout.apfs_containers.size());
    EXPECT_EQ(1u, description.disk_layout.apfs_containers.at(3).apfs_volume_groups.size());
    EXPECT_EQ(4u, description.unsupported_volumes.size());

    // Without the key, unsupported_volumes is left as it was rather than cleared.
    json.removeMember("unsupported_volumes");
    description.fromJson(json);
    EXPECT_EQ(4u, description.unsupported_volumes.size());
}

TEST(DiskLayoutTest, ContainersAreKeyedByNumberInAscendingOrder) {
    DiskLayout layout;
    // Container 10 is inserted before container 2; the map still iterates in numeric order.
    layout.apfs_containers[10].uuid = "ten";
    layout.apfs_containers[2].uuid = "two";
    const Json::Value json = parse(diskLayoutToJson(layout).toStyledString());
    // As member names the keys sort as text, "10" before "2". A layout without disk images writes
    // no disk_images key.
    EXPECT_EQ((std::vector<std::string>{"10", "2"}), json["apfs_containers"].getMemberNames());
    EXPECT_FALSE(json.isMember("disk_images"));

    // Reading converts the names back to ints, so the map returns to numeric order, 2 then 10.
    const DiskLayout back = jsonToDiskLayout(json);
    std::vector<std::pair<int, std::string>> order;
    for (const auto &entry : back.apfs_containers) {
        order.emplace_back(entry.first, entry.second.uuid);
    }
    EXPECT_EQ((std::vector<std::pair<int, std::string>>{{2, "two"}, {10, "ten"}}), order);
}

TEST(DiskLayoutTest, ContainerIsNormalUnlessAStoreSitsOnASpecialPartition) {
    DiskLayout layout;
    MacDiskImage disk;
    // disk0s2 appears twice, first as Apple_APFS and then as Apple_APFS_ISC. The second image
    // holds one ISC partition, on disk1s1.
    for (auto part : {std::make_pair("disk0s1", "EFI"), std::make_pair("disk0s2", "Apple_APFS"),
                      std::make_pair("disk0s3", "Apple_APFS_Recovery"),
                      std::make_pair("disk0s2", "Apple_APFS_ISC")}) {
        MacDiskInterval interval;
        interval.identifier = part.first;
        interval.content = part.second;
        disk.disk_intervals.push_back(interval);
    }
    MacDiskInterval isc;
    isc.identifier = "disk1s1";
    isc.content = "Apple_APFS_ISC";
    layout.disk_images = {disk, MacDiskImage()};
    layout.disk_images[1].disk_intervals = {isc};

    struct Case {
        std::vector<std::string> stores;
        bool normal;
    };
    // A container with no stores, or whose stores match no interval, counts as normal. One store
    // on a recovery or ISC partition is enough to make it not normal, wherever that store sits in
    // the list.
    const Case cases[] = {
        {{}, true},
        {{"disk0s2"}, true}, // the first partition with the identifier decides
        {{"disk0s3"}, false},
        {{"disk1s1"}, false},
        {{"disk9s9"}, true},
        {{"disk0s2", "disk9s9", "disk1s1"}, false},
    };
    for (const Case &c : cases) {
        APFSContainer container;
        for (const std::string &id : c.stores) {
            container.physical_stores.push_back({id, "", 0});
        }
        EXPECT_EQ(c.normal, layout.isContainerNormalAPFS(container))
            << ::testing::PrintToString(c.stores);
    }
}

TEST(VolumeMountMapTest, EntriesReadBackAndTheKeyStandsInForAMissingMountPath) {
    const std::map<std::string, VolumeMountPath> map = sampleSpec().mount_map;
    // The sample map has one entry, under V-DATA, and its dump after a text round trip equals the
    // original's.
    const auto back = jsonToVolumeMountMap(parse(volumeMountMaptoJson(map).toStyledString()));
    ASSERT_EQ(1u, back.size());
    EXPECT_EQ(dump(map.at("V-DATA")), dump(back.at("V-DATA")));

    // The first entry has no mount_path, so its key becomes the mount path. Its offset comes from
    // a number and its length from the leading digits of "12x".
    const auto read = jsonToVolumeMountMap(parse(R"({
        "/Volumes/Data": {"offset": 5, "length": "12x"},
        "V-2": {"mount_path": "/Volumes/Other"}})"));
    ASSERT_EQ(2u, read.size());
    const VolumeMountPath &data = read.at("/Volumes/Data");
    EXPECT_EQ("/Volumes/Data", data.mount_path);
    EXPECT_EQ(5u, data.offset);
    EXPECT_EQ(12u, data.length);
    // Missing keys read as 0, not as the -1 of a fresh record.
    EXPECT_EQ(0, data.disk_number);
    EXPECT_EQ(0, data.target_partition_number);
    EXPECT_EQ("/Volumes/Other", read.at("V-2").mount_path);

    // An empty map writes a null value, and a null value reads as an empty map.
    EXPECT_TRUE(volumeMountMaptoJson({}).isNull());
    EXPECT_TRUE(jsonToVolumeMountMap(Json::Value()).empty());
}

TEST(VolumeGroupListTest, CopiesAreIndependentAndReadingReplaces) {
    Json::Value array(Json::arrayValue);
    array.append(sampleSpec().volume_groups[0].toJson());
    VolumeGroupList list;
    // Reading the same array twice still leaves one group, so fromJson replaces the list rather
    // than appending to it.
    list.fromJson(array);
    list.fromJson(array);
    ASSERT_EQ(1u, list.getList().size());
    EXPECT_EQ(dump(sampleSpec().volume_groups[0]), dump(list.getList()[0]));
    // The group whose physical volume carries the given name is returned by name; an unknown
    // physical volume yields empty text.
    EXPECT_EQ("vg0", getVGNameByPV(list.getList(), "sda1"));
    EXPECT_EQ("", getVGNameByPV(list.getList(), "sdb1"));

    // The copy keeps its group after the original is cleared, and moving the copy keeps the group
    // too.
    VolumeGroupList copy = list;
    list.clear();
    EXPECT_TRUE(list.getList().empty());
    EXPECT_EQ(array, copy.toJson());
    VolumeGroupList moved = std::move(copy);
    EXPECT_EQ(1u, moved.getList().size());
}

TEST(DeviceSpecTest, SaveAndLoadAFile) {
    vanetest::TempDir dir;
    const DeviceSpec description = sampleSpec();
    // save and load return 0 on success and -1 on failure; a path inside a directory that does not
    // exist makes both fail.
    ASSERT_EQ(0, description.save(dir.file("description.json")));
    DeviceSpec loaded;
    EXPECT_EQ(0, loaded.load(dir.file("description.json")));
    EXPECT_EQ(dump(description), dump(loaded));

    // A failure is reported, not passed off as success.
    EXPECT_EQ(-1, description.save(dir.file("missing/description.json")));
    DeviceSpec missing = sampleSpec();
    EXPECT_EQ(-1, missing.load(dir.file("missing/description.json")));
    // After the failed load images is empty, while unsupported_volumes keeps its two sample
    // entries.
    EXPECT_TRUE(missing.images.empty());
    EXPECT_EQ(2u, missing.unsupported_volumes.size());

    // A damaged file is a failure and an empty description, never an exception.
    for (const char *damaged : {"[1, 2, 3]", "\"text\"", "{\"is_volume\": \"yes\"}",
                                "{\"images\": [{\"image_name\": {}}]}", "{\"cpu_number\": [1]"}) {
        ASSERT_TRUE(vanetest::writeFile(dir.file("damaged.json"), damaged));
        DeviceSpec read = sampleSpec();
        EXPECT_EQ(-1, read.load(dir.file("damaged.json"))) << damaged;
        EXPECT_TRUE(read.images.empty()) << damaged;
        EXPECT_FALSE(read.is_volume) << damaged;
    }
}

TEST(DeviceMappingTest, MappingsReadBackAndReadingResets) {
    DeviceMappingMap map;
    ImageMapping image;
    image.image_name = "a.img";
    image.device_mapping = {{"disk3s1", "disk5s1", true}, {"disk3s5", "", false}};
    map.image_mappings = {image, ImageMapping()};

    DeviceMappingMap back;
    // Five stale mappings are placed first; reading replaces them with the two that were written.
    back.image_mappings.resize(5);
    back.fromJson(parse(map.toJson().toStyledString()));
    ASSERT_EQ(2u, back.image_mappings.size());
    EXPECT_EQ(map.toJson(), back.toJson());
    EXPECT_EQ("disk5s1", back.image_mappings[0].device_mapping[0].destination);
    // An image without volume mappings still writes device_mapping as an array.
    EXPECT_TRUE(back.image_mappings[1].toJson()["device_mapping"].isArray());

    VolumeMapping volume{"s", "d", true};
    // Reading an empty object resets each of the three fields of a VolumeMapping, the true flag
    // included, to its default.
    volume.fromJson(parse("{}"));
    EXPECT_EQ(VolumeMapping().toJson(), volume.toJson());
}

} // namespace
