/*
 * Gives each test a temporary folder and an environment variable setting, both undone when their
 * objects go away, plus whole-file read and write helpers.
 */
#include "testing/support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace vanetest {

TempDir::TempDir() {
    const char *base = std::getenv("TMPDIR");
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern is copied into a writable
    // buffer that ends in NUL.
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vanetest.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed for " + pattern);
    }
    m_path = buffer.data();
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(m_path, ignored);
}

std::string TempDir::file(const std::string &relative) const {
    return m_path + "/" + relative;
}

ScopedEnv::ScopedEnv(const std::string &name, const std::string &value) : m_name(name) {
    if (const char *old = std::getenv(name.c_str())) {
        // The value is copied now, since setenv may invalidate the pointer that getenv returned.
        m_old = old;
        m_hadOld = true;
    }
    setenv(name.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (m_hadOld) {
        setenv(m_name.c_str(), m_old.c_str(), 1);
    } else {
        unsetenv(m_name.c_str());
    }
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool writeFile(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

} // namespace vanetest
