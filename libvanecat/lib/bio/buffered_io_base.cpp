/*
 * Holds the parts shared by the buffered streams. These are moving a loaded device to another
 * stream, the abort and inactivity tests that the wait loops call, and the mapping of errno to
 * disk-full and file-too-big codes. It also holds sendfile and recvfile copy loops that seek the
 * file and then move 64 KiB units through the virtual read and write. getline builds on the same
 * virtual read, one byte at a time.
 */
#include "libvanecat/lib/bio/buffered_io_base.h"

#include "libvanecat/lib/bio/buffered_io_controller.h"
#include "libvanecat/lib/io/file.h"
#include "libvanecat/lib/utils/elapsed_timer.h"

#include <algorithm>
#include <cerrno>
#include <vector>

namespace cat {
namespace {
// Chunk size of the copy loops. Their buffer is the smaller of this and the length, so a zero
// length allocates nothing and returns 0.
constexpr unsigned long long kCopyUnit = 65536;
}

int BufferedIOBase::handoverTo(BufferedIOBase &other) {
    if (m_device == nullptr) {
        return -1;
    }
    // The time-outs and the controller are set before load, so the new stream runs under them from
    // its first transfer.
    other.setReadTimeout(m_readTimeout);
    other.setWriteTimeout(m_writeTimeout);
    other.setController(m_controller);
    // load clones the device, so the unload below can delete this stream's copy; on failure this
    // stream keeps its device.
    if (other.load(*m_device) != 0) {
        return -1;
    }
    unload();
    return 0;
}

bool BufferedIOBase::isGoodToRead() const {
    // Any nonzero error blocks both directions, not only the one that failed.
    return m_device != nullptr && !(m_flags & FLAG_NO_READ) && m_error == 0;
}

bool BufferedIOBase::isGoodToWrite() const {
    return m_device != nullptr && !(m_flags & FLAG_NO_WRITE) && m_error == 0;
}

bool BufferedIOBase::functionAbort(IOBase::Mode mode) const {
    if (m_controller == nullptr) {
        return false;
    }
    switch (mode) {
    case IOBase::MODE_READ:
        return m_controller->abortRead();
    case IOBase::MODE_WRITE:
        return m_controller->abortWrite();
    default:
        // MODE_BOTH and any other mode use the controller's general test.
        return m_controller->abort();
    }
}

bool BufferedIOBase::functionTimeout(long lastActivity, IOBase::Mode mode) const {
    const unsigned reading = m_readTimeout;
    const unsigned writing = m_writeTimeout;
    unsigned timeout = 0;
    switch (mode) {
    case IOBase::MODE_READ:
        timeout = reading;
        break;
    case IOBase::MODE_WRITE:
        timeout = writing;
        break;
    default:
        // A handshake reads and writes: it ends at the shorter one.
        timeout = reading == 0 ? writing : writing == 0 ? reading : std::min(reading, writing);
        break;
    }
    if (timeout == 0) {
        return false;
    }
    // The comparison is strict. With a 60 second time-out and last activity at 100, the time 160
    // is not yet a time-out and 161 is.
    return static_cast<double>(nowSeconds()) - static_cast<double>(lastActivity) >
           static_cast<double>(timeout);
}

bool BufferedIOBase::isErrorDiskFull() {
    return errno == ENOSPC || errno == EDQUOT;
}

bool BufferedIOBase::isErrorFileTooBig() {
    return errno == EFBIG;
}

int BufferedIOBase::fileErrorFromErrno() {
    if (isErrorDiskFull()) {
        return ERROR_DISK_FULL;
    }
    if (isErrorFileTooBig()) {
        return ERROR_FILE_TOO_BIG;
    }
    return ERROR_SYSTEM;
}

long long BufferedIOBase::sendfile(File &file, unsigned long long offset,
                                   unsigned long long length) {
    // A seek failure returns -1 before anything is sent.
    if (file.seek(offset) != 0) {
        setError(ERROR_SYSTEM);
        return -1;
    }
    std::vector<char> buffer(static_cast<size_t>(std::min(length, kCopyUnit)));
    unsigned long long sent = 0;
    while (sent < length) {
        const unsigned long unit = static_cast<unsigned long>(std::min(length - sent, kCopyUnit));
        // Any short file read or stream write fails the call with -1. write() may only have
        // buffered the last units, so a flush is still needed to put them on the wire.
        if (file.read(buffer.data(), unit) != static_cast<long>(unit)) {
            setError(ERROR_SYSTEM);
            return -1;
        }
        if (write(buffer.data(), unit) != unit) {
            setError(ERROR_SYSTEM);
            return -1;
        }
        sent += unit;
    }
    return static_cast<long long>(sent);
}

long long BufferedIOBase::recvfile(File &file, unsigned long long offset,
                                   unsigned long long length) {
    if (file.seek(offset) != 0) {
        setError(ERROR_SYSTEM);
        return -1;
    }
    std::vector<char> buffer(static_cast<size_t>(std::min(length, kCopyUnit)));
    unsigned long long received = 0;
    while (received < length) {
        const unsigned long unit =
            static_cast<unsigned long>(std::min(length - received, kCopyUnit));
        unsigned long got = read(buffer.data(), unit);
        // A zero read means the stream ended or failed, and the loop stops with the count so far.
        if (got == 0) {
            break;
        }
        long written = file.write(buffer.data(), got);
        if (written < 0) {
            int code = fileErrorFromErrno();
            setError(code);
            // Disk-full and too-big give -1; any other file error keeps the count received so far.
            if (code != ERROR_SYSTEM) {
                return -1;
            }
            return static_cast<long long>(received);
        }
        received += static_cast<unsigned long long>(written);
        // A short file write ends the loop with the count actually written.
        if (static_cast<unsigned long>(written) < got) {
            break;
        }
    }
    // A sticky disk-full or too-big error, including one set before this call, turns an incomplete
    // result into -1.
    if ((m_error == ERROR_DISK_FULL || m_error == ERROR_FILE_TOO_BIG) && received != length) {
        return -1;
    }
    return static_cast<long long>(received);
}

int getline(BufferedIOBase &stream, std::string &line) {
    line.clear();
    char c = 0;
    // One-byte reads go through the stream's buffering, so bytes after the line feed stay buffered
    // for the next read.
    while (stream.read(&c, 1) == 1) {
        if (c == '\n') {
            return 1;
        }
        line.push_back(c);
    }
    return 0;
}

} // namespace cat
