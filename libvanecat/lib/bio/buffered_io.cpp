/*
 * Moves bytes between callers and a cloned socket or file device through an 8 KiB read ring and an
 * 8 KiB write buffer. Every transfer on the wire is preceded by waitForDevice, which checks the
 * controller's abort test and then waits at most three seconds for the device to be ready. The
 * read and write paths end in wait_and_read and wait_and_write. Their loops retry interruptions
 * and would-block results, ask the controller for a size before each call, report the moved count
 * after it, and move the inactivity clock forward on progress. Over a socket, sendfile and
 * recvfile move zero-copy units; with a file device they fall back to the base class copy loops.
 * Results are byte counts, and the reason a count is short shows in error() and in the no-read or
 * no-write flags.
 */
#include "libvanecat/lib/bio/buffered_io.h"

#include "libvanecat/lib/bio/buffered_io_controller.h"
#include "libvanecat/lib/io/file.h"
#include "libvanecat/lib/io/mmap_handler.h"
#include "libvanecat/lib/io/socket.h"
#include "libvanecat/lib/utils/elapsed_timer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace cat {
namespace {

// Longest single select wait. The loops check abort and time-out between waits, so both take
// effect within about this many seconds.
constexpr int kWaitSeconds = 3;
// Largest chunk, 512 KiB, handed to one sendfile or mapped receive before the controller trims it.
constexpr unsigned long long kZeroCopyUnit = 524288;

// Errors after which the same call is tried again after another wait.
bool retryable(int error) {
    return error == EINTR || error == EAGAIN || error == EWOULDBLOCK;
}

enum class Wait { Ready, Again, Failed };

// One bounded wait for the device, checking the abort test first. Again means
// loop once more (interrupted, or quiet but not yet past the time-out); Failed
// means the stream's error says why the transfer ends.
Wait waitForDevice(BufferedIOBase &stream, IOBase &device, IOBase::Mode mode, long lastActivity) {
    if (stream.functionAbort(mode)) {
        stream.setError(BufferedIOBase::ERROR_ABORTED);
        return Wait::Failed;
    }
    // Negative is a select failure, 0 means nothing became ready within the wait, and positive
    // means the device is ready.
    int ready = device.select(mode, kWaitSeconds);
    if (ready < 0) {
        if (errno == EINTR) {
            return Wait::Again;
        }
        stream.setError(BufferedIOBase::ERROR_SYSTEM);
        return Wait::Failed;
    }
    if (ready == 0) {
        // The time-out counts from lastActivity, which callers move forward after each transfer,
        // so it limits silence rather than the length of the whole transfer.
        if (stream.functionTimeout(lastActivity, mode)) {
            stream.setError(BufferedIOBase::ERROR_TIMEOUT);
            return Wait::Failed;
        }
        return Wait::Again;
    }
    return Wait::Ready;
}

} // namespace

BufferedIO::BufferedIO() {
    // Both directions start with a 60 second inactivity time-out.
    setTimeout(60);
}

BufferedIO::~BufferedIO() {
    destroyBuffer();
    destroyIO();
}

// Each buffer is created only when absent, so a second load keeps the existing buffers with their
// capacity and contents. A new read ring starts empty at index 0.
void BufferedIO::createBuffer(unsigned long capacity) {
    if (m_readStorage == nullptr) {
        m_readStorage = new char[capacity];
        m_readCapacity = capacity;
        m_readHead = 0;
        m_readCount = 0;
    }
    if (m_writeStorage == nullptr) {
        m_writeStorage = new char[capacity];
        m_writeCapacity = capacity;
        m_writeUsed = 0;
    }
}

void BufferedIO::destroyBuffer() {
    delete[] m_readStorage;
    m_readStorage = nullptr;
    m_readCapacity = m_readHead = m_readCount = 0;
    delete[] m_writeStorage;
    m_writeStorage = nullptr;
    m_writeCapacity = m_writeUsed = 0;
}

void BufferedIO::destroyIO() {
    delete m_device;
    m_device = nullptr;
}

void BufferedIO::createIO(const IOBase &device) {
    // The clone is made before the old device is deleted, so passing the stream's own current
    // device still clones a live object.
    IOBase *copy = device.clone();
    destroyIO();
    m_device = copy;
}

int BufferedIO::load(IOBase &device) {
    createIO(device);
    if (auto *socket = dynamic_cast<Socket *>(m_device)) {
        socket->setBlocking(false);
    }
    createBuffer(kBufferSize);
    clear();
    return 0;
}

void BufferedIO::unload() {
    destroyBuffer();
    destroyIO();
    clear();
}

unsigned long BufferedIO::wait_and_read(void *buffer, unsigned long size, unsigned long atLeast) {
    // The clock starts at entry, so until the first bytes arrive the time-out counts from the
    // call.
    long lastActivity = nowSeconds();
    if (size == 0) {
        return 0;
    }
    if (m_device == nullptr) {
        setError(ERROR_NO_DEVICE);
        return 0;
    }
    char *out = static_cast<char *>(buffer);
    unsigned long total = 0;
    for (;;) {
        Wait wait = waitForDevice(*this, *m_device, IOBase::MODE_READ, lastActivity);
        if (wait == Wait::Failed) {
            return total;
        }
        if (wait == Wait::Again) {
            continue;
        }
        // The controller may lower the request to its rate limit, and the device may return fewer
        // bytes still; the loop then continues with the rest.
        unsigned long ask = m_controller != nullptr ? m_controller->controlReadSize(size) : size;
        long n = m_device->read(out, ask);
        if (n < 0) {
            // On the non-blocking socket a ready report can still end in would-block, so the loop
            // goes back to waiting.
            if (retryable(errno)) {
                continue;
            }
            setError(ERROR_SYSTEM);
            setNoRead();
            return total;
        }
        // A zero read is end of stream. Only the no-read flag is set and error() stays 0, so
        // callers can tell it from a failure.
        if (n == 0) {
            setNoRead();
            return total;
        }
        total += static_cast<unsigned long>(n);
        lastActivity = nowSeconds();
        if (m_controller != nullptr) {
            m_controller->handleAfterRead(static_cast<unsigned long>(n));
        }
        // atLeast lets the ring fill in read() stop once the caller's need is met, instead of
        // waiting for a full ring. Example: a fill of 8192 with atLeast 70 returns after a first
        // read of 1500 bytes.
        if (atLeast != 0 && total >= atLeast) {
            return total;
        }
        out += n;
        size -= static_cast<unsigned long>(n);
        if (size == 0) {
            return total;
        }
    }
}

unsigned long BufferedIO::wait_and_write(const void *buffer, unsigned long size) {
    long lastActivity = nowSeconds();
    if (size == 0) {
        return 0;
    }
    if (m_device == nullptr) {
        setError(ERROR_NO_DEVICE);
        return 0;
    }
    const char *in = static_cast<const char *>(buffer);
    unsigned long total = 0;
    while (size > 0) {
        Wait wait = waitForDevice(*this, *m_device, IOBase::MODE_WRITE, lastActivity);
        if (wait == Wait::Failed) {
            return total;
        }
        if (wait == Wait::Again) {
            continue;
        }
        unsigned long ask = m_controller != nullptr ? m_controller->controlWriteSize(size) : size;
        long n = m_device->write(in, ask);
        if (n < 0) {
            if (retryable(errno)) {
                continue;
            }
            // Write failures go through errno, so a full disk or an oversized file on a file
            // device shows as its own code; read failures are always ERROR_SYSTEM.
            setError(fileErrorFromErrno());
            setNoWrite();
            return total;
        }
        if (n == 0) {
            setNoWrite();
            return total;
        }
        in += n;
        size -= static_cast<unsigned long>(n);
        total += static_cast<unsigned long>(n);
        lastActivity = nowSeconds();
        if (m_controller != nullptr) {
            m_controller->handleAfterWrite(static_cast<unsigned long>(n));
        }
    }
    return total;
}

// Copies up to size bytes from the ring, in two pieces when the data wraps. Example: capacity
// 8192, head 8000, count 500, size 300 gives 192 bytes from the end and 108 from the start,
// leaving count 200 and head 108.
unsigned long BufferedIO::takeFromRing(char *out, unsigned long size) {
    unsigned long take = std::min(size, m_readCount);
    if (take == 0) {
        return 0;
    }
    unsigned long first = std::min(take, m_readCapacity - m_readHead);
    std::memcpy(out, m_readStorage + m_readHead, first);
    if (take > first) {
        std::memcpy(out + first, m_readStorage, take - first);
    }
    m_readCount -= take;
    m_readHead = (m_readHead + take) % m_readCapacity;
    // An emptied ring restarts at index 0, so the next fill has one contiguous run.
    if (m_readCount == 0) {
        m_readHead = 0;
    }
    return take;
}

unsigned long BufferedIO::read(void *buffer, unsigned long size) {
    // No buffers means the stream is not loaded.
    if (m_readStorage == nullptr) {
        if (size != 0) {
            setError(ERROR_NO_DEVICE);
        }
        return 0;
    }
    char *out = static_cast<char *>(buffer);
    unsigned long take = takeFromRing(out, size);
    // take is less than size only when the ring was drained, so from here on the ring is empty.
    unsigned long remaining = size - take;
    if (remaining == 0) {
        return take;
    }
    // A request at least as large as the ring skips it and reads straight into the caller's
    // memory, avoiding a second copy.
    if (remaining >= m_readCapacity) {
        return take + wait_and_read(out + take, remaining, 0);
    }
    // The ring is empty here, so this fills all of it from index 0 but returns as soon as
    // remaining bytes are in. Example: 30 bytes buffered and a size of 100 give take 30, then a
    // fill that needs at least 70, then 70 more taken from the ring.
    unsigned long got = wait_and_read(m_readStorage, m_readCapacity - m_readCount, remaining);
    m_readHead = 0;
    m_readCount = got;
    // Nothing arrived; wait_and_read has set the error or the no-read flag.
    if (got == 0) {
        return take;
    }
    // If the fill stopped before remaining bytes came in, the total returned here is short.
    return take + takeFromRing(out + take, remaining);
}

unsigned long BufferedIO::write(const void *buffer, unsigned long size) {
    if (m_writeStorage == nullptr) {
        if (size != 0) {
            setError(ERROR_NO_DEVICE);
        }
        return 0;
    }
    // Data that fits is only copied. Nothing reaches the device until the buffer overflows or
    // flush is called.
    if (m_writeCapacity - m_writeUsed >= size) {
        std::memcpy(m_writeStorage + m_writeUsed, buffer, size);
        m_writeUsed += size;
        return size;
    }
    // A failed flush accepts none of this data, and the unwritten part of the old buffer stays for
    // a later flush.
    if (flush() != 0) {
        return 0;
    }
    // After a full flush the buffer is empty, so this tests whether size fits the whole capacity.
    if (m_writeCapacity - m_writeUsed >= size) {
        std::memcpy(m_writeStorage + m_writeUsed, buffer, size);
        m_writeUsed += size;
        return size;
    }
    // Data larger than the buffer is written straight to the device, after the bytes flushed
    // above.
    return wait_and_write(buffer, size);
}

int BufferedIO::flush() {
    if (m_writeUsed == 0) {
        return 0;
    }
    unsigned long written = wait_and_write(m_writeStorage, m_writeUsed);
    if (written == m_writeUsed) {
        m_writeUsed = 0;
        return 0;
    }
    // The unwritten tail moves to the front, so a later flush resumes in order without losing or
    // repeating bytes.
    std::memmove(m_writeStorage, m_writeStorage + written, m_writeUsed - written);
    m_writeUsed -= written;
    return -1;
}

long long BufferedIO::sendfile(File &file, unsigned long long offset, unsigned long long length) {
    if (m_device == nullptr) {
        setError(ERROR_NO_DEVICE);
        return -1;
    }
    // A file device copies through the base class loop; only a socket takes the zero-copy path
    // below.
    if (dynamic_cast<File *>(m_device) != nullptr) {
        return BufferedIOBase::sendfile(file, offset, length);
    }
    auto *socket = dynamic_cast<Socket *>(m_device);
    if (socket == nullptr) {
        setError(ERROR_NO_DEVICE);
        return -1;
    }
    // Buffered bytes go out first so that they precede the file range on the wire.
    flush();
    long lastActivity = nowSeconds();
    unsigned long long sent = 0;
    while (sent < length) {
        Wait wait = waitForDevice(*this, *socket, IOBase::MODE_WRITE, lastActivity);
        if (wait == Wait::Failed) {
            return static_cast<long long>(sent);
        }
        if (wait == Wait::Again) {
            continue;
        }
        // Each call moves at most 512 KiB, or less when the controller's write limit is lower.
        unsigned long long unit = std::min(length - sent, kZeroCopyUnit);
        if (m_controller != nullptr) {
            unit = m_controller->controlWriteSize(static_cast<unsigned long>(unit));
        }
        // The file position is passed as offset + sent, so each unit continues where the last one
        // ended.
        long n =
            sys_sendfile(socket->fd(), file.fd(), offset + sent, static_cast<unsigned long>(unit));
        if (n < 0) {
            if (retryable(errno)) {
                continue;
            }
            setError(ERROR_SYSTEM);
            return static_cast<long long>(sent);
        }
        // No progress ends the transfer with the no-write flag and the count so far.
        if (n == 0) {
            setNoWrite();
            return static_cast<long long>(sent);
        }
        if (m_controller != nullptr) {
            m_controller->handleAfterWrite(static_cast<unsigned long>(n));
        }
        lastActivity = nowSeconds();
        sent += static_cast<unsigned long long>(n);
    }
    return static_cast<long long>(sent);
}

long long BufferedIO::recvfile(File &file, unsigned long long offset, unsigned long long length) {
    if (m_device == nullptr) {
        setError(ERROR_NO_DEVICE);
        return -1;
    }
    if (dynamic_cast<File *>(m_device) != nullptr) {
        return BufferedIOBase::recvfile(file, offset, length);
    }
    if (dynamic_cast<Socket *>(m_device) == nullptr) {
        setError(ERROR_NO_DEVICE);
        return -1;
    }
    if (length == 0) {
        return 0;
    }
    // Bytes the ring already holds go to the file's current position, which
    // the caller has placed at `offset`.
    char scratch[kBufferSize];
    // Bytes already in the ring belong to the front of the range. Example: a length of 100000 with
    // 3000 bytes buffered gives k = 3000, and the mapped receive below covers offset + 3000 for
    // 97000 bytes.
    unsigned long k = static_cast<unsigned long>(
        std::min<unsigned long long>(length, std::min(m_readCount, kBufferSize)));
    if (k != 0) {
        takeFromRing(scratch, k);
        // A short file write here fails the whole call with -1.
        if (file.write(scratch, k) != static_cast<long>(k)) {
            setError(ERROR_SYSTEM);
            return -1;
        }
    }
    if (m_controller != nullptr) {
        m_controller->handleAfterRead(k);
    }
    if (k == length) {
        return static_cast<long long>(length);
    }
    long long got = mmap_recvfile(file, offset + k, length - k);
    if (got >= 0 && static_cast<unsigned long long>(got) == length - k) {
        return static_cast<long long>(length);
    }
    // A partial result counts the ring bytes plus what the mapping received; a negative got counts
    // as 0.
    long long received = static_cast<long long>(k) + (got > 0 ? got : 0);
    // Disk-full and file-too-big errors turn a partial result into -1; other failures return the
    // short count.
    if (m_error == ERROR_DISK_FULL || m_error == ERROR_FILE_TOO_BIG) {
        return -1;
    }
    return received;
}

long long BufferedIO::mmap_recvfile(File &file, unsigned long long offset,
                                    unsigned long long length) {
    auto *socket = dynamic_cast<Socket *>(m_device);
    if (socket == nullptr) {
        setError(ERROR_NO_DEVICE);
        return -1;
    }
    if (length == 0) {
        return 0;
    }
    MmapHandler handler;
    // init is given the end offset offset + length and the start offset, in write mode. Its
    // failure is mapped from errno to disk-full, too-big or system.
    if (handler.init(file.fd(), offset + length, offset, MmapHandler::MODE_WRITE) != 0) {
        setError(fileErrorFromErrno());
        return -1;
    }
    long lastActivity = nowSeconds();
    unsigned long long received = 0;
    while (received < length) {
        Wait wait = waitForDevice(*this, *socket, IOBase::MODE_READ, lastActivity);
        if (wait == Wait::Failed) {
            return static_cast<long long>(received);
        }
        if (wait == Wait::Again) {
            continue;
        }
        // Each receive asks for at most 512 KiB, trimmed by the controller's read limit.
        unsigned long long unit = std::min(length - received, kZeroCopyUnit);
        if (m_controller != nullptr) {
            unit = m_controller->controlReadSize(static_cast<unsigned long>(unit));
        }
        long n = handler.mmap_recv(socket->fd(), static_cast<unsigned long>(unit));
        if (n < 0) {
            if (retryable(errno)) {
                continue;
            }
            setError(fileErrorFromErrno());
            return static_cast<long long>(received);
        }
        // The peer closed before the range was complete, so the call returns the count so far with
        // the no-read flag set.
        if (n == 0) {
            setNoRead();
            return static_cast<long long>(received);
        }
        if (m_controller != nullptr) {
            m_controller->handleAfterRead(static_cast<unsigned long>(n));
        }
        lastActivity = nowSeconds();
        received += static_cast<unsigned long long>(n);
    }
    return static_cast<long long>(received);
}

} // namespace cat
