/*
 * Checks the APFS records against their JSON form and their queries. A VolumeInfo and an
 * APFSContainer are written, sent through styled text and read back, and each side is compared by
 * its hand-written dump rather than by the records' own writers. A container's physical stores are
 * rebuilt from a parsed property-list array. The volume group's system-volume queries are tried
 * with in-range and out-of-range indices.
 */
#include "lib/mac-utils/property_list.h"
#include "shared-struct/platform/mac/apfs_container.h"
#include "shared-struct/tests/record_dump.h"

#include <json/reader.h>

#include <gtest/gtest.h>

namespace {

using recordtest::dump;
using recordtest::sampleVolume;

// Through the text form, as the records travel and are stored.
Json::Value reparse(const Json::Value &value) {
    // A parse failure fails the current test through EXPECT_TRUE, but the helper still returns
    // whatever it holds, so the caller carries on and its comparison fails as well.
    Json::Value parsed;
    Json::Reader reader;
    EXPECT_TRUE(reader.parse(value.toStyledString(), parsed));
    return parsed;
}

TEST(VolumeInfoTest, EveryFieldReadsBackAndIdentityIsTheUuid) {
    const VolumeInfo volume = sampleVolume("V-DATA", 5);
    VolumeInfo back;
    // The reparsed text, not the in-memory JSON value, is read back, so a field that does not
    // survive toStyledString shows as a difference between the two dumps.
    back.fromJson(reparse(volume.toJson()));
    EXPECT_EQ(dump(volume), dump(back));

    // A record whose only set field is the UUID equals the full sample, because equality looks at
    // volume_name alone.
    VolumeInfo sameUuid;
    sameUuid.volume_name = "V-DATA";
    EXPECT_EQ(volume, sameUuid);
    // The comparison is case-sensitive: the lowercase spelling of the same UUID is a different
    // volume.
    sameUuid.volume_name = "v-data";
    EXPECT_NE(volume, sameUuid);
}

TEST(VolumeInfoTest, MissingKeysReadAsZeroAndMountedSizeFallsBackToUsedSize) {
    Json::Value value(Json::objectValue);
    VolumeInfo fromEmpty;
    fromEmpty.fromJson(value);
    // Not the -1 of a fresh record: every key is assigned.
    EXPECT_EQ(dump(VolumeInfo{0, 0, 0, 0, 0, "", "", "", "", "", "", "", "", 0, 0, 0, 0}),
              dump(fromEmpty));

    value["used_size"] = Json::UInt64(5ull << 30);
    VolumeInfo older;
    older.fromJson(value);
    // With actual_used_size absent, fromJson copies used_size, here 5 << 30 = 5368709120.
    EXPECT_EQ(5ull << 30, older.actual_used_size);

    // An explicit 0 is kept and not replaced by used_size; the fallback depends on the key being
    // present, not on its value.
    value["actual_used_size"] = 0;
    VolumeInfo newer;
    newer.fromJson(value);
    EXPECT_EQ(0u, newer.actual_used_size);
}

TEST(APFSContainerTest, EveryFieldReadsBackAndEmptyListsAreWritten) {
    // Container 3 of the sample has a loose volume, one group and one store, so each list is
    // exercised; at() throws if the key is absent.
    APFSContainer container = recordtest::sampleSpec().disk_layout.apfs_containers.at(3);
    APFSContainer back;
    back.fromJson(reparse(container.toJson()));
    EXPECT_EQ(dump(container), dump(back));

    // A default container still writes each of the three lists as an empty array.
    const Json::Value empty = APFSContainer().toJson();
    for (const char *key : {"apfs_volumes", "apfs_volume_groups", "physical_stores"}) {
        ASSERT_TRUE(empty.isMember(key)) << key;
        EXPECT_TRUE(empty[key].isArray() && empty[key].empty()) << key;
    }
    EXPECT_EQ(-1, empty["block_size"].asInt());
    EXPECT_EQ(-1, empty["disk_number"].asInt());
}

TEST(APFSContainerTest, PhysicalStoresFollowTheToolsListing) {
    const char *plist = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><array>
  <dict><key>DeviceIdentifier</key><string>disk0s2</string>
        <key>DiskUUID</key><string>PS-1</string>
        <key>Size</key><integer>500107862016</integer></dict>
  <dict><key>DeviceIdentifier</key><string>disk1s2</string>
        <key>DiskUUID</key><string>PS-2</string>
        <key>Size</key><integer>1</integer></dict>
</array></plist>)";
    PropertyList stores;
    ASSERT_EQ(0, stores.load(plist));

    APFSContainer container;
    // Three old stores are placed first, so the result shows that loadPhysicalStores replaces the
    // list rather than appending to it.
    container.physical_stores = {{"old-a", "A", 1}, {"old-b", "B", 2}, {"old-c", "C", 3}};
    // The set already holds disk1s2. Afterwards it holds both listed identifiers once each, so
    // loading adds every store identifier to the set without duplicates.
    std::unordered_set<std::string> identifiers = {"disk1s2"};
    container.loadPhysicalStores(stores, identifiers);

    // Stores come in the order of the plist array, with DeviceIdentifier, DiskUUID and Size read
    // into identifier, uuid and size.
    ASSERT_EQ(2u, container.physical_stores.size());
    EXPECT_EQ("disk0s2", container.physical_stores[0].identifier);
    EXPECT_EQ("PS-1", container.physical_stores[0].uuid);
    EXPECT_EQ(500107862016ull, container.physical_stores[0].size);
    EXPECT_EQ("disk1s2", container.physical_stores[1].identifier);
    EXPECT_EQ((std::unordered_set<std::string>{"disk0s2", "disk1s2"}), identifiers);

    // An empty property list also replaces the earlier stores, leaving none; the set is not
    // checked afterwards.
    container.loadPhysicalStores(PropertyList(), identifiers);
    EXPECT_TRUE(container.physical_stores.empty());
}

TEST(APFSVolumeGroupTest, SystemVolumeQueries) {
    APFSVolumeGroup group;
    group.apfs_volumes = {sampleVolume("V-SYSTEM", 1), sampleVolume("V-DATA", 5)};
    group.apfs_volumes[0].used_size = 10;
    group.apfs_volumes[1].used_size = 32;
    // getUsedSize sums used_size over the group's volumes, 10 + 32 = 42, and gives 0 for a group
    // without volumes.
    EXPECT_EQ(42u, group.getUsedSize());
    EXPECT_EQ(0u, APFSVolumeGroup().getUsedSize());

    struct Case {
        int index;
        bool found;
        std::string identifier;
    };
    // Only index 1 is valid here. For -1, for 2 (one past the end of two volumes) and for -7,
    // getSystemAPFSVolume returns false and leaves out unchanged, and the identifier and alias
    // queries return empty text.
    for (const Case &c :
         {Case{-1, false, ""}, Case{1, true, "disk3s5"}, Case{2, false, ""}, Case{-7, false, ""}}) {
        group.system_volume_idx = c.index;
        VolumeInfo out;
        out.volume_name = "untouched";
        EXPECT_EQ(c.found, group.getSystemAPFSVolume(out)) << c.index;
        // On success the group's volume is copied into out, so its volume_name becomes that of the
        // second volume.
        EXPECT_EQ(c.found ? "V-DATA" : "untouched", out.volume_name) << c.index;
        // The identifier is the volume's device_name: sampleVolume with partition 5 gives disk3s5.
        EXPECT_EQ(c.identifier, group.getSystemIdentifier()) << c.index;
        EXPECT_EQ(c.found ? group.apfs_volumes[1].alias_name : "", group.getSystemAliasName())
            << c.index;
    }
}

} // namespace
