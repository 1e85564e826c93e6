#pragma once

#include "lib/protocol/pobject.h"

#include <functional>
#include <string>

namespace vanetest {

// The server's side of the tagged wire format, written apart from the agent's
// encoder so that the two check each other. Handles the kinds a server link
// carries in these tests: null, integers, strings, buffers, arrays and maps,
// and file bodies (sent from a local file, received as a buffer of their bytes).
namespace wire {

// Reads exactly n bytes into the buffer; false on end of stream or error.
using ReadExact = std::function<bool(char *buffer, size_t n)>;

std::string encode(const PObject &value);

// One value; false (with a reason in *error when given) on a short read, an
// unknown tag or a kind this codec does not take.
bool decode(const ReadExact &read, PObject &value, std::string *error = nullptr);

} // namespace wire
} // namespace vanetest
