/*
 * Checks the simulated disk layout in three parts. It checks that a disk template's records
 * together form a partition table, two partitions and a marker, and that the replay file is
 * written from those records. It also checks that the parsers refuse a damaged table and a block
 * that is no superblock. bytesAt lays the records over a zero-filled range, so each parser sees
 * those offsets as a reader of the finished disk would.
 */
#include "macsim/sim_disk_layout.h"

#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

namespace layout = macsim::layout;

// 2^30 bytes; each disk size below is a whole multiple of it.
const uint64_t GiB = 1073741824ull;

// The disk as the records leave it, for the ranges a reader looks at.
std::string bytesAt(const std::vector<layout::Record> &records, uint64_t offset, uint64_t size) {
    std::string out(size, '\0');
    // Bytes that no record covers stay zero; where records overlap, the later record in the vector
    // wins because it is written last.
    for (const layout::Record &record : records) {
        for (uint64_t i = 0; i < record.data.size(); ++i) {
            const uint64_t at = record.offset + i;
            // Only the part of a record inside [offset, offset + size) is copied, so a record may
            // start before the range or run past it.
            if (at >= offset && at < offset + size) {
                out[at - offset] = record.data[i];
            }
        }
    }
    return out;
}

// What a replayed template shows: the EFI partition of 200 MiB, the image
// file's partition behind it, and the marker naming the file's largest extent.
TEST(SimDiskLayout, TemplateOfEachSizeHoldsTablePartitionsAndMarker) {
    // The partition offsets are the same for every size, while the marker and the file length move
    // with the disk's end.
    for (uint64_t size : {153 * GiB, 2457 * GiB, 39321 * GiB}) {
        const std::vector<layout::Record> records = layout::templateRecords(size);
        for (const layout::Record &record : records) {
            EXPECT_LE(record.data.size(), 4096u);
            // Each record fits in one 4096-byte block and lies wholly inside the disk.
            EXPECT_LE(record.offset + record.data.size(), size);
        }
        std::vector<layout::Partition> partitions;
        ASSERT_TRUE(
            layout::parsePartitionTable(bytesAt(records, 0, layout::kTableBytes), partitions));
        ASSERT_EQ(partitions.size(), 2u);
        EXPECT_EQ(partitions[0].type, layout::kEfiType);
        EXPECT_EQ(partitions[0].offset, 20480u);
        EXPECT_EQ(partitions[0].size, 200u << 20);
        EXPECT_EQ(partitions[1].type, layout::kHfsType);
        // 20480 + (200 << 20) = 209735680, so the image file's partition starts right where the
        // EFI partition ends.
        EXPECT_EQ(partitions[1].offset, 209735680u);
        const uint64_t marker = layout::markerOffset(partitions[1]);
        EXPECT_EQ(marker, size - 134238208u);
        Json::Value found;
        ASSERT_TRUE(layout::parseMarker(bytesAt(records, marker, 4096), found));
        EXPECT_EQ(found["fileOffset"].asUInt64(), 209735680u);
        // fileOffset + fileLength = 209735680 + size - 343973888 = size - 134238208, so the file's
        // extent ends exactly at the marker.
        EXPECT_EQ(found["fileLength"].asUInt64(), size - 343973888u);
        EXPECT_EQ(found["fileName"].asString(), "vane_img");
        // The backup table sits in the last 33 sectors.
        const std::string tail = bytesAt(records, size - 512, 512);
        EXPECT_EQ(tail.substr(0, 8), "EFI PART");
    }
}

TEST(SimDiskLayout, ReplayFileIsWholeRecords) {
    vanetest::TempDir dir;
    std::string error;
    ASSERT_TRUE(layout::writeReplayFile(153 * GiB, dir.file("128_replay_file"), error)) << error;
    std::ifstream in(dir.file("128_replay_file"), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string bytes = text.str();
    ASSERT_FALSE(bytes.empty());
    // The file must be a whole number of 4112-byte records, one for each template record, with
    // nothing partial at the end.
    EXPECT_EQ(bytes.size() % 4112, 0u);
    EXPECT_EQ(bytes.size() / 4112, layout::templateRecords(153 * GiB).size());
}

// A damaged table or a block that is not a superblock reads as nothing.
TEST(SimDiskLayout, DamageIsNoTableAndSuperblocksRoundTrip) {
    std::string table = bytesAt(layout::templateRecords(153 * GiB), 0, layout::kTableBytes);
    std::vector<layout::Partition> partitions;
    // Flipping a single bit of the first entry must be enough for the parser to refuse the whole
    // table.
    table[1024 + 40] ^= 1; // inside the first entry
    EXPECT_FALSE(layout::parsePartitionTable(table, partitions));

    Json::Value container;
    container["uuid"] = "C0FFEE00-0000-4000-8000-000000000001";
    container["volumes"] = Json::arrayValue;
    Json::Value volume;
    volume["partition"] = 1;
    volume["name"] = "Data";
    volume["region"].append(1048576);
    volume["region"].append(4194304);
    container["volumes"].append(volume);
    bool fits = false;
    const std::string block = layout::encodeSuperblock(container, fits);
    ASSERT_TRUE(fits);
    ASSERT_EQ(block.size(), 4096u);
    Json::Value back;
    ASSERT_TRUE(layout::decodeSuperblock(block, back));
    EXPECT_EQ(back, container);
    EXPECT_FALSE(layout::decodeSuperblock(std::string(4096, '\0'), back));

    // With 201 volumes the encoding no longer fits in the block, which encodeSuperblock reports
    // through fits.
    for (int i = 0; i < 200; ++i) {
        container["volumes"].append(volume);
    }
    layout::encodeSuperblock(container, fits);
    EXPECT_FALSE(fits);
}

} // namespace
