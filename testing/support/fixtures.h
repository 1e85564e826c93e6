#pragma once

#include <string>

namespace vanetest {

// The path of a stored file under testing/fixtures in the source tree. Tests
// copy a fixture before opening it: SQLite writes beside a database it opens.
std::string fixture(const std::string &relative);

// Copies a fixture to `target`; false when either file cannot be used.
bool copyFixture(const std::string &relative, const std::string &target);

} // namespace vanetest
