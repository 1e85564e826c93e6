#pragma once

// The layout templates the daemon carries, one per disk size class (the
// values containerSizeToDiskSize returns): which replay file lays the class's
// empty partition layout into a server image, the block size of the
// template's file system, and where the image file lies inside it. Built
// once, before main runs, and only read afterwards.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

// The replay file names, smallest class first.
extern const std::vector<std::string> REPLAY_FILES;
// Disk size class -> path of its replay file, relative to the daemon's
// resource folder.
extern const std::map<uint64_t, std::string> REPLAY_FILE_MAP;
// Disk size class -> block size of the template's file system, in bytes.
extern const std::map<uint64_t, uint64_t> TEMPLATE_BLOCK_SIZE_MAP;
// Disk size class -> (offset, length) of the image file inside the template,
// in bytes from the start of the disk.
extern const std::map<uint64_t, std::pair<uint64_t, uint64_t>> HFS_OFFSET_LENGTH_MAP;

// The two restore folder names that go with these tables come from the
// shared utilities (lib/utils/utils.h).
