#pragma once

#include "libvanecat/lib/io/io_base.h"

#include <atomic>
#include <string>

namespace cat {

class BufferedIOController;
class File;
class IOBase;

// Base of the buffered streams: the device, the time-outs, the controller that
// supplies the abort tests and the rate limits, and a sticky error code with two
// end-of-direction flags. Nothing here logs or throws: failures show as short
// counts or -1 together with error() and the flags.
//
// One thread may read while another writes (a link that receives answers while
// a stage sends): each direction has its own time-out and abort test, and the
// error and the flags may be read and set from both.
class BufferedIOBase {
public:
    enum Error {
        ERROR_NONE = 0,
        ERROR_SYSTEM = -1,
        ERROR_ABORTED = -2,
        ERROR_TIMEOUT = -3,
        ERROR_NO_DEVICE = -4,
        ERROR_DISK_FULL = -5,
        ERROR_FILE_TOO_BIG = -6,
    };
    enum Flag { FLAG_NO_READ = 1, FLAG_NO_WRITE = 2 };

    BufferedIOBase() = default;
    virtual ~BufferedIOBase() = default;
    BufferedIOBase(const BufferedIOBase &) = delete;
    BufferedIOBase &operator=(const BufferedIOBase &) = delete;

    // Moves the device, the time-out and the controller to `other`, which loads
    // the device; -1 (this stream unchanged) when that fails. Buffered bytes of
    // this stream are dropped.
    virtual int handoverTo(BufferedIOBase &other);
    virtual int load(IOBase &device) = 0;
    virtual void unload() = 0;
    virtual unsigned long read(void *buffer, unsigned long size) = 0;
    virtual unsigned long write(const void *buffer, unsigned long size) = 0;
    // File range to stream / stream to file; the count, or -1 on failure.
    virtual long long sendfile(File &file, unsigned long long offset, unsigned long long length);
    virtual long long recvfile(File &file, unsigned long long offset, unsigned long long length);
    virtual int flush() = 0;

    // Both directions.
    void setTimeout(unsigned seconds) {
        m_readTimeout = seconds;
        m_writeTimeout = seconds;
    }
    void setReadTimeout(unsigned seconds) { m_readTimeout = seconds; }
    void setWriteTimeout(unsigned seconds) { m_writeTimeout = seconds; }
    unsigned timeout() const { return m_readTimeout; }
    unsigned readTimeout() const { return m_readTimeout; }
    unsigned writeTimeout() const { return m_writeTimeout; }
    void setController(BufferedIOController *controller) { m_controller = controller; }
    BufferedIOController *controller() const { return m_controller; }
    void setError(int error) { m_error = error; }
    int error() const { return m_error; }
    void clear() {
        m_flags = 0;
        m_error = 0;
    }
    void setNoRead() { m_flags |= FLAG_NO_READ; }
    void setNoWrite() { m_flags |= FLAG_NO_WRITE; }
    bool isGoodToRead() const;
    bool isGoodToWrite() const;
    // The abort test of the direction(s) of `mode`.
    bool functionAbort(IOBase::Mode mode = IOBase::MODE_BOTH) const;
    // Whether more than the time-out of the direction(s) of `mode` has passed
    // since `lastActivity` (seconds since the epoch); never with a time-out of 0.
    bool functionTimeout(long lastActivity, IOBase::Mode mode = IOBase::MODE_BOTH) const;
    static bool isErrorDiskFull();
    static bool isErrorFileTooBig();
    IOBase *device() const { return m_device; }

protected:
    // The error of a failed file or mapping call from errno: -5, -6 or -1.
    static int fileErrorFromErrno();

    IOBase *m_device = nullptr;
    BufferedIOController *m_controller = nullptr;
    std::atomic<unsigned> m_readTimeout{0};
    std::atomic<unsigned> m_writeTimeout{0};
    std::atomic<unsigned> m_flags{0};
    std::atomic<int> m_error{0};
};

// One line without its line feed: 1 when a line feed ended it, 0 when the
// stream delivered nothing first (what was read stays in `line`).
int getline(BufferedIOBase &stream, std::string &line);

} // namespace cat
