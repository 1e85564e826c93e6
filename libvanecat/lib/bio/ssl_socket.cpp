/*
 * Implements the TLS stream shared by the client and server sockets. createSsl puts an SSL object
 * over a non-blocking socket through a buffering BIO. handleError turns each OpenSSL result into 0
 * (done), 1 (wait and retry, with the direction to wait on) or -1 (failed); waitForIO does the
 * waiting with select, abort checks and a time-out. read and write loop through transferAll, while
 * the wait_and_ variants make a single call. Every OpenSSL call runs under sslLock, and every wait
 * runs outside it. write() gathers small writes into m_pending until a whole record is full;
 * flush() and wait_and_write send those bytes first.
 */
#include "libvanecat/lib/bio/ssl_socket.h"

#include "libvanecat/lib/bio/buffered_io_controller.h"
#include "libvanecat/lib/io/socket.h"
#include "libvanecat/lib/utils/elapsed_timer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace cat {
namespace {

// The longest single select; functionTimeout decides how many such rounds are allowed.
constexpr int kWaitSeconds = 3;

// SSL_read and SSL_write take an int length. For example, 5,000,000,000 becomes INT_MAX, and the
// loop moves the rest in later passes.
int clampInt(unsigned long size) {
    return size > static_cast<unsigned long>(INT_MAX) ? INT_MAX : static_cast<int>(size);
}

// What tells the reading side of a transfer from the writing side; the loops
// below are otherwise one and the same.
struct Reading {
    using Pointer = char *;
    static constexpr IOBase::Mode kMode = IOBase::MODE_READ;
    static bool good(const SslSocket &stream) { return stream.isGoodToRead(); }
    static unsigned long control(BufferedIOController &controller, unsigned long size) {
        return controller.controlReadSize(size);
    }
    static int call(SSL *ssl, Pointer data, int size) { return SSL_read(ssl, data, size); }
    static void after(BufferedIOController &controller, unsigned long size) {
        controller.handleAfterRead(size);
    }
};

struct Writing {
    using Pointer = const char *;
    static constexpr IOBase::Mode kMode = IOBase::MODE_WRITE;
    static bool good(const SslSocket &stream) { return stream.isGoodToWrite(); }
    static unsigned long control(BufferedIOController &controller, unsigned long size) {
        return controller.controlWriteSize(size);
    }
    static int call(SSL *ssl, Pointer data, int size) { return SSL_write(ssl, data, size); }
    static void after(BufferedIOController &controller, unsigned long size) {
        controller.handleAfterWrite(size);
    }
};

// Moves `size` bytes, waiting whenever OpenSSL asks for it, until done or the
// stream goes bad; the controller hears of every pass, empty ones included.
template <typename Direction>
unsigned long transferAll(SslSocket &stream, typename Direction::Pointer data, unsigned long size) {
    unsigned long total = 0;
    // Stops when the connection is gone, the direction is closed, all bytes are moved, or an error
    // was set. Errors raised inside the loop end it through this check.
    while (stream.getSsl() != nullptr && Direction::good(stream) && size != 0 &&
           stream.error() == 0) {
        BufferedIOController *controller = stream.controller();
        // The controller may shrink the request, for example to one second's worth of its rate.
        unsigned long ask = controller != nullptr ? Direction::control(*controller, size) : size;
        unsigned long count = 0;
        if (stream.functionAbort(Direction::kMode)) {
            stream.setError(BufferedIOBase::ERROR_ABORTED);
        } else {
            IOBase::Mode mode = Direction::kMode;
            int verdict = 0;
            {
                std::lock_guard<std::mutex> lock(stream.sslLock());
                int result = Direction::call(stream.getSsl(), data, clampInt(ask));
                if (result > 0) {
                    count = static_cast<unsigned long>(result);
                } else {
                    // handleError may change `mode`, because a read can need the socket to be
                    // writable, and the reverse.
                    verdict = stream.handleError(result, mode);
                }
            }
            if (verdict == 1) {
                // The wait happens after the lock is released so other threads can use the
                // connection meanwhile. A failed wait sets an error, which ends the loop.
                stream.waitForIO(mode);
            }
        }
        if (controller != nullptr) {
            Direction::after(*controller, count);
        }
        total += count;
        // Moves past the bytes already transferred, so the next pass continues where this one
        // stopped.
        data += count;
        size -= count;
    }
    return total;
}

// One call into OpenSSL and, when it asks, one wait: the bytes moved, 0 to try
// again, or -1.
template <typename Direction>
long transferOnce(SslSocket &stream, typename Direction::Pointer data, unsigned long size) {
    if (stream.getSsl() == nullptr) {
        return -1;
    }
    IOBase::Mode mode = Direction::kMode;
    int verdict = 0;
    {
        std::lock_guard<std::mutex> lock(stream.sslLock());
        int result = Direction::call(stream.getSsl(), data, clampInt(size));
        if (result > 0) {
            return result;
        }
        verdict = stream.handleError(result, mode);
    }
    if (verdict == 1) {
        return stream.waitForIO(mode) == 0 ? 0 : -1;
    }
    // Either 0, when OpenSSL reported no error and the caller may try again, or -1.
    return verdict;
}

} // namespace

// Frees the connection before the context it was created from.
SslSocket::~SslSocket() {
    unload();
    SSL_CTX_free(m_ctx);
    m_ctx = nullptr;
}

// Also discards bytes still waiting in m_pending. The context is kept, so load() can set up a new
// connection later.
void SslSocket::unload() {
    if (m_ssl != nullptr) {
        SSL_free(m_ssl);
        m_ssl = nullptr;
    }
    delete[] m_pending;
    m_pending = nullptr;
    m_pendingUsed = 0;
    delete m_device;
    m_device = nullptr;
}

// Empties OpenSSL's error queue for this thread and returns how many entries it held. Stale
// entries would mislead the next SSL_get_error.
int SslSocket::logError() {
    int count = 0;
    while (ERR_get_error() != 0) {
        ++count;
    }
    return count;
}

int SslSocket::createSsl(Socket &socket) {
    if (m_ctx == nullptr) {
        return -1;
    }
    m_ssl = SSL_new(m_ctx);
    if (m_ssl == nullptr) {
        logError();
        return -1;
    }
    // BIO_NOCLOSE leaves the descriptor open when the SSL object is freed; the Socket keeps it.
    BIO *socketBio = BIO_new_socket(socket.fd(), BIO_NOCLOSE);
    BIO *bufferBio = BIO_new(BIO_f_buffer());
    if (socketBio == nullptr || bufferBio == nullptr) {
        BIO_free(socketBio);
        BIO_free(bufferBio);
        SSL_free(m_ssl);
        m_ssl = nullptr;
        logError();
        return -1;
    }
    // One read call takes several records; a write of a whole record (with
    // its header and tag) goes out in one piece.
    BIO_set_read_buffer_size(bufferBio, kReadAheadSize);
    BIO_set_write_buffer_size(bufferBio, kReadAheadSize);
    BIO_push(bufferBio, socketBio);
    // From here on the SSL object owns the BIO chain; freeing it frees both BIOs.
    SSL_set_bio(m_ssl, bufferBio, bufferBio);
    SSL_set_read_ahead(m_ssl, 1);
    SSL_set_default_read_buffer_len(m_ssl, kReadAheadSize);
    // A write that waited for the socket may be retried with another length
    // (the controller's pacing) and returns after each record sent.
    SSL_set_mode(m_ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    delete[] m_pending;
    // Holds bytes gathered by write() until a whole record can be sent.
    m_pending = new char[kRecordSize];
    m_pendingUsed = 0;
    delete m_device;
    // The clone is what waitForIO waits on with select.
    m_device = socket.clone();
    // A blocking descriptor would let OpenSSL wait inside read()/write(), out
    // of reach of the abort test and the time-out.
    Socket::_setBlocking(socket.fd(), false);
    clear();
    return 0;
}

// The three results are: 0 means done; 1 means wait in `mode` and call again; -1 means failed. For
// the three other WANT cases, `mode` is left as the caller set it.
int SslSocket::handleError(int result, IOBase::Mode &mode) {
    int code = SSL_get_error(m_ssl, result);
    switch (code) {
    case SSL_ERROR_NONE:
        return 0;
    case SSL_ERROR_WANT_READ:
        mode = IOBase::MODE_READ;
        return 1;
    case SSL_ERROR_WANT_WRITE:
        mode = IOBase::MODE_WRITE;
        return 1;
    case SSL_ERROR_WANT_X509_LOOKUP:
    case SSL_ERROR_WANT_ACCEPT:
    case SSL_ERROR_WANT_ASYNC:
        return 1;
    case SSL_ERROR_ZERO_RETURN:
        // The peer closed the TLS stream properly: both directions end, and no error is set.
        setNoRead();
        setNoWrite();
        return -1;
    case SSL_ERROR_SYSCALL: {
        int queued = logError();
        // A result of 0 with an empty error queue means the peer closed the socket without a TLS
        // close.
        if (result == 0 && queued == 0) {
            setNoRead();
            setNoWrite();
        }
        setError(ERROR_SYSTEM);
        return -1;
    }
    default: {
        // OpenSSL 3 reports a peer that closed without a TLS close as a
        // library error; it ends both directions like the system-call form.
        unsigned long first = ERR_peek_error();
        if (ERR_GET_LIB(first) == ERR_LIB_SSL &&
            ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            setNoRead();
            setNoWrite();
        }
        logError();
        setError(ERROR_SYSTEM);
        return -1;
    }
    }
}

// Returns 0 once the device is ready in `mode`. Each round checks for abort first. An interrupted
// select is retried. lastActivity is fixed at the start, so the time-out judges the whole wait,
// not one round.
int SslSocket::waitForIO(IOBase::Mode mode) {
    long lastActivity = nowSeconds();
    for (;;) {
        if (functionAbort(mode)) {
            setError(ERROR_ABORTED);
            return -1;
        }
        if (m_device == nullptr) {
            setError(ERROR_NO_DEVICE);
            return -1;
        }
        int ready = m_device->select(mode, kWaitSeconds);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            setError(ERROR_SYSTEM);
            return -1;
        }
        if (ready > 0) {
            return 0;
        }
        if (functionTimeout(lastActivity, mode)) {
            setError(ERROR_TIMEOUT);
            return -1;
        }
    }
}

int SslSocket::handshakeStep(IOBase::Mode &mode) {
    // The lock covers only the OpenSSL call, not the wait that may follow it.
    std::lock_guard<std::mutex> lock(m_sslLock);
    const int result = SSL_do_handshake(m_ssl);
    return result == 1 ? 0 : handleError(result, mode);
}

int SslSocket::handshake() {
    for (;;) {
        if (functionAbort()) {
            setError(ERROR_ABORTED);
            return -1;
        }
        // The handshake may need either direction; handleError narrows `mode` to the one OpenSSL
        // asks for.
        IOBase::Mode mode = IOBase::MODE_BOTH;
        const int verdict = handshakeStep(mode);
        if (verdict == 0) {
            return 0;
        }
        if (verdict < 0) {
            // An error that handleError did not name is still reported as ERROR_SYSTEM.
            if (error() == 0) {
                setError(ERROR_SYSTEM);
            }
            return -1;
        }
        if (waitForIO(mode) != 0) {
            return -1;
        }
    }
}

unsigned long SslSocket::read(void *buffer, unsigned long size) {
    return transferAll<Reading>(*this, static_cast<char *>(buffer), size);
}

unsigned long SslSocket::write(const void *buffer, unsigned long size) {
    // Returns 0 when there is no connection or the write direction is closed.
    if (m_ssl == nullptr || m_pending == nullptr || !isGoodToWrite()) {
        return 0;
    }
    const char *in = static_cast<const char *>(buffer);
    unsigned long taken = 0;
    while (taken < size) {
        const unsigned long left = size - taken;
        // With nothing gathered and at least one whole record's worth left, whole records go
        // straight out. For 2.5 records' worth, two records are sent, and the half record is
        // gathered and held until later writes fill it or it is flushed.
        if (m_pendingUsed == 0 && left >= kRecordSize) {
            const unsigned long whole = left - left % kRecordSize;
            const unsigned long sent = transferAll<Writing>(*this, in + taken, whole);
            taken += sent;
            if (sent != whole) {
                return taken;
            }
            continue;
        }
        // Tops the gathered record up with as much as fits; a full record is sent at once.
        const unsigned long part = std::min(left, kRecordSize - m_pendingUsed);
        std::memcpy(m_pending + m_pendingUsed, in + taken, part);
        m_pendingUsed += part;
        taken += part;
        if (m_pendingUsed == kRecordSize && sendPending() != 0) {
            // What is still waiting of this call's bytes was not taken.
            return taken - std::min(taken, m_pendingUsed);
        }
    }
    return taken;
}

// After a partial send, the unsent tail moves to the front so the next call resumes with it, and
// -1 is returned.
int SslSocket::sendPending() {
    if (m_pendingUsed == 0) {
        return 0;
    }
    const unsigned long sent = transferAll<Writing>(*this, m_pending, m_pendingUsed);
    if (sent != m_pendingUsed) {
        std::memmove(m_pending, m_pending + sent, m_pendingUsed - sent);
        m_pendingUsed -= sent;
        return -1;
    }
    m_pendingUsed = 0;
    return 0;
}

// Sends any gathered bytes, then pushes the buffering BIO out to the socket. While the socket
// cannot take more, it waits until the socket is writable.
int SslSocket::flush() {
    BIO *wbio = m_ssl != nullptr ? SSL_get_wbio(m_ssl) : nullptr;
    if (wbio == nullptr) {
        return -1;
    }
    if (sendPending() != 0) {
        return -1;
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_sslLock);
            if (BIO_flush(wbio) > 0) {
                return 0;
            }
            if (!BIO_should_retry(wbio)) {
                logError();
                return -1;
            }
        }
        if (waitForIO(IOBase::MODE_WRITE) != 0) {
            return -1;
        }
    }
}

// Returns the bytes read, 0 when the caller should try again, or -1.
long SslSocket::wait_and_read(char *buffer, unsigned long size) {
    return transferOnce<Reading>(*this, buffer, size);
}

long SslSocket::wait_and_write(const char *buffer, unsigned long size) {
    // Bytes gathered by write() go first, or the peer would see them out of order.
    if (sendPending() != 0) {
        return -1;
    }
    return transferOnce<Writing>(*this, buffer, size);
}

// Returns 0 when the handshake is done, 1 after a successful wait (call again), or -1.
int SslSocket::wait_and_handshake() {
    if (m_ssl == nullptr) {
        return -1;
    }
    IOBase::Mode mode = IOBase::MODE_BOTH;
    const int verdict = handshakeStep(mode);
    if (verdict == 1) {
        return waitForIO(mode) == 0 ? 1 : -1;
    }
    return verdict;
}

} // namespace cat
