#pragma once

#include "platform/bitmap/bitmap_context.h"

#include <string>

// The changed-block map of a volume between two backups. On the Mac its user
// fills it through the BitmapContext operations; initialize has nothing to
// read.
class CbtContext : public BitmapContext {
public:
    using BitmapContext::initialize;
    int initialize(const std::string &device, const std::string &previous,
                   const std::string &current);

private:
    std::string m_device;
    std::string m_previous;
    std::string m_current;
};
