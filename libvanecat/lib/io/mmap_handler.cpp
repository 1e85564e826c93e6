/*
 * Writes data arriving on a socket into a file by mapping a window of the file shared and
 * receiving straight into the mapped memory. init resets any previous state, fixes the file size
 * and maps the first window through load. mmap_recv fills the window at the cursor, moves on to
 * the next 1 GiB window once the current one is full, and passes finished multiples of the flush
 * unit to msync asynchronously. unload unmaps the window and resets all state; the destructor
 * calls it.
 */
#include "libvanecat/lib/io/mmap_handler.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cat {
namespace {

// The most file data one window holds, 1 GiB; windows advance by this amount.
constexpr uint64_t kWindowData = 1ULL << 30;

bool isMapped(const char *address) {
    return address != nullptr && address != static_cast<const char *>(MAP_FAILED);
}

} // namespace

MmapHandler::MmapHandler() : m_pageSize(::sysconf(_SC_PAGESIZE)) {}

MmapHandler::~MmapHandler() {
    unload();
}

void MmapHandler::clearWindow() {
    m_used = 0;
    m_windowLength = 0;
    m_windowAddress = nullptr;
    m_cursor = nullptr;
    m_flushStart = nullptr;
}

// Returns munmap's result, or 0 when nothing was mapped.
int MmapHandler::unload() {
    int result = 0;
    if (isMapped(m_windowAddress)) {
        result = ::munmap(m_windowAddress, static_cast<size_t>(m_windowLength));
    }
    clearWindow();
    m_fd = -1;
    m_fileEnd = 0;
    m_windowOffset = 0;
    m_mode = MODE_NONE;
    return result;
}

int MmapHandler::init(int fd, unsigned long long fileEnd, unsigned long long offset, Mode mode) {
    unload();
    m_fd = fd;
    m_fileEnd = fileEnd;
    m_windowOffset = offset;
    m_mode = mode;
    return load() == MAP_FAILED ? -1 : 0;
}

int MmapHandler::get_perm() const {
    switch (m_mode) {
    case MODE_WRITE:
        return PROT_WRITE;
    case MODE_READ:
        return PROT_READ;
    case MODE_READ_WRITE:
        return PROT_READ | PROT_WRITE;
    default:
        return PROT_NONE;
    }
}

void *MmapHandler::load() {
    // mmap needs a page-aligned offset, so the map starts leadIn bytes early. With 4096-byte pages
    // and offset 10000, leadIn is 1808, the map starts at 8192, and the cursor starts at 10000
    // with those 1808 bytes already counted in m_used.
    const uint64_t leadIn = m_windowOffset % static_cast<uint64_t>(m_pageSize);
    const uint64_t data =
        m_fileEnd > m_windowOffset ? std::min(m_fileEnd - m_windowOffset, kWindowData) : 0;
    m_windowLength = static_cast<int>(data + leadIn);
    // Sets the file to exactly fileEnd bytes on every load, before any mapping.
    if (::ftruncate(m_fd, static_cast<off_t>(m_fileEnd)) != 0) {
        m_windowAddress = static_cast<char *>(MAP_FAILED);
        return MAP_FAILED;
    }
    const off_t mapStart = static_cast<off_t>(m_windowOffset - leadIn);
    // Reserve the blocks before writing through the mapping: a store into a
    // mapped page the file system cannot back raises SIGBUS, whereas a
    // reservation that fails here is an ordinary ENOSPC / EDQUOT / EFBIG.
    if ((m_mode & MODE_WRITE) && m_windowLength > 0) {
        int rc = ::posix_fallocate(m_fd, mapStart, m_windowLength);
        if (rc != 0) {
            errno = rc;
            m_windowAddress = static_cast<char *>(MAP_FAILED);
            return MAP_FAILED;
        }
    }
    void *address = ::mmap(nullptr, static_cast<size_t>(m_windowLength), get_perm(), MAP_SHARED,
                           m_fd, mapStart);
    m_windowAddress = static_cast<char *>(address);
    if (address == MAP_FAILED) {
        return MAP_FAILED;
    }
    // Nothing has been synced yet, so the pending range starts at the map's start.
    m_flushStart = m_windowAddress;
    m_cursor = m_windowAddress + leadIn;
    m_used += static_cast<int>(leadIn);
    return address;
}

long MmapHandler::mmap_recv(int socket, unsigned long size) {
    if (!(m_mode & MODE_WRITE)) {
        return -1;
    }
    if (!isMapped(m_windowAddress)) {
        errno = EINVAL;
        return -1;
    }
    // A full window is replaced by the next one, 1 GiB further on; that window is opened for
    // writing only.
    if (m_used == m_windowLength) {
        ::munmap(m_windowAddress, static_cast<size_t>(m_windowLength));
        clearWindow();
        m_windowOffset += kWindowData;
        m_mode = MODE_WRITE;
        if (load() == MAP_FAILED) {
            return -1;
        }
    }
    const unsigned long room = static_cast<unsigned long>(m_windowLength - m_used);
    // The receive is capped at the room left in the window, so it never writes past the mapping;
    // it returns 0 when the peer has closed.
    ssize_t n = ::recv(socket, m_cursor, std::min(size, room), 0);
    if (n < 0) {
        return -1;
    }
    m_used += static_cast<int>(n);
    m_cursor += n;
    // Only whole multiples of the flush unit (16 MiB) are synced. With 40 MiB pending, 32 MiB goes
    // to msync and 8 MiB waits; if msync fails, flushStart stays put and the range is tried again
    // next time.
    const uint64_t pending = static_cast<uint64_t>(m_cursor - m_flushStart);
    if (pending >= m_flushUnit) {
        const uint64_t amount = pending / m_flushUnit * m_flushUnit;
        if (::msync(m_flushStart, amount, MS_ASYNC) == 0) {
            m_flushStart += amount;
        }
    }
    return static_cast<long>(n);
}

// Always fails.
long MmapHandler::mmap_send(int, unsigned long) {
    return -1;
}

} // namespace cat
