/*
 * Builds and reads the on-disk layout of the simulated template disk: a protective MBR, primary
 * and backup GPT headers with their partition entries, and JSON blocks for the image marker and
 * the container superblock. templateRecords lays the disk out as block-sized records at byte
 * offsets, and writeReplayFile stores them one per fixed-size slot. parsePartitionTable,
 * parseMarker and decodeSuperblock read the same formats back and check the magic values and CRCs
 * that the writers put in. Every integer goes through put and get, little-endian.
 */
#include "macsim/sim_disk_layout.h"

#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace macsim::layout {

namespace {

const char kSuperblockMagic[8] = {'V', 'N', 'S', 'A', 'P', 'F', 'S', '1'};
const char kMarkerMagic[8] = {'V', 'N', 'S', 'H', 'F', 'S', 'M', '1'};
const uint32_t kEntries = 128;
const uint32_t kEntrySize = 128;

// The standard reflected CRC-32 (polynomial 0xEDB88320) that GPT uses; the 256-entry table is
// filled on the first call.
uint32_t crc32(const unsigned char *data, size_t size) {
    static uint32_t table[256];
    static bool ready = false;
    if (!ready) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            table[i] = c;
        }
        ready = true;
    }
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

// Little-endian: put<uint32_t>(b, 0, 0x01020304) stores 04 03 02 01 at offsets 0 to 3. The buffer
// must already be long enough.
template <typename T> void put(std::string &buffer, size_t at, T value) {
    for (size_t i = 0; i < sizeof(T); ++i) {
        buffer[at + i] = static_cast<char>((static_cast<uint64_t>(value) >> (8 * i)) & 0xFF);
    }
}

template <typename T> T get(const std::string &buffer, size_t at) {
    uint64_t value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        value |= static_cast<uint64_t>(static_cast<unsigned char>(buffer[at + i])) << (8 * i);
    }
    return static_cast<T>(value);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// A GUID text in the table's byte order (first three fields little-endian).
void putGuid(std::string &buffer, size_t at, const std::string &text) {
    unsigned char bytes[16] = {};
    size_t n = 0;
    // Dashes are skipped and each remaining pair of hex digits makes one byte.
    for (size_t i = 0; i + 1 < text.size() && n < 16; ++i) {
        if (text[i] == '-') {
            continue;
        }
        bytes[n++] = static_cast<unsigned char>(hexDigit(text[i]) * 16 + hexDigit(text[i + 1]));
        ++i;
    }
    // GPT's mixed byte order: "00112233-4455-6677-8899-AABBCCDDEEFF" is stored as 33 22 11 00 55
    // 44 77 66 88 99 AA BB CC DD EE FF.
    static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int i = 0; i < 16; ++i) {
        buffer[at + i] = static_cast<char>(bytes[order[i]]);
    }
}

std::string getGuid(const std::string &buffer, size_t at) {
    static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    std::string text;
    char hex[3];
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 form, always in upper-case hex.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        std::snprintf(hex, sizeof hex, "%02X",
                      static_cast<unsigned>(static_cast<unsigned char>(buffer[at + order[i]])));
        text += hex;
    }
    return text;
}

// A fixed GUID per disk size and purpose, so that a replay file is the same
// on every build.
std::string guidFor(uint64_t diskSize, unsigned purpose) {
    char text[40];
    // The fixed 4 and 8 fill the version and variant positions. Example: a 64 GiB disk (2^36
    // bytes) with purpose 1 gives "00000040-0001-4001-8000-001000000000".
    std::snprintf(text, sizeof text, "%08X-%04X-4%03X-8%03X-%012llX",
                  static_cast<unsigned>(diskSize >> 30), purpose, purpose & 0xFFF,
                  static_cast<unsigned>(diskSize >> 40) & 0xFFF,
                  static_cast<unsigned long long>(diskSize & 0xFFFFFFFFFFFFull));
    return text;
}

void putEntry(std::string &entries, uint32_t index, const std::string &type,
              const std::string &uuid, uint64_t firstLba, uint64_t lastLba, const char *name) {
    // Each entry holds the type GUID at 0, the unique GUID at 16, the inclusive first and last LBA
    // at 32 and 40, and attributes at 48 left zero. The name is stored as UTF-16LE from 56, at
    // most 36 characters, each byte widened on its own.
    const size_t at = size_t(index) * kEntrySize;
    putGuid(entries, at, type);
    putGuid(entries, at + 16, uuid);
    put<uint64_t>(entries, at + 32, firstLba);
    put<uint64_t>(entries, at + 40, lastLba);
    for (size_t i = 0; name[i] != '\0' && i < 36; ++i) {
        put<uint16_t>(entries, at + 56 + 2 * i, static_cast<uint16_t>(name[i]));
    }
}

// Fields in order: signature, revision 1.0, header size 92, this copy's and the other copy's LBA,
// first usable LBA 34, last usable LBA, disk GUID, entries' LBA, entry count and size, and the
// entries' CRC.
std::string header(uint64_t current, uint64_t backup, uint64_t lastUsable, uint64_t entriesLba,
                   const std::string &diskGuid, uint32_t entriesCrc) {
    std::string block(kSectorSize, '\0');
    std::memcpy(&block[0], "EFI PART", 8);
    put<uint32_t>(block, 8, 0x00010000u);
    put<uint32_t>(block, 12, 92);
    put<uint64_t>(block, 24, current);
    put<uint64_t>(block, 32, backup);
    put<uint64_t>(block, 40, 34);
    put<uint64_t>(block, 48, lastUsable);
    putGuid(block, 56, diskGuid);
    put<uint64_t>(block, 72, entriesLba);
    put<uint32_t>(block, 80, kEntries);
    put<uint32_t>(block, 84, kEntrySize);
    put<uint32_t>(block, 88, entriesCrc);
    // The header CRC comes last, over the 92 header bytes while its own field at 16 is still zero;
    // parsePartitionTable checks it the same way.
    put<uint32_t>(block, 16, crc32(reinterpret_cast<const unsigned char *>(block.data()), 92));
    return block;
}

void addRecords(std::vector<Record> &records, uint64_t offset, const std::string &bytes) {
    // The last record is shorter when bytes is not a multiple of kBlockSize.
    for (size_t at = 0; at < bytes.size(); at += kBlockSize) {
        Record record;
        record.offset = offset + at;
        record.data = bytes.substr(at, kBlockSize);
        records.push_back(record);
    }
}

std::string compactJson(const Json::Value &value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

bool parseJson(const std::string &text, Json::Value &value) {
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    return Json::parseFromStream(builder, in, &value, &errors) && value.isObject();
}

} // namespace

std::vector<Record> templateRecords(uint64_t diskSize) {
    const uint64_t sectors = diskSize / kSectorSize;
    const uint64_t lastLba = sectors - 1;
    // Leaves room at the end for the backup entries and header, mirroring the 34 sectors reserved
    // at the start.
    const uint64_t lastUsable = sectors - 34;
    const uint64_t hfsEnd = diskSize - kEfiOffset;
    std::string entries(size_t(kEntries) * kEntrySize, '\0');
    // The EFI partition runs from kEfiOffset to the sector before kImageFileOffset, and the HFS
    // one from there to kEfiOffset before the disk's end; both LBA pairs are inclusive.
    putEntry(entries, 0, kEfiType, guidFor(diskSize, 1), kEfiOffset / kSectorSize,
             kImageFileOffset / kSectorSize - 1, "EFI System Partition");
    putEntry(entries, 1, kHfsType, guidFor(diskSize, 2), kImageFileOffset / kSectorSize,
             hfsEnd / kSectorSize - 1, kTemplateVolumeName);
    const uint32_t entriesCrc =
        crc32(reinterpret_cast<const unsigned char *>(entries.data()), entries.size());
    const std::string diskGuid = guidFor(diskSize, 0);

    std::string mbr(kSectorSize, '\0');
    // Protective MBR: one 0xEE entry from LBA 1 covering the disk, with its size capped at 32
    // bits, plus the 55 AA boot signature.
    mbr[446 + 4] = static_cast<char>(0xEE);
    put<uint32_t>(mbr, 446 + 8, 1);
    put<uint32_t>(mbr, 446 + 12, static_cast<uint32_t>(std::min<uint64_t>(lastLba, 0xFFFFFFFFu)));
    mbr[510] = 0x55;
    mbr[511] = static_cast<char>(0xAA);

    std::vector<Record> records;
    // Primary copy: the MBR at LBA 0, the header at LBA 1 naming lastLba as its backup, and the
    // entries from LBA 2.
    addRecords(records, 0, mbr + header(1, lastLba, lastUsable, 2, diskGuid, entriesCrc) + entries);
    // Backup copy: the entries come first from lastLba - 32, then the header, which names lastLba
    // as its own LBA and points back at LBA 1; both copies share the entries' CRC.
    addRecords(records, (lastLba - 32) * kSectorSize,
               entries + header(lastLba, 1, lastUsable, lastLba - 32, diskGuid, entriesCrc));
    Partition hfs;
    hfs.offset = kImageFileOffset;
    hfs.size = hfsEnd - kImageFileOffset;
    Record marker;
    // The marker sits near the end of the HFS partition, and the image length it records leaves
    // out kTemplateOverhead.
    marker.offset = markerOffset(hfs);
    marker.data = markerBlock(kTemplateVolumeName, kImageFileOffset, diskSize - kTemplateOverhead);
    records.push_back(marker);
    return records;
}

bool writeReplayFile(uint64_t diskSize, const std::string &path, std::string &error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        error = "cannot write " + path;
        return false;
    }
    for (const Record &record : templateRecords(diskSize)) {
        // Each slot holds the offset at 0, the data length at 8 and the data from 16, zero-padded
        // to kRecordSize.
        std::string bytes(kRecordSize, '\0');
        put<uint64_t>(bytes, 0, record.offset);
        put<uint64_t>(bytes, 8, record.data.size());
        std::memcpy(&bytes[16], record.data.data(), record.data.size());
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    out.close();
    // Checked after close, so a failed flush also counts as a write failure.
    if (!out) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

bool parsePartitionTable(const std::string &first, std::vector<Partition> &partitions) {
    partitions.clear();
    // first must hold at least kTableBytes from LBA 0, with the header signature in sector 1.
    if (first.size() < kTableBytes || first.compare(kSectorSize, 8, "EFI PART") != 0) {
        return false;
    }
    std::string head = first.substr(kSectorSize, 92);
    const uint32_t crc = get<uint32_t>(head, 16);
    // The CRC is checked on a copy with its field zeroed, matching how header computed it.
    put<uint32_t>(head, 16, 0);
    if (crc32(reinterpret_cast<const unsigned char *>(head.data()), 92) != crc) {
        return false;
    }
    const uint32_t count = get<uint32_t>(head, 80);
    const uint32_t size = get<uint32_t>(head, 84);
    // Only tables laid out the way templateRecords lays them out are accepted: entries at LBA 2,
    // 128-byte entries, and between 1 and 128 of them.
    if (get<uint64_t>(head, 72) != 2 || size != kEntrySize || count == 0 || count > kEntries) {
        return false;
    }
    const std::string entries = first.substr(2 * kSectorSize, size_t(count) * size);
    if (crc32(reinterpret_cast<const unsigned char *>(entries.data()), entries.size()) !=
        get<uint32_t>(head, 88)) {
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const size_t at = size_t(i) * size;
        const std::string type = getGuid(entries, at);
        // Slots whose type was never written are skipped.
        if (type == "00000000-0000-0000-0000-000000000000") {
            continue;
        }
        Partition partition;
        partition.type = type;
        partition.uuid = getGuid(entries, at + 16);
        const uint64_t firstLba = get<uint64_t>(entries, at + 32);
        const uint64_t lastLba = get<uint64_t>(entries, at + 40);
        if (lastLba < firstLba) {
            return false;
        }
        partition.offset = firstLba * kSectorSize;
        // LBAs are inclusive: first 40 and last 49 give 10 sectors.
        partition.size = (lastLba - firstLba + 1) * kSectorSize;
        partitions.push_back(partition);
    }
    return true;
}

uint64_t markerOffset(const Partition &partition) {
    return partition.offset + partition.size - (kTailBytes - kEfiOffset);
}

std::string markerBlock(const std::string &volumeName, uint64_t fileOffset, uint64_t fileLength) {
    Json::Value marker;
    marker["volumeName"] = volumeName;
    marker["fileName"] = kImageFileName;
    marker["fileOffset"] = Json::UInt64(fileOffset);
    marker["fileLength"] = Json::UInt64(fileLength);
    std::string block(kBlockSize, '\0');
    const std::string text = compactJson(marker);
    std::memcpy(&block[0], kMarkerMagic, sizeof kMarkerMagic);
    // The bytes after the text stay zero, which is how parseMarker finds its end.
    std::memcpy(&block[8], text.data(), std::min<size_t>(text.size(), kBlockSize - 8));
    return block;
}

bool parseMarker(const std::string &block, Json::Value &marker) {
    if (block.size() < kBlockSize || block.compare(0, 8, kMarkerMagic, 8) != 0) {
        return false;
    }
    // The text runs to the first zero byte; without one, find returns npos and the rest of the
    // block is taken.
    const std::string text = block.substr(8, block.find('\0', 8) - 8);
    return parseJson(text, marker) && marker["fileOffset"].isUInt64() &&
           marker["fileLength"].isUInt64();
}

std::string encodeSuperblock(const Json::Value &container, bool &fits) {
    std::string block(kBlockSize, '\0');
    const std::string text = compactJson(container);
    // One byte is kept free, so a zero byte always ends the text for decodeSuperblock. When the
    // text does not fit, only the magic is written, and the caller must check fits.
    fits = text.size() <= kBlockSize - 9;
    std::memcpy(&block[0], kSuperblockMagic, sizeof kSuperblockMagic);
    if (fits) {
        std::memcpy(&block[8], text.data(), text.size());
    }
    return block;
}

bool decodeSuperblock(const std::string &block, Json::Value &container) {
    if (block.size() < kBlockSize || block.compare(0, 8, kSuperblockMagic, 8) != 0) {
        return false;
    }
    const std::string text = block.substr(8, block.find('\0', 8) - 8);
    // A parsed object without a volumes array is rejected.
    return parseJson(text, container) && container["volumes"].isArray();
}

} // namespace macsim::layout
