#pragma once

#include "platform/bitmap/bitmap_context.h"

#include <string>

// The used-block map of a volume. On the Mac its user fills it through the
// BitmapContext operations; initialize has nothing to read.
class UsedContext : public BitmapContext {
public:
    using BitmapContext::initialize;
    int initialize(const std::string &path);

private:
    std::string m_path;
};
