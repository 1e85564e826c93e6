#pragma once

#include "cache/cached_data_file.h"
#include "cache/cached_header_file.h"

#include <string>

class PObject;

// The header file and the data file of one image in the local backup cache.
// The header file holds one 40-byte record per segment (offset, length,
// data position, data bytes, flags: 1 used, 2 changed, 4 compressed,
// 8 is_interval_cbt; integers in the machine's byte order), the data file the
// segments' bytes back to back. Results are 0 or the failing call's errno.
// One thread at a time; destruction closes both files.
class CachedFilePair {
public:
    CachedFilePair() = default;
    ~CachedFilePair() = default;
    CachedFilePair(const CachedFilePair &) = delete;
    CachedFilePair &operator=(const CachedFilePair &) = delete;

    // Two new files in folder (which ends with the separator), named after
    // the time, the id, their kind and one random name.
    int initialize(const std::string &folder, int id, const std::string &mode);
    // The two given files.
    int initialize(const std::string &headerPath, const std::string &dataPath,
                   const std::string &mode);
    void deinitialize();
    // Both files' buffered bytes to the system: 0 or the first errno.
    int flush();
    void getFilePaths(std::string &headerPath, std::string &dataPath) const;

    // The segment's record, and its "buffer" bytes when it has one.
    int writeSegment(const PObject &segment);

private:
    CachedHeaderFile m_header_file;
    CachedDataFile m_data_file;
};
