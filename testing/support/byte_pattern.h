#pragma once

#include <cstddef>
#include <string>

namespace vanetest {

// Reproducible bytes for transfer tests: the same seed gives the same data, and
// a shifted or dropped block shows as a mismatch.
inline std::string pattern(size_t size, unsigned seed) {
    std::string s(size, '\0');
    unsigned x = seed;
    for (auto &c : s) {
        x = x * 1103515245U + 12345U;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

} // namespace vanetest
