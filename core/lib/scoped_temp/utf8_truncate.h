#pragma once

#include <cstddef>
#include <string>

namespace vanenvk {
namespace detail {

// At most maxBytes bytes of text, never ending in a partial UTF-8 character.
std::string utf8truncate(const std::string &text, size_t maxBytes);

} // namespace detail
} // namespace vanenvk
