#pragma once

#include "core/lib/abort/abort_flag.h"
#include "libvanecat/lib/bio/controller/bandwidth_controller.h"

#include <atomic>
#include <string>

typedef struct ssl_st SSL;
typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_md_st EVP_MD;

namespace cat {
class BufferedIOBase;
class Socket;
} // namespace cat

// A running digest over the bytes of a channel, by OpenSSL digest name.
class HashHandler {
public:
    // Null when OpenSSL does not know the name or the context cannot be set up.
    static HashHandler *Create(const std::string &algorithm);
    ~HashHandler();
    HashHandler(const HashHandler &) = delete;
    HashHandler &operator=(const HashHandler &) = delete;

    void Update(const void *data, unsigned long size);
    // Lower-case hex of the digest so far; the digest goes on. "" on failure.
    std::string GetHash() const;
    // Starts over with the same algorithm; 0 or -1.
    int Reset();

private:
    HashHandler(EVP_MD_CTX *context, const EVP_MD *algorithm)
        : m_context(context), m_algorithm(algorithm) {}

    EVP_MD_CTX *m_context;
    const EVP_MD *m_algorithm;
};

// The byte channel under every message: one socket and one buffered stream
// over it (plain, or TLS after an upgrade), exact-length reads and writes under
// a time-out and an abort flag, big-endian integers, file ranges, an optional
// running digest and optional bandwidth limits. Every operation returns 0 or a
// negative protocol status code (-1 to -51) and logs its own failures.
//
// One thread may read while another writes: each direction has its own
// time-out and abort flag (SetTimeout and SetFlag set both), so that the
// receiver's settings never change the sender's transfer, and the TLS stream
// never lets the two into OpenSSL at once.
class Channel {
public:
    // The hook through which file transfers report progress.
    class ProgressReporter {
    public:
        virtual ~ProgressReporter() = default;
        // Called after each chunk with the chunk's size.
        virtual void Report(unsigned long long bytes) = 0;
        virtual unsigned long long GetProgress() { return m_progress; }

    protected:
        unsigned long long m_progress = 0;
    };

    // The argument is not used (callers pass 81920).
    explicit Channel(unsigned long bufferSize = 81920);
    virtual ~Channel();
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;

    // Adopts a connected descriptor; with `configure`, linger 1 s and non-blocking.
    virtual int Open(int fd, bool configure);
    virtual int Open(const char *path);
    // Unix-domain stream socket; `leadingZero` puts a zero byte before the path.
    virtual int OpenDomain(const char *path, bool leadingZero);
    // TCP to an IP literal under the channel's time-out and abort flag.
    virtual int Open(const char *host, int port);
    virtual void Close(bool shutdown);
    // Both directions (and the connect).
    virtual int SetTimeout(unsigned seconds);
    virtual int SetFlag(int *abortFlag);
    void SetReadTimeout(unsigned seconds);
    // The write direction and the connect.
    void SetWriteTimeout(unsigned seconds);
    void SetReadFlag(int *abortFlag);
    void SetWriteFlag(int *abortFlag);
    virtual bool EnableHash(bool enable, const std::string &algorithm);
    virtual std::string GetHash();
    virtual int ResetHash();
    virtual int ConvertToSSLChannel(bool server);
    virtual int ReadByte(unsigned char *value);
    virtual int ReadInt16(unsigned short *value);
    virtual int ReadInt32(unsigned int *value);
    virtual int ReadInt64(unsigned long long *value);
    virtual int WriteByte(unsigned char value);
    virtual int WriteInt16(unsigned short value);
    virtual int WriteInt32(unsigned int value);
    virtual int WriteInt64(unsigned long long value);
    virtual int Read(char *buffer, unsigned long size);
    virtual int Read(char *buffer, unsigned long size, unsigned long &count);
    virtual int Write(const char *buffer, unsigned long size);
    virtual int Sendfile(int fd, unsigned long long offset, unsigned long long length,
                         ProgressReporter *reporter);
    virtual int SendfileSystem(int fd, unsigned long long offset, unsigned long long length,
                               ProgressReporter *reporter);
    virtual int SendfileFallback(int fd, unsigned long long offset, unsigned long long length,
                                 ProgressReporter *reporter);
    virtual int Recvfile(int fd, unsigned long long offset, unsigned long long length,
                         ProgressReporter *reporter, unsigned long long &received);
    virtual int RecvfileSystem(int fd, unsigned long long offset, unsigned long long length,
                               ProgressReporter *reporter, unsigned long long &received);
    virtual int RecvfileFallback(int fd, unsigned long long offset, unsigned long long length,
                                 ProgressReporter *reporter);
    virtual int ClearRead();
    virtual int ClearWrite();
    // The argument must be 0.
    virtual int FlushWrite(int flag);
    virtual int GetPeerInfo(std::string &address, int &port) const;
    virtual int GetPeerSSLSignature(std::string &text) const;
    virtual bool IsClosed() const;
    virtual unsigned long long Convert(unsigned long long value);
    virtual unsigned int Convert(unsigned int value);
    virtual unsigned short Convert(unsigned short value);
    // A connected descriptor, or -1.
    virtual int CreateSocketAndConnectWithTimeout(const char *host, int port);

    int SetupTcpKeepAlive(int fd);
    // Verification of the server's certificate is on unless the caller allows
    // untrusted certificates; then only a pinned signature is compared.
    void SetAllowUntrust(bool allow) { m_allowUntrust = allow; }
    bool IsAllowingUntrust() const { return m_allowUntrust; }
    void SetSSLHostname(const std::string &hostname) { m_sslHostname = hostname; }
    std::string GetSSLHostname() const { return m_sslHostname; }
    void SetSSLSignature(const std::string &signature) { m_sslSignature = signature; }
    // The pin of an untrusted certificate binds the whole certificate: the
    // SHA-256 of its DER (64 lower-case hex digits), compared beside the
    // signature text on every upgrade with allow-untrust. Empty: a pin of an
    // older release, which has the signature text alone.
    void SetSSLCertificateDigest(const std::string &digest) { m_sslCertificateDigest = digest; }
    std::string GetSSLCertificateDigest() const { return m_sslCertificateDigest; }
    // The SHA-256 of the server certificate of the encrypted channel; empty
    // when there is none.
    std::string GetPeerSSLCertificateDigest() const;
    std::string GetSubjectName() const { return m_subjectName; }
    SSL *GetSSL() const;
    void SetBandwidth(unsigned long long readBytesPerSecond,
                      unsigned long long writeBytesPerSecond);
    // The write limit alone; the read side keeps its own.
    void SetWriteBandwidth(unsigned long long writeBytesPerSecond);
    void DropBandwidthConfig();
    int GetSocketSendBufferSize();
    int SetSocketSendBufferSize(int bytes);
    int SetSocketNoDelayedACK();
    int GetSocket(int &fd);

    static void SetCERTPath(std::string path);
    static void SetPriKeyPath(std::string path);
    static void SetVerifyCAPath(const std::string &path);

private:
    void BuildStream();
    int ConnectDomainBounded(int fd, const void *address, unsigned length);

    std::atomic<unsigned> m_timeout{60};
    std::atomic<unsigned> m_readTimeout{60};
    class ChannelController *m_controller;
    // Lives as long as the channel: a reader may consult it while a sender
    // changes the limits.
    class ChannelBandwidthConfig *m_bandwidthConfig;
    bool m_isSSL = false;
    bool m_allowUntrust = false;
    std::string m_sslHostname;
    std::string m_sslSignature;
    std::string m_sslCertificateDigest;
    std::string m_subjectName;
    cat::BufferedIOBase *m_stream = nullptr;
    cat::Socket *m_socket = nullptr;
    HashHandler *m_hash = nullptr;

    static std::string s_certPath;
    static std::string s_priKeyPath;
    static std::string s_verifyCAPath;
};

// The channel's controller: the abort flag of the channel and the progress
// reporter of a running file transfer on top of the bandwidth pacing.
class ChannelController : public cat::BandwidthController {
public:
    bool abort() const override { return abortRead() || abortWrite(); }
    bool abortRead() const override { return vanenvk::IsAbortFlagSet(m_readAbortFlag.load()); }
    bool abortWrite() const override { return vanenvk::IsAbortFlagSet(m_writeAbortFlag.load()); }
    void handleAfterWrite(unsigned long size) override;
    void handleAfterRead(unsigned long size) override;

    // Both directions.
    void SetAbortFlag(int *flag) {
        m_readAbortFlag = flag;
        m_writeAbortFlag = flag;
    }
    void SetReadAbortFlag(int *flag) { m_readAbortFlag = flag; }
    void SetWriteAbortFlag(int *flag) { m_writeAbortFlag = flag; }
    // The write direction's (and the connect's) flag.
    int *GetAbortFlag() const { return m_writeAbortFlag; }
    int *GetReadAbortFlag() const { return m_readAbortFlag; }
    void SetReporter(Channel::ProgressReporter *reporter) { m_reporter = reporter; }

private:
    std::atomic<int *> m_readAbortFlag{nullptr};
    std::atomic<int *> m_writeAbortFlag{nullptr};
    Channel::ProgressReporter *m_reporter = nullptr;
};

class ChannelBandwidthConfig : public cat::BandwidthConfig {
public:
    ChannelBandwidthConfig(unsigned long long readLimit, unsigned long long writeLimit)
        : m_readLimit(readLimit), m_writeLimit(writeLimit) {}
    unsigned long getReadBytesPerSecond() override { return m_readLimit; }
    unsigned long getWriteBytesPerSecond() override { return m_writeLimit; }
    void returnReadSpeed() override {}
    void returnWriteSpeed() override {}
    void SetReadLimit(unsigned long long limit) { m_readLimit = limit; }
    void SetWriteLimit(unsigned long long limit) { m_writeLimit = limit; }

private:
    std::atomic<unsigned long long> m_readLimit;
    std::atomic<unsigned long long> m_writeLimit;
};
