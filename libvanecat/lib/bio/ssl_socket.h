#pragma once

#include "libvanecat/lib/bio/buffered_io_base.h"
#include "libvanecat/lib/io/io_base.h"

#include <mutex>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace cat {

class Socket;

// A buffered TLS stream over a socket. The socket descriptor belongs to the
// caller and is never closed here; unload drops the TLS connection without a
// close alert. Every wait for the socket is one bounded step of at most 3
// seconds, so the controller's abort takes effect within one step.
//
// One thread may read while another writes, but OpenSSL allows no two calls
// on one connection at a time: every call into it (and the reading of its
// verdict) is made under the connection's lock, which is never held while
// waiting for the socket.
//
// Writes are gathered into whole records: small writes wait in a buffer of one
// record's payload until it is full or flush() is called, so a message made of
// many small writes costs one record, not one per write; whole records of a
// large write go out straight from the caller's bytes. The read side reads
// ahead, taking as much of the socket as one buffer holds per system call.
class SslSocket : public BufferedIOBase {
public:
    enum SslError {
        ERROR_NOT_SOCKET = -100,
        ERROR_VERIFY_CHAIN = -101,
        ERROR_VERIFY_SIGNATURE = -102,
        ERROR_VERIFY_HOSTNAME = -103,
    };

    // The largest payload of one TLS record.
    static constexpr unsigned long kRecordSize = 16384;
    // What the read side takes from the socket in one call: several records.
    static constexpr unsigned long kReadAheadSize = 65536;

    ~SslSocket() override;

    void unload() override;
    unsigned long read(void *buffer, unsigned long size) override;
    unsigned long write(const void *buffer, unsigned long size) override;
    int flush() override;

    // Creates the TLS connection over a buffering BIO on the socket (which is
    // made non-blocking) and keeps a clone of the socket as the device.
    int createSsl(Socket &socket);
    int handshake();
    // OpenSSL's verdict on `result`: 0 done, 1 wait in `mode` and retry, -1 failed.
    // Called under the lock, right after the call that gave `result`.
    int handleError(int result, IOBase::Mode &mode);
    // One handshake call under the lock, with handleError's verdict.
    int handshakeStep(IOBase::Mode &mode);
    // Held around each call into OpenSSL.
    std::mutex &sslLock() { return m_sslLock; }
    int waitForIO(IOBase::Mode mode);
    SSL *getSsl() const { return m_ssl; }
    void destroySsl() { unload(); }

    // Single attempts: one call into OpenSSL, and one wait when it asks for one
    // (a write first sends what write() gathered).
    long wait_and_read(char *buffer, unsigned long size);
    long wait_and_write(const char *buffer, unsigned long size);
    int wait_and_handshake();
    // Empties OpenSSL's error queue; the number of entries dropped.
    static int logError();

    // Bytes written but not yet handed to OpenSSL.
    unsigned long writeBuffered() const { return m_pendingUsed; }

protected:
    SslSocket() = default;

    SSL_CTX *m_ctx = nullptr;
    SSL *m_ssl = nullptr;

private:
    // Hands the gathered bytes to OpenSSL as one record; 0, or -1 with the
    // bytes not taken kept at the front of the buffer.
    int sendPending();

    char *m_pending = nullptr;
    unsigned long m_pendingUsed = 0;
    std::mutex m_sslLock;
};

} // namespace cat
