#pragma once

#include "backup_buffer/data_range.h"

#include <ostream>

namespace DedupEngine {
// Readable ranges in failure messages.
inline std::ostream &operator<<(std::ostream &out, const DataRange &r) {
    return out << "{" << r.offset << ", " << r.length << ", " << r.type << "}";
}
} // namespace DedupEngine
