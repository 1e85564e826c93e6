/*
 * Finds the folders of the source tree and of the build, then fails the current gtest test for
 * each one found in a text or in the .log and .txt files below a folder. buildPaths feeds the
 * checks, and buildDir gives the single build folder.
 */
#include "testing/support/build_paths.h"

#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace vanetest {

namespace fs = std::filesystem;

// The source folder always comes first; the build folder comes from VANE_BUILD_DIR, else from the
// test program's own folder, and is left out if /proc/self/exe cannot be read.
std::vector<std::string> buildPaths() {
    std::vector<std::string> paths{VANE_SOURCE_DIR};
    if (const char *build = std::getenv("VANE_BUILD_DIR")) {
        paths.emplace_back(build);
    } else {
        std::error_code error;
        const fs::path self = fs::read_symlink("/proc/self/exe", error);
        if (!error) {
            paths.push_back(self.parent_path().string());
        }
    }
    return paths;
}

std::string buildDir() {
    if (const char *dir = std::getenv("VANE_BUILD_DIR")) {
        return dir;
    }
    // This overload throws std::filesystem::filesystem_error when the link cannot be read, where
    // buildPaths simply leaves the folder out.
    return fs::read_symlink("/proc/self/exe").parent_path();
}

void expectNoBuildPaths(const std::string &text, const std::string &where) {
    // Reports only the first occurrence of each path, together with its whole line: in
    // "a\n/src/x.cpp\n" with path /src, at is 2, start 1 and end 12, so the message shows
    // "/src/x.cpp".
    for (const std::string &path : buildPaths()) {
        // With a trailing slash: a temporary folder may share a prefix.
        const size_t at = text.find(path + "/");
        if (!path.empty() && at != std::string::npos) {
            const size_t start = text.rfind('\n', at);
            const size_t end = text.find('\n', at);
            ADD_FAILURE() << where << " holds the build path " << path << ": "
                          << text.substr(start == std::string::npos ? 0 : start + 1,
                                         end == std::string::npos ? std::string::npos
                                                                  : end - start - 1);
        }
    }
}

void expectNoBuildPathsInLogs(const std::string &folder) {
    std::error_code error;
    // Any error, whether from iterating or from is_regular_file, ends the walk without a failure,
    // so a missing folder passes.
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        const fs::path &file = it->path();
        const std::string extension = file.extension().string();
        if (it->is_regular_file(error) && (extension == ".log" || extension == ".txt")) {
            expectNoBuildPaths(readFile(file.string()), file.string());
        }
    }
}

} // namespace vanetest
