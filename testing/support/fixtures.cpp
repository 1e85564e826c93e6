/*
 * Resolves paths of stored test files under the fixture folder and copies them to where a test
 * uses them.
 */
#include "testing/support/fixtures.h"

#include <filesystem>
#include <system_error>

namespace vanetest {

std::string fixture(const std::string &relative) {
    return std::string(VANE_FIXTURE_DIR) + "/" + relative;
}

bool copyFixture(const std::string &relative, const std::string &target) {
    std::error_code error;
    // Overwrites an existing target; a failure returns false through the error code rather than
    // throwing.
    return std::filesystem::copy_file(fixture(relative), target,
                                      std::filesystem::copy_options::overwrite_existing, error);
}

} // namespace vanetest
