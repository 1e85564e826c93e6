#pragma once

// The on-disk forms the simulated Mac's storage stack reads and writes
// through the block path: the partition layout its layout templates lay
// down (a GUID partition table with an EFI partition of 200 MiB and a second
// partition holding the image file's volume, whose description sits in a
// marker block behind the file), and the superblock of its APFS stand-in.
// Shared by macsimd and the generator of the replay files.

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

namespace macsim::layout {

constexpr uint64_t kSectorSize = 512;
constexpr uint64_t kBlockSize = 4096;
// A replay record: u64 offset, u64 length, 4096 bytes of data (little-endian).
constexpr uint64_t kRecordSize = 4112;
// The EFI partition: 200 MiB from 20 KiB on.
constexpr uint64_t kEfiOffset = 20480;
constexpr uint64_t kEfiSize = 200ull << 20;
// The image file starts where the second partition starts and leaves this
// much of the disk after it; its volume's marker is the block right behind
// its largest extent.
constexpr uint64_t kImageFileOffset = kEfiOffset + kEfiSize;
constexpr uint64_t kTailBytes = 134238208ull;
constexpr uint64_t kTemplateOverhead = kImageFileOffset + kTailBytes;
// The name of the image file in the template's volume.
constexpr const char *kImageFileName = "vane_img";
constexpr const char *kTemplateVolumeName = "VaneImage";

constexpr const char *kEfiType = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
constexpr const char *kHfsType = "48465300-0000-11AA-AA11-00306543ECAC";

struct Record {
    uint64_t offset = 0;
    std::string data; // at most 4096 bytes
};

// The records of the empty layout of a disk of `diskSize` bytes (a multiple
// of 4096, larger than the overhead): both copies of the partition table and
// the marker of the image file's volume.
std::vector<Record> templateRecords(uint64_t diskSize);
// Writes them as a replay file; false with `error` set.
bool writeReplayFile(uint64_t diskSize, const std::string &path, std::string &error);

struct Partition {
    std::string type; // upper-case GUID text
    std::string uuid;
    uint64_t offset = 0; // bytes
    uint64_t size = 0;
};

// The partitions of the primary table in the first 34 sectors of a disk;
// false when they hold no valid table (signature or checksums wrong).
bool parsePartitionTable(const std::string &firstSectors, std::vector<Partition> &partitions);
constexpr uint64_t kTableBytes = 34 * kSectorSize;

// Where the marker of an image-file volume on a partition lies (bytes from
// the start of the disk), and its contents: {"volumeName", "fileName",
// "fileOffset", "fileLength"}.
uint64_t markerOffset(const Partition &partition);
std::string markerBlock(const std::string &volumeName, uint64_t fileOffset, uint64_t fileLength);
bool parseMarker(const std::string &block, Json::Value &marker);

// The APFS stand-in's superblock: one 4 KiB block at container offset 0
// holding the container's UUID and its volumes ({"partition", "name",
// "roles", "uuid", "region": [offset, length], "used", "snapshots"}).
std::string encodeSuperblock(const Json::Value &container, bool &fits);
bool decodeSuperblock(const std::string &block, Json::Value &container);

} // namespace macsim::layout
