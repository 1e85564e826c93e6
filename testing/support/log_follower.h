#pragma once

// What a log file gains from some moment on, as `tail -F` follows it: the
// logger renames a full file aside and starts a new one under the same name,
// and a test waiting for a line must find it on whichever side of that it
// fell. Header-only.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace vanetest {

class LogFollower {
public:
    // Follows `path` from its end as it is now (from its start once it
    // appears, when there is none yet).
    explicit LogFollower(std::string path) : m_path(std::move(path)) {
        if (openCurrent()) {
            struct stat held {};
            m_offset = ::fstat(m_fd, &held) == 0 ? held.st_size : 0;
        }
    }
    ~LogFollower() { closeHeld(); }
    LogFollower(const LogFollower &) = delete;
    LogFollower &operator=(const LogFollower &) = delete;

    // Reads what was written since the last look; returns all that was
    // written since the follower started.
    const std::string &text() {
        readHeld();
        struct stat current {};
        if (::stat(m_path.c_str(), &current) == 0 &&
            (m_fd < 0 || current.st_dev != m_device || current.st_ino != m_inode)) {
            // The file held was moved aside: it was closed before its name
            // went to the new one, so what it holds now is all of it.
            readHeld();
            closeHeld();
            if (openCurrent()) {
                m_offset = 0;
                readHeld();
            }
        }
        return m_text;
    }

private:
    bool openCurrent() {
        m_fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat held {};
        if (m_fd < 0 || ::fstat(m_fd, &held) != 0) {
            closeHeld();
            return false;
        }
        m_device = held.st_dev;
        m_inode = held.st_ino;
        return true;
    }
    void closeHeld() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = -1;
    }
    void readHeld() {
        if (m_fd < 0) {
            return;
        }
        struct stat held {};
        // A writer that started the file over under the same inode.
        if (::fstat(m_fd, &held) == 0 && held.st_size < m_offset) {
            m_offset = 0;
        }
        char buffer[65536];
        ssize_t n = 0;
        while ((n = ::pread(m_fd, buffer, sizeof buffer, m_offset)) > 0) {
            m_text.append(buffer, static_cast<size_t>(n));
            m_offset += n;
        }
    }

    const std::string m_path;
    int m_fd = -1;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    off_t m_offset = 0;
    std::string m_text;
};

} // namespace vanetest
