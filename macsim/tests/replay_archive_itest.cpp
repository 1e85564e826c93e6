// The replay archive the build makes unpacks the way the daemon unpacks it
// (bunzip2, then tar into the resource folder) into the eight replay files.
#include "macsim/sim_disk_layout.h"
#include "macsim/tests/sim_support.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// Reads the whole file as bytes; a missing file gives an empty string, which the emptiness check
// below catches.
std::string contentOf(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ReplayArchive, UnpacksIntoTheEightReplayFiles) {
    const char *build = std::getenv("VANE_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    vanetest::TempDir made;
    vanetest::TempDir resources;
    const std::string generator = std::string(build) + "/resources/vane-make-replay-files";
    // The generator writes replay_file.tar.bz2 into the made folder and is run with a limit of
    // 120.
    ASSERT_EQ(0, simtest::run("'" + generator + "' '" + made.path() + "'", 120).exitCode);
    ASSERT_EQ(
        0, simtest::run("cp '" + made.file("replay_file.tar.bz2") + "' '" + resources.path() + "/'")
               .exitCode);
    // bunzip2 replaces the .bz2 file with the plain .tar beside it, which tar then unpacks into a
    // replay_file folder under resources.
    ASSERT_EQ(0, simtest::run("bunzip2 '" + resources.file("replay_file.tar.bz2") + "'").exitCode);
    ASSERT_EQ(0, simtest::run("tar -xf '" + resources.file("replay_file.tar") + "' -C '" +
                              resources.path() + "'")
                     .exitCode);
    const char *names[] = {"128", "256", "512", "1024", "2048", "4096", "8192", "32768"};
    for (const char *name : names) {
        const std::string file =
            resources.file(std::string("replay_file/") + name + "_replay_file");
        const std::string bytes = contentOf(file);
        EXPECT_FALSE(bytes.empty()) << file;
        // Every file must be non-empty and a whole multiple of 4112 bytes long.
        EXPECT_EQ(bytes.size() % 4112, 0u) << file;
    }
    std::string error;
    // Writing a replay file for a size of 153 << 30 bytes must reproduce the unpacked 128 file
    // byte for byte.
    ASSERT_TRUE(macsim::layout::writeReplayFile(153ull << 30, made.file("again"), error));
    EXPECT_EQ(contentOf(resources.file("replay_file/128_replay_file")),
              contentOf(made.file("again")));
}

} // namespace
