#pragma once

#include <cstddef>
#include <mutex>
#include <string>

namespace DedupEngine {

// Whole-range transfers on a descriptor: interrupted calls are repeated, other
// failures throw through the dedup errno mapping. The reads stop early only at
// end of file and return what they got; the caller compares the count.
size_t readFd(int fd, char *buffer, size_t length);
size_t preadFd(int fd, char *buffer, size_t length, long long offset);
void writeFd(int fd, const char *buffer, size_t length);
void pwriteFd(int fd, const char *buffer, size_t length, long long offset);

// Owns one open descriptor of a local file of the dedup client.
class ScopedFd {
public:
    ScopedFd(std::string const &path, int flags, unsigned short mode);
    ScopedFd(ScopedFd &&other);
    ScopedFd(const ScopedFd &) = delete;
    ScopedFd &operator=(const ScopedFd &) = delete;
    ScopedFd &operator=(ScopedFd &&) = delete;
    virtual ~ScopedFd();

    size_t read(char *buffer, size_t length) const;
    size_t pread(char *buffer, size_t length, long long offset) const;
    void write(const char *buffer, size_t length) const;
    void pwrite(const char *buffer, size_t length, long long offset) const;
    // A write that does not interleave with other lock_write calls on this object.
    void lock_write(const char *buffer, size_t length);
    void fsync() const;
    long long lseek(long long offset, int whence) const;
    long long getSize() const;

    int fd() const { return m_fd; }
    const std::string &path() const { return m_path; }

private:
    std::string m_path;
    std::mutex m_writeLock;
    int m_fd = -1;
};

} // namespace DedupEngine
