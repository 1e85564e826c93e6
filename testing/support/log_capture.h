#pragma once

// Header-only: the test programs that use it link the logger themselves.

#include "core/lib/log/logger.h"
#include "testing/support/build_paths.h"
#include "testing/support/temp_dir.h"

#include <string>

namespace vanetest {

// Sends the default log to a file of its own for as long as the object lives,
// with the component levels given as the text of a level file. At the end the
// log must not show the source tree's or the build's path.
class LogCapture {
public:
    explicit LogCapture(const std::string &levelFileText = "default_component=6\n") {
        const std::string levels = m_dir.file("service.debug");
        writeFile(levels, levelFileText);
        Logger::Initialize(Logger::TYPE_FILE, m_dir.file("log.txt"), levels, "", 70, 1);
    }
    ~LogCapture() {
        Logger::Destroy("DEFAULT");
        expectNoBuildPaths(text(), "the captured log");
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::string text() const { return readFile(m_dir.file("log.txt")); }

private:
    TempDir m_dir;
};

} // namespace vanetest
