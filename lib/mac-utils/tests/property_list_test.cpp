/*
 * Checks PropertyList, a read-only view over a parsed property list, on an XML sample laid out
 * like disk-list output and on the same tree converted to binary. Lookups chain with a string key
 * or an index; a missing key, the wrong kind of node or an index past the end gives an empty view
 * whose typed reads return defaults. A failed load keeps the tree already loaded, and a child view
 * still reads after its parent view has been replaced.
 */
#include "lib/mac-utils/property_list.h"

#include <gtest/gtest.h>

#include <plist/plist.h>

#include <cstdlib>

namespace {

// Shaped like the -plist output of the disk tool: a top dictionary, arrays of
// dictionaries, nested arrays, integers, booleans and strings.
const char *const kDiskList = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>AllDisks</key>
	<array>
		<string>disk0</string>
		<string>disk0s1</string>
		<string>disk0s2</string>
	</array>
	<key>AllDisksAndPartitions</key>
	<array>
		<dict>
			<key>Content</key>
			<string>GUID_partition_scheme</string>
			<key>DeviceIdentifier</key>
			<string>disk0</string>
			<key>OSInternal</key>
			<false/>
			<key>Partitions</key>
			<array>
				<dict>
					<key>Content</key>
					<string>EFI</string>
					<key>DeviceIdentifier</key>
					<string>disk0s1</string>
					<key>Size</key>
					<integer>314572800</integer>
					<key>VolumeName</key>
					<string>Macintosh HD – Données</string>
				</dict>
				<dict>
					<key>Content</key>
					<string>Apple_APFS</string>
					<key>DeviceIdentifier</key>
					<string>disk0s2</string>
					<key>Size</key>
					<integer>499763888128</integer>
				</dict>
			</array>
			<key>Size</key>
			<integer>500107862016</integer>
		</dict>
	</array>
	<key>Removable</key>
	<true/>
	<key>Offset</key>
	<integer>-1</integer>
	<key>Big</key>
	<integer>4294967297</integer>
	<key>Half</key>
	<integer>2147483648</integer>
</dict>
</plist>
)";

// Expects load to return 0, then returns the loaded view by value.
PropertyList loaded(const std::string &text) {
    PropertyList list;
    EXPECT_EQ(list.load(text), 0);
    return list;
}

TEST(PropertyList, ReadsNestedValuesByKeyAndIndex) {
    const PropertyList root = loaded(kDiskList);
    ASSERT_EQ(root["AllDisks"].getSize(), 3u);
    EXPECT_EQ(root["AllDisks"][2ul].asString(), "disk0s2");

    const PropertyList disk = root["AllDisksAndPartitions"][0ul];
    EXPECT_EQ(disk["DeviceIdentifier"].asString(), "disk0");
    // asUInt64 and asInt64 keep values above 2^32, such as the 500107862016 shown here.
    EXPECT_EQ(disk["Size"].asUInt64(), 500107862016ull);
    EXPECT_FALSE(disk["OSInternal"].asBool());
    ASSERT_EQ(disk["Partitions"].getSize(), 2u);
    EXPECT_EQ(disk["Partitions"][1ul]["Size"].asInt64(), 499763888128ll);
    // Non-ASCII text in the XML comes back unchanged as UTF-8.
    EXPECT_EQ(disk["Partitions"][0ul]["VolumeName"].asString(), "Macintosh HD – Données");
    EXPECT_TRUE(disk.hasKey("Partitions"));
    EXPECT_FALSE(disk.hasKey("VolumeName"));

    EXPECT_TRUE(root["Removable"].asType<bool>());
    EXPECT_EQ(root["AllDisks"][0ul].asType<std::string>(), "disk0");
    EXPECT_EQ(root["Big"].asType<unsigned long long>(), 4294967297ull);
}

TEST(PropertyList, NumbersAreReadAsSigned64Bit) {
    const PropertyList root = loaded(kDiskList);
    EXPECT_EQ(root["Offset"].asInt64(), -1);
    // -1 read as unsigned gives 2^64 - 1, the same 64 bits.
    EXPECT_EQ(root["Offset"].asUInt64(), 18446744073709551615ull);
    EXPECT_EQ(root["Offset"].asInt32(), -1);
    // 4294967297 is 2^32 + 1, and its low 32 bits are 1. 2147483648 is 2^31, which as a signed
    // 32-bit value is the most negative int.
    EXPECT_EQ(root["Big"].asInt32(), 1);
    EXPECT_EQ(root["Half"].asInt32(), -2147483647 - 1);
}

TEST(PropertyList, MissingOrMismatchedLookupsGiveEmptyViews) {
    const PropertyList root = loaded(kDiskList);
    const PropertyList views[] = {
        root["NoSuchKey"]["Deeper"][0ul], // chain through an absent key
        root["AllDisks"]["Content"],      // key on an array
        root[0ul],                        // index on a dictionary
        root["AllDisks"][3ul],            // index past the end
        PropertyList()["x"],              // default-constructed view
    };
    // Each view, whatever made it empty, answers with the defaults: an empty string, false, 0,
    // size 0 and no keys.
    for (const PropertyList &view : views) {
        EXPECT_EQ(view.asString(), "");
        EXPECT_FALSE(view.asBool());
        EXPECT_EQ(view.asUInt64(), 0u);
        EXPECT_EQ(view.getSize(), 0u);
        EXPECT_FALSE(view.hasKey("AllDisks"));
    }
    // Typed reads of another kind of element give the defaults too.
    EXPECT_FALSE(root["AllDisks"][0ul].asBool());
    EXPECT_EQ(root["Removable"].asInt64(), 0);
    // Size exists only in nested dictionaries, not at the top level, so this is a missing key.
    EXPECT_EQ(root["Size"].asString(), "");
    // hasKey on an array is false even when one of its elements equals the key.
    EXPECT_FALSE(root["AllDisks"].hasKey("disk0"));
}

TEST(PropertyList, FailedLoadKeepsThePreviousTree) {
    PropertyList list = loaded(kDiskList);
    for (const std::string &bad :
         {std::string(), std::string("not a property list"),
          std::string("<plist><dict><key>a</key>"), std::string("bplist00\x01\x02", 10)}) {
        // Each failure returns -1 and leaves the earlier tree readable.
        EXPECT_EQ(list.load(bad), -1);
        EXPECT_EQ(list["AllDisks"][0ul].asString(), "disk0");
    }
}

TEST(PropertyList, ChildViewOutlivesTheViewItCameFrom) {
    PropertyList child;
    {
        PropertyList root = loaded(kDiskList);
        child = root["AllDisksAndPartitions"][0ul]["Partitions"][0ul];
        // After the root view is replaced, the child view must still read its part of the tree.
        root = PropertyList();
        EXPECT_EQ(root.getSize(), 0u);
    }
    EXPECT_EQ(child["Content"].asString(), "EFI");
    EXPECT_EQ(child["Size"].asInt64(), 314572800);
}

TEST(PropertyList, ReadsTheBinaryFormToo) {
    plist_t tree = nullptr;
    // libplist parses the sample XML and re-encodes it as binary, so load can be checked on the
    // binary format.
    plist_from_xml(kDiskList, static_cast<uint32_t>(std::string(kDiskList).size()), &tree);
    ASSERT_NE(tree, nullptr);
    char *binary = nullptr;
    uint32_t length = 0;
    plist_to_bin(tree, &binary, &length);
    plist_free(tree);
    ASSERT_NE(binary, nullptr);
    const std::string text(binary, length);
    // The buffer from plist_to_bin is released with free once it has been copied into the string.
    std::free(binary);

    const PropertyList root = loaded(text);
    EXPECT_EQ(root["AllDisksAndPartitions"][0ul]["Partitions"][1ul]["DeviceIdentifier"].asString(),
              "disk0s2");
    EXPECT_EQ(root["Offset"].asInt64(), -1);
}

} // namespace
