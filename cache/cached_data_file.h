#pragma once

#include "cache/cached_file.h"

#include <cstdint>

// The data file of a cached image: segment bytes appended back to back.
class CachedDataFile : public CachedFile {
public:
    // Appends the bytes; position receives where they start.
    int writeData(const char *data, unsigned length, unsigned long long &position);

protected:
    const char *kind() const override { return "data"; }
    // A file opened for appending already holds data: writes go after it.
    void opened() override;

private:
    uint64_t m_position = 0;
};
