#pragma once

#include "core/lib/log/logger.h"
#include "testing/support/temp_dir.h"

#include <string>

namespace servicetest {

// Sends the default log to a file of its own, every level included, for as
// long as the object lives.
class LogCapture {
public:
    LogCapture() {
        const std::string levels = m_dir.file("service.debug");
        vanetest::writeFile(levels, "default_component=7\nmac_service=7\n");
        Logger::Initialize(Logger::TYPE_FILE, m_dir.file("log.txt"), levels, "", 70, 1);
    }
    ~LogCapture() { Logger::Destroy("DEFAULT"); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::string text() const { return vanetest::readFile(m_dir.file("log.txt")); }

private:
    vanetest::TempDir m_dir;
};

} // namespace servicetest
