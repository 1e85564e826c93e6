#pragma once

#include "platform/bitmap/bitmap_context.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The blocks of files kept out of a snapshot image. The Mac keeps no file out
// (see getExcludedFileFromSnapshot), so both operations have nothing to do.
class ExcludedFileContext : public BitmapContext {
public:
    // Receives the block ranges of one file and the block size they count in.
    typedef std::function<void(const std::vector<uint64_t> &, uint64_t)> ExtentCallback;

    using BitmapContext::initialize;
    int initialize(const std::string &path);
    int excludeFile(const std::string &path, const ExtentCallback &callback);

private:
    uint64_t m_excluded = 0;
};
