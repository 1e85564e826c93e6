#pragma once

#include <cstdint>

namespace cat {

// Receives bytes from a socket straight into a shared mapping of the
// destination file, one window of at most 1 GiB at a time.
class MmapHandler {
public:
    enum Mode { MODE_WRITE = 1, MODE_READ = 2, MODE_READ_WRITE = 3, MODE_NONE = 4 };

    MmapHandler();
    ~MmapHandler();
    MmapHandler(const MmapHandler &) = delete;
    MmapHandler &operator=(const MmapHandler &) = delete;

    // Sets the file's size to `fileEnd` and maps the first window, which starts
    // at `offset`; 0 when a window is mapped, -1 otherwise (errno set).
    int init(int fd, unsigned long long fileEnd, unsigned long long offset, Mode mode);
    // Maps the window at the current window offset; its address, or MAP_FAILED.
    void *load();
    // Receives at most `size` bytes into the file: the count, 0 when the peer
    // has closed, -1 on failure (errno set).
    long mmap_recv(int socket, unsigned long size);
    // Sending from a mapping is not provided.
    long mmap_send(int socket, unsigned long size);
    int get_perm() const;
    int unload();
    int uninit() { return unload(); }

private:
    void clearWindow();

    long m_pageSize;
    uint64_t m_flushUnit = 0x1000000;
    int m_used = 0;
    int m_windowLength = 0;
    char *m_windowAddress = nullptr;
    char *m_cursor = nullptr;
    char *m_flushStart = nullptr;
    int m_fd = -1;
    uint64_t m_fileEnd = 0;
    uint64_t m_windowOffset = 0;
    Mode m_mode = MODE_NONE;
};

} // namespace cat
