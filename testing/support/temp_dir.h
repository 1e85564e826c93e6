#pragma once

#include <string>

namespace vanetest {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it when
// the object goes away. Tests keep their files and sockets here so that
// `ctest -j` runs them side by side.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return m_path; }
    // path() + "/" + relative
    std::string file(const std::string &relative) const;

private:
    std::string m_path;
};

// Sets an environment variable for the lifetime of the object and restores
// the previous value (or its absence) afterwards.
class ScopedEnv {
public:
    ScopedEnv(const std::string &name, const std::string &value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    std::string m_name;
    std::string m_old;
    bool m_hadOld = false;
};

// Whole file as a string; empty when it cannot be read.
std::string readFile(const std::string &path);
// Writes (creating parents is the caller's job); returns false on failure.
bool writeFile(const std::string &path, const std::string &content);

} // namespace vanetest
