#include "core/lib/log/logger.h"
#include "testing/support/log_capture.h"

#include <gtest/gtest.h>

namespace {

// The level tag, the source file's own name and the line lead the text; the
// line feed is added once. LogCapture also checks that no build path shows.
TEST(VaneLogTest, LinesNameTheLevelTheSourceFileAndTheLine) {
    vanetest::LogCapture log("default_component=7\n");
    const int line = __LINE__ + 1;
    VANE_LOG(ERROR, "default_component", "open '%s' failed: %d", "a.db", -3);
    VANE_LOG(DEBUG, "default_component", "no arguments");
    VANE_LOG(DEBUG, "other_component", "filtered out");
    const std::string text = log.text();
    EXPECT_NE(text.find("[ERROR] vane_log_test.cpp (" + std::to_string(line) +
                        "): open 'a.db' failed: -3\n"),
              std::string::npos)
        << text;
    EXPECT_NE(
        text.find("[DEBUG] vane_log_test.cpp (" + std::to_string(line + 1) + "): no arguments\n"),
        std::string::npos)
        << text;
    EXPECT_EQ(text.find("filtered out"), std::string::npos);
    EXPECT_EQ(text.find("\n\n"), std::string::npos);
}

} // namespace
