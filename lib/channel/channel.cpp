/*
 * Channel carries a byte stream over a socket: an adopted descriptor, a Unix-domain path, or a
 * numeric IPv4 or IPv6 address. It wraps the socket in a buffered stream that ConvertToSSLChannel
 * can hand over to a TLS client or server stream. Reads and writes go through the stream. An
 * optional HashHandler digests every byte passed. The shared ChannelController forwards byte
 * counts to a progress reporter and to bandwidth pacing. File transfers use the stream's sendfile
 * and recvfile, or, while a digest is active, copy through Read and Write in fixed units so the
 * digest sees every byte. A channel is opened before use and torn down by Close or its destructor.
 */
#include "lib/channel/channel.h"
#include "lib/channel/channel_status.h"

#include "core/lib/log/logger.h"
#include "libvanecat/lib/bio/buffered_io.h"
#include "libvanecat/lib/bio/ssl_client_socket.h"
#include "libvanecat/lib/bio/ssl_server_socket.h"
#include "libvanecat/lib/io/file.h"
#include "libvanecat/lib/io/socket.h"
#include "libvanecat/lib/utils/elapsed_timer.h"
#include "libvanecat/lib/utils/net.h"
#include "macsim/host_root.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// Cipher suites the client side offers when a channel is converted to TLS.
const char kClientCipherList[] =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES256-SHA384:"
    "ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-SHA256:AES128-GCM-SHA256:AES128-SHA256:"
    "AES256-GCM-SHA384:AES256-SHA256";

// The step of the fallback file copies: 81920 bytes, so a 200000-byte file moves as 81920, 81920
// and 36160.
constexpr unsigned long kFallbackUnit = 81920;
// The send time-out set on a Unix-domain socket for each connect attempt, so the abort flag and
// the deadline are rechecked between attempts.
constexpr int kWaitSeconds = 3;

// Indexed by the negated status code: 0 is "Successful", -2 is "I/O error". The strings are kept
// as they stand.
const char *const kErrorStrings[] = {
    "Successful",
    "Interrupted",
    "I/O error",
    "System error",
    "Invalid argument",
    "Protocal error",
    "Authentication failure",
    "Server error",
    "Event conflict",
    "Connection timeout",
    "Incompatible version",
    "No such entry",
    "Invalid username",
    "Password and username not matched",
    "KVOS disabled",
    "User quota not enough",
    "Disk is full",
    "Sync Folder is miss",
    "View missing/invalid",
    "no permission ",
    "pull event by path, but the path is missing",
    "connection about by setting flag",
    "Local Disk is full",
    "file locked or no permission",
    "ssl certificate verify fail",
    "ssl certificate changed",
    "permission is read-only",
    "no permission to access",
    "retry server download on local modified",
    "server enc share not mounted",
    "sync folder not mounted",
    "sync folder not mounted",
    "no access permission",
    "build number changed",
    "file too big",
    "IP is not allowed",
    "database id is changed",
    "Otp required",
    "user max tries",
    "Invalid otp",
    "Otp enforced",
    "Share quota full",
    "Authentication failure and need wipe",
    "Server home service disabled",
    "User password expired",
    "User has no privilege",
    "User information is unavailable",
    "Query path is not found",
    "Server backup is not completed",
    "Running task not found",
    "SSL certificate hostname not match",
    "Running task wait for finished",
};

// Positive codes and codes past the table's end get "Unknown error". With 52 entries, -51 is the
// last known code and -52 is unknown.
const char *GetErrorString(int code) {
    const int count = static_cast<int>(sizeof(kErrorStrings) / sizeof(kErrorStrings[0]));
    if (code > 0 || -code >= count) {
        return "Unknown error";
    }
    return kErrorStrings[-code];
}

// A received file's stream error as a status code: disk full, file too big,
// or a plain I/O error.
int FileStatus(int streamError) {
    if (streamError == cat::BufferedIOBase::ERROR_DISK_FULL) {
        return ChannelStatus::DISK_FULL;
    }
    if (streamError == cat::BufferedIOBase::ERROR_FILE_TOO_BIG) {
        return ChannelStatus::FILE_TOO_BIG;
    }
    // Any other stream error, including none, is reported as a plain I/O error.
    return ChannelStatus::IO_ERROR;
}

// Returns setsockopt's result: 0, or -1 with errno set.
int SetIntOption(int fd, int level, int name, int value) {
    return ::setsockopt(fd, level, name, &value, sizeof(value));
}

// Each step moves the value's low byte onto the low end of the result, reversing the order. For
// 0x1234: after step one the result is 0x34, after step two 0x3412.
template <typename T> T ReverseBytes(T value) {
    T result = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        result = static_cast<T>((result << 8) | (value & 0xff));
        value = static_cast<T>(value >> 8);
    }
    return result;
}

// Writes the most significant byte first: 0x1234 becomes the bytes 12 34.
template <typename T> void PutBigEndian(T value, unsigned char *out) {
    for (size_t i = 0; i < sizeof(T); ++i) {
        out[sizeof(T) - 1 - i] = static_cast<unsigned char>(value & 0xff);
        value = static_cast<T>(value >> 8);
    }
}

// The inverse of PutBigEndian: the bytes 12 34 give 0x1234.
template <typename T> T GetBigEndian(const unsigned char *in) {
    T value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        value = static_cast<T>((value << 8) | in[i]);
    }
    return value;
}

} // namespace

// ---------------------------------------------------------------------------
// HashHandler

HashHandler *HashHandler::Create(const std::string &algorithm) {
    // Returns null for a digest name OpenSSL does not know, or when the context cannot be made or
    // started. On a failed start the context is freed. The caller owns the handler.
    const EVP_MD *md = EVP_get_digestbyname(algorithm.c_str());
    if (md == nullptr) {
        return nullptr;
    }
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    if (context == nullptr) {
        return nullptr;
    }
    if (EVP_DigestInit_ex(context, md, nullptr) != 1) {
        EVP_MD_CTX_free(context);
        return nullptr;
    }
    return new HashHandler(context, md);
}

HashHandler::~HashHandler() {
    EVP_MD_CTX_free(m_context);
}

// Zero-length updates are skipped, so a short read of zero bytes leaves the digest as it was.
void HashHandler::Update(const void *data, unsigned long size) {
    if (size != 0) {
        EVP_DigestUpdate(m_context, data, size);
    }
}

// Finalises a copy of the context, so the running digest keeps accepting Update calls and can be
// read again later. The result is lowercase hex, two characters a byte (64 for SHA-256), or empty
// if the copy or finalisation fails.
std::string HashHandler::GetHash() const {
    EVP_MD_CTX *copy = EVP_MD_CTX_new();
    if (copy == nullptr) {
        return "";
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    std::string text;
    if (EVP_MD_CTX_copy_ex(copy, m_context) == 1 &&
        EVP_DigestFinal_ex(copy, digest, &length) == 1) {
        static const char hex[] = "0123456789abcdef";
        for (unsigned int i = 0; i < length; ++i) {
            text.push_back(hex[digest[i] >> 4]);
            text.push_back(hex[digest[i] & 0xf]);
        }
    }
    EVP_MD_CTX_free(copy);
    return text;
}

int HashHandler::Reset() {
    // Restarts the digest with the algorithm chosen at Create. Returns 0 on success, -1 otherwise.
    return EVP_DigestInit_ex(m_context, m_algorithm, nullptr) == 1 ? 0 : -1;
}

// ---------------------------------------------------------------------------
// ChannelController

void ChannelController::handleAfterWrite(unsigned long size) {
    // The reporter hears each transfer before the base class paces it.
    if (m_reporter != nullptr) {
        m_reporter->Report(size);
    }
    cat::BandwidthController::handleAfterWrite(size);
}

void ChannelController::handleAfterRead(unsigned long size) {
    if (m_reporter != nullptr) {
        m_reporter->Report(size);
    }
    cat::BandwidthController::handleAfterRead(size);
}

// ---------------------------------------------------------------------------
// Channel

std::string Channel::s_certPath = "/usr/vane/etc/ssl/ssl.chain.crt/server.crt";
// Shared by every channel; read only when a server-side TLS conversion starts, and mapped through
// hostPath there.
std::string Channel::s_priKeyPath = "/usr/vane/etc/ssl/ssl.key/server.key";
// The CA bundle for client-side verification, likewise mapped through hostPath.
std::string Channel::s_verifyCAPath = "/certs.pem";

// The path setters change only conversions that start afterwards, on every channel.
void Channel::SetCERTPath(std::string path) {
    s_certPath = std::move(path);
}
void Channel::SetPriKeyPath(std::string path) {
    s_priKeyPath = std::move(path);
}
void Channel::SetVerifyCAPath(const std::string &path) {
    s_verifyCAPath = path;
}

// The bandwidth configuration starts with both limits 0, the same state DropBandwidthConfig
// restores.
Channel::Channel(unsigned long)
    : m_controller(new ChannelController), m_bandwidthConfig(new ChannelBandwidthConfig(0, 0)) {
    m_controller->setBandwidthConfig(m_bandwidthConfig);
}

// Close runs first because flushing the stream goes through m_controller, which must still exist.
Channel::~Channel() {
    Close(true);
    delete m_controller;
    delete m_bandwidthConfig;
    delete m_hash;
}

// Called after each successful open. It reuses a plain buffered stream and replaces a leftover TLS
// one, so a reopened channel always starts plain.
void Channel::BuildStream() {
    if (m_stream != nullptr && dynamic_cast<cat::BufferedIO *>(m_stream) == nullptr) {
        // A TLS stream left from an earlier connection never carries a new one.
        m_stream->unload();
        delete m_stream;
        m_stream = nullptr;
        m_isSSL = false;
    }
    if (m_stream == nullptr) {
        m_stream = new cat::BufferedIO;
    }
    // Detaches whatever socket the stream held before loading the current one.
    m_stream->unload();
    m_stream->load(*m_socket);
    m_stream->setController(m_controller);
    // The read time-out comes from m_readTimeout and the write time-out from m_timeout, so both
    // survive a reopen.
    m_stream->setReadTimeout(m_readTimeout);
    m_stream->setWriteTimeout(m_timeout);
}

int Channel::Open(int fd, bool configure) {
    // A channel holding a valid socket must be closed before it adopts another descriptor.
    if (m_socket != nullptr && m_socket->isValid()) {
        VANE_LOG(ERROR, "channel_debug", "Open: Channel already opened.");
        return ChannelStatus::INVALID_ARGUMENT;
    }
    if (m_socket == nullptr) {
        m_socket = new cat::Socket;
    }
    m_socket->assign(fd);
    // With configure set, the socket gets a one-second linger and non-blocking mode; either
    // failure returns SYSTEM_ERROR.
    if (configure) {
        if (m_socket->setLinger(1) != 0) {
            VANE_LOG(WARNING, "channel_debug", "Open: SetLinger to socket [%d] failed, %s", fd,
                     strerror(errno));
            return ChannelStatus::SYSTEM_ERROR;
        }
        if (m_socket->setBlocking(false) != 0) {
            VANE_LOG(WARNING, "channel_debug", "Open: SetNonBlock to socket [%d] failed, %s", fd,
                     strerror(errno));
            return ChannelStatus::SYSTEM_ERROR;
        }
    }
    // A descriptor of -1 is refused only after it has been assigned, and no stream is built, so
    // IsClosed stays true.
    if (fd == -1) {
        return ChannelStatus::INVALID_ARGUMENT;
    }
    BuildStream();
    VANE_LOG(DEBUG, "channel_debug", "Channel: opening socket %d", fd);
    return 0;
}

int Channel::Open(const char *path) {
    // A path-named socket, not an abstract one.
    return OpenDomain(path, false);
}

// The connect of a Unix-domain socket blocks while the listener's backlog is
// full. It is made in bounded steps, so that the abort flag and the channel's
// time-out end it like every other wait of the channel.
int Channel::ConnectDomainBounded(int fd, const void *address, unsigned length) {
    struct timeval step;
    step.tv_sec = kWaitSeconds;
    step.tv_usec = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &step, sizeof(step));
    const long start = cat::nowSeconds();
    int result = -1;
    for (;;) {
        if (m_controller->abort()) {
            errno = EINTR;
            break;
        }
        if (::connect(fd, static_cast<const struct sockaddr *>(address), length) == 0) {
            result = 0;
            break;
        }
        // Any other error ends the attempts with errno left for the caller's log.
        if (errno != EAGAIN && errno != EINTR && errno != EINPROGRESS) {
            break;
        }
        // A time-out of 0 means no deadline. Seconds are whole, so a 10-second time-out gives up
        // once 11 or more have passed.
        if (m_timeout != 0 && cat::nowSeconds() - start > static_cast<long>(m_timeout)) {
            errno = ETIMEDOUT;
            break;
        }
    }
    struct timeval none;
    none.tv_sec = 0;
    none.tv_usec = 0;
    // errno is saved across the reset so the caller logs the connect failure, not the setsockopt
    // result.
    int saved = errno;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof(none));
    errno = saved;
    return result;
}

int Channel::OpenDomain(const char *path, bool leadingZero) {
    if (path == nullptr) {
        return ChannelStatus::INVALID_ARGUMENT;
    }
    // A cut path would name another socket: refuse it instead. The limit is
    // that of the smallest address field of the supported systems (104 bytes
    // with the terminator), less the leading zero of an abstract name.
    if (std::strlen(path) > (leadingZero ? 102u : 103u)) {
        VANE_LOG(WARNING, "channel_debug",
                 "Channel: socket path too long for the address field: '%s'", path);
        return ChannelStatus::INVALID_ARGUMENT;
    }
    if (m_socket == nullptr) {
        m_socket = new cat::Socket;
    }
    // Any earlier connection is closed before the new attempt, even if that attempt fails.
    if (m_socket->isValid()) {
        m_socket->close();
    }
    // Close-on-exec keeps the descriptor out of child processes.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        VANE_LOG(WARNING, "channel_debug", "Channel: Can not open socket. %s", strerror(errno));
        return ChannelStatus::SYSTEM_ERROR;
    }
    struct sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    // For an abstract name, sun_path[0] stays zero from the memset.
    if (leadingZero) {
        std::strncpy(address.sun_path + 1, path, 102);
    } else {
        std::strncpy(address.sun_path, path, 103);
    }
    // The whole structure's length is passed, so an abstract name includes the trailing zero bytes
    // of sun_path.
    if (ConnectDomainBounded(fd, &address, sizeof(address)) != 0) {
        VANE_LOG(WARNING, "channel_debug", "Channel: Can not connect to server at '%s'. %s", path,
                 strerror(errno));
        ::close(fd);
        return ChannelStatus::IO_ERROR;
    }
    // The socket takes the descriptor only after a successful connect; a failed attempt closes it
    // here instead.
    m_socket->assign(fd);
    // The socket becomes non-blocking only after the connect, which was made blocking in bounded
    // steps.
    if (m_socket->setBlocking(false) != 0) {
        VANE_LOG(ERROR, "channel_debug", "Channel: Cannot set the fd as nonblocking at '%s'. %s",
                 path, strerror(errno));
        m_socket->close();
        return ChannelStatus::SYSTEM_ERROR;
    }
    BuildStream();
    return 0;
}

int Channel::Open(const char *host, int port) {
    // Port 0 is accepted; only negative ports are refused.
    if (host == nullptr || port < 0) {
        return ChannelStatus::INVALID_ARGUMENT;
    }
    // Only numeric addresses connect, so a host name ends in IO_ERROR.
    int fd = CreateSocketAndConnectWithTimeout(host, port);
    if (fd == -1) {
        return ChannelStatus::IO_ERROR;
    }
    if (m_socket == nullptr) {
        m_socket = new cat::Socket;
    }
    if (m_socket->isValid()) {
        m_socket->close();
    }
    m_socket->assign(fd);
    // Unlike the domain path, this failure leaves the assigned socket open until Close.
    if (m_socket->setLinger(1) != 0) {
        return ChannelStatus::SYSTEM_ERROR;
    }
    // Keepalive is optional; a failure is only logged.
    if (SetupTcpKeepAlive(fd) != 0) {
        VANE_LOG(DEBUG, "channel_debug", "Channel::Open: SetupTcpKeepAlive failed (ignoring)");
    }
    BuildStream();
    return 0;
}

int Channel::CreateSocketAndConnectWithTimeout(const char *host, int port) {
    if (host == nullptr) {
        return -1;
    }
    const int timeout = static_cast<int>(m_timeout);
    // Both connects get the write time-out and the abort flag, so either can end a hanging
    // connect.
    if (cat::Net::IsIPv4(host)) {
        return cat::Socket::connectIPv4(host, port, timeout, m_controller->GetAbortFlag());
    }
    if (cat::Net::IsIPv6(host)) {
        return cat::Socket::connectIPv6(host, port, timeout, m_controller->GetAbortFlag());
    }
    return -1;
}

// Probes start after 150 idle seconds and repeat every 10 seconds; after 3 unanswered probes the
// connection drops, about 180 seconds after the last traffic.
int Channel::SetupTcpKeepAlive(int fd) {
    if (SetIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, 150) != 0) {
        VANE_LOG(ERROR, "channel_debug",
                 "Can't set TCP keepalive idle time. (code: %d, reason: %s)", errno,
                 strerror(errno));
        return -1;
    }
    if (SetIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, 10) != 0) {
        VANE_LOG(DEBUG, "channel_debug",
                 "Can't enable TCP keepalive probe interval. (code: %d, reason: %s)", errno,
                 strerror(errno));
        return -1;
    }
    if (SetIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, 3) != 0) {
        VANE_LOG(DEBUG, "channel_debug",
                 "Can't enable TCP keepalive probe count. (code: %d, reason: %s)", errno,
                 strerror(errno));
        return -1;
    }
    if (SetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1) != 0) {
        VANE_LOG(ERROR, "channel_debug", "Can't enable TCP keepalive. (code: %d, reason: %s)",
                 errno, strerror(errno));
        return -1;
    }
    return 0;
}

void Channel::Close(bool shutdown) {
    // Clears the bandwidth limits so a reused channel starts without the old ones.
    DropBandwidthConfig();
    if (m_stream != nullptr) {
        // Pending output is flushed before teardown; a failed flush is logged and the close goes
        // on.
        int result = m_stream->flush();
        if (result < 0) {
            VANE_LOG(WARNING, "channel_debug", "FlushWrite: %s", GetErrorString(result));
        }
        m_stream->unload();
        delete m_stream;
        m_stream = nullptr;
    }
    if (m_socket != nullptr) {
        // shutdown lets the peer see the end of the stream even if another process still holds the
        // descriptor.
        if (shutdown && m_socket->isValid()) {
            m_socket->shutdown();
        }
        if (m_socket->isValid()) {
            m_socket->close();
        }
        // Both pointers become null, so a second Close finds nothing to release and only logs.
        delete m_socket;
        m_socket = nullptr;
    }
    VANE_LOG(DEBUG, "channel_debug", "Channel has been closed.");
    m_isSSL = false;
}

bool Channel::IsClosed() const {
    // Openness is judged by the stream, not the socket, so an adopted descriptor of -1 still
    // counts as closed.
    return m_stream == nullptr;
}

int Channel::SetTimeout(unsigned seconds) {
    // Always returns 0.
    SetReadTimeout(seconds);
    SetWriteTimeout(seconds);
    return 0;
}

void Channel::SetReadTimeout(unsigned seconds) {
    // Kept for streams built later, and applied at once to the current stream.
    m_readTimeout = seconds;
    if (m_stream != nullptr) {
        m_stream->setReadTimeout(seconds);
    }
}

void Channel::SetWriteTimeout(unsigned seconds) {
    // m_timeout also bounds connects, the Unix-domain connect loop and the fallback file reads.
    m_timeout = seconds;
    if (m_stream != nullptr) {
        m_stream->setWriteTimeout(seconds);
    }
}

int Channel::SetFlag(int *abortFlag) {
    // The same flag reaches the TCP connects, the Unix-domain connect loop and SendfileFallback's
    // file reads.
    m_controller->SetAbortFlag(abortFlag);
    return 0;
}

void Channel::SetReadFlag(int *abortFlag) {
    // The read flag is what RecvfileFallback uses to abort its file writes.
    m_controller->SetReadAbortFlag(abortFlag);
}

void Channel::SetWriteFlag(int *abortFlag) {
    m_controller->SetWriteAbortFlag(abortFlag);
}

// ---------------------------------------------------------------------------
// Reading and writing

int Channel::Read(char *buffer, unsigned long size, unsigned long &count) {
    // A zero-length read succeeds without touching the stream, even on a closed channel.
    if (size == 0) {
        count = 0;
        return 0;
    }
    if (m_stream == nullptr) {
        VANE_LOG(DEBUG, "channel_debug", "Read failed: channel has been closed.");
        return ChannelStatus::IO_ERROR;
    }
    if (!m_stream->isGoodToRead()) {
        return ChannelStatus::IO_ERROR;
    }
    unsigned long got = m_stream->read(buffer, size);
    // The digest takes the bytes actually read even when the read comes up short.
    if (m_hash != nullptr) {
        m_hash->Update(buffer, got);
    }
    // A short read is an error, and count keeps its earlier value.
    if (got != size) {
        return ChannelStatus::IO_ERROR;
    }
    VANE_LOG(DEBUG, "channel_debug", "Read %d bytes ", static_cast<int>(size));
    count = size;
    return 0;
}

int Channel::Read(char *buffer, unsigned long size) {
    // For callers that need only success or failure.
    unsigned long count = 0;
    return Read(buffer, size, count);
}

int Channel::Write(const char *buffer, unsigned long size) {
    if (m_stream == nullptr) {
        VANE_LOG(DEBUG, "channel_debug", "Write failed: channel has been closed.");
        return ChannelStatus::IO_ERROR;
    }
    unsigned long taken = m_stream->write(buffer, size);
    if (m_hash != nullptr) {
        // As with Read, the digest covers the bytes the stream took, even when it took fewer than
        // asked.
        m_hash->Update(buffer, taken);
    }
    VANE_LOG(DEBUG, "channel_debug", "Write %d bytes", static_cast<int>(taken));
    // A partial write counts as an I/O error.
    return taken == size ? ChannelStatus::SUCCESS : ChannelStatus::IO_ERROR;
}

int Channel::FlushWrite(int flag) {
    // Any non-zero flag is refused with -1.
    if (flag != 0 || m_stream == nullptr) {
        return -1;
    }
    return m_stream->flush();
}

// ClearRead and ClearWrite do nothing and return 0.
int Channel::ClearRead() {
    return 0;
}
int Channel::ClearWrite() {
    return 0;
}

int Channel::ReadByte(unsigned char *value) {
    unsigned char bytes[1];
    int rc = Read(reinterpret_cast<char *>(bytes), sizeof(bytes));
    // The value is written only when all bytes arrived.
    if (rc == 0) {
        *value = bytes[0];
    }
    return rc;
}

int Channel::ReadInt16(unsigned short *value) {
    unsigned char bytes[2];
    int rc = Read(reinterpret_cast<char *>(bytes), sizeof(bytes));
    // The value is in network order: the bytes 01 02 give 258.
    if (rc == 0) {
        *value = GetBigEndian<unsigned short>(bytes);
    }
    return rc;
}

int Channel::ReadInt32(unsigned int *value) {
    unsigned char bytes[4];
    int rc = Read(reinterpret_cast<char *>(bytes), sizeof(bytes));
    // The bytes 00 00 01 00 give 256.
    if (rc == 0) {
        *value = GetBigEndian<unsigned int>(bytes);
    }
    return rc;
}

int Channel::ReadInt64(unsigned long long *value) {
    unsigned char bytes[8];
    int rc = Read(reinterpret_cast<char *>(bytes), sizeof(bytes));
    if (rc == 0) {
        *value = GetBigEndian<unsigned long long>(bytes);
    }
    return rc;
}

int Channel::WriteByte(unsigned char value) {
    return Write(reinterpret_cast<const char *>(&value), 1);
}

int Channel::WriteInt16(unsigned short value) {
    unsigned char bytes[2];
    // Network order: WriteInt16(258) sends 01 02.
    PutBigEndian(value, bytes);
    return Write(reinterpret_cast<const char *>(bytes), sizeof(bytes));
}

int Channel::WriteInt32(unsigned int value) {
    unsigned char bytes[4];
    PutBigEndian(value, bytes);
    return Write(reinterpret_cast<const char *>(bytes), sizeof(bytes));
}

int Channel::WriteInt64(unsigned long long value) {
    unsigned char bytes[8];
    PutBigEndian(value, bytes);
    return Write(reinterpret_cast<const char *>(bytes), sizeof(bytes));
}

// Swaps bytes whatever the host's order: 0x1122334455667788 becomes 0x8877665544332211.
unsigned long long Channel::Convert(unsigned long long value) {
    return ReverseBytes(value);
}
// 0x11223344 becomes 0x44332211.
unsigned int Channel::Convert(unsigned int value) {
    return ReverseBytes(value);
}
unsigned short Channel::Convert(unsigned short value) {
    return ReverseBytes(value);
}

// ---------------------------------------------------------------------------
// TLS

int Channel::ConvertToSSLChannel(bool server) {
    // An existing TLS stream is kept as it is, with no second handshake.
    if (m_isSSL) {
        VANE_LOG(WARNING, "channel_debug",
                 "ConvertToSSLChannel: Channel is SSL channel, no need to be converted");
        return 0;
    }
    if (m_stream == nullptr) {
        return ChannelStatus::IO_ERROR;
    }
    cat::SslSocket *tls = nullptr;
    cat::SslClientSocket *client = nullptr;
    if (server) {
        auto *serverSocket = new cat::SslServerSocket;
        // Both loaders report success as 1; the key and certificate are read through hostPath.
        if (serverSocket->setPrivateKey(macsim::hostPath(s_priKeyPath)) != 1 ||
            serverSocket->setCertificate(macsim::hostPath(s_certPath)) != 1) {
            delete serverSocket;
            return ChannelStatus::IO_ERROR;
        }
        tls = serverSocket;
    } else {
        client = new cat::SslClientSocket(kClientCipherList);
        // With m_allowUntrust set, the chain is not verified, and the pin check below becomes the
        // only check on the server's certificate.
        client->setVerify(!m_allowUntrust);
        client->setVerifyCa(macsim::hostPath(s_verifyCAPath));
        client->setVerifyCallback(nullptr);
        client->setVerifyHostname(m_sslHostname);
        client->setVerifySignature(m_sslSignature);
        tls = client;
    }
    // The plain stream's connection moves to the TLS stream, which performs the handshake.
    int rc = m_stream->handoverTo(*tls);
    if (client != nullptr) {
        // The subject name is stored even when the handshake or verification fails.
        m_subjectName = client->getSubjectName();
        std::string text;
        int64_t result = client->getLastResult(text);
        if (result != 0) {
            VANE_LOG(ERROR, "channel_debug", "Failed to verify certificate (%d): '%s'",
                     static_cast<int>(result), text.c_str());
        }
        // A certificate can carry the pinned one's signature with another key:
        // the pin holds only for the very certificate that was accepted.
        if (rc == 0 && m_allowUntrust && !m_sslCertificateDigest.empty() &&
            client->getPeerSSLCertificateHash() != m_sslCertificateDigest) {
            VANE_LOG(ERROR, "channel_debug",
                     "The server certificate is not the one pinned (SHA-256 differs)");
            tls->setError(cat::SslSocket::ERROR_VERIFY_SIGNATURE);
            rc = -1;
        }
    }
    // Verification failures map to specific status codes; anything else is IO_ERROR. The TLS
    // stream is then discarded and the plain one stays in place.
    if (rc != 0) {
        int code = ChannelStatus::IO_ERROR;
        switch (tls->error()) {
        case cat::SslSocket::ERROR_VERIFY_CHAIN:
            code = ChannelStatus::CERTIFICATE_VERIFY_FAILED;
            break;
        case cat::SslSocket::ERROR_VERIFY_HOSTNAME:
            code = ChannelStatus::CERTIFICATE_HOSTNAME_MISMATCH;
            break;
        case cat::SslSocket::ERROR_VERIFY_SIGNATURE:
            code = ChannelStatus::CERTIFICATE_CHANGED;
            break;
        default:
            break;
        }
        tls->unload();
        delete tls;
        return code;
    }
    // The plain stream no longer carries the connection and is freed; BuildStream later replaces
    // the TLS stream on a reopen.
    delete m_stream;
    m_stream = tls;
    m_isSSL = true;
    return 0;
}

// Always returns 0. text is left untouched unless this is a client TLS channel.
int Channel::GetPeerSSLSignature(std::string &text) const {
    if (m_isSSL) {
        if (auto *client = dynamic_cast<cat::SslClientSocket *>(m_stream)) {
            client->getPeerSSLSignature(text);
        }
    }
    return 0;
}

// Empty unless this is a client TLS channel.
std::string Channel::GetPeerSSLCertificateDigest() const {
    if (m_isSSL) {
        if (auto *client = dynamic_cast<cat::SslClientSocket *>(m_stream)) {
            return client->getPeerSSLCertificateHash();
        }
    }
    return "";
}

SSL *Channel::GetSSL() const {
    // Null while the channel is plain.
    auto *tls = m_isSSL ? dynamic_cast<cat::SslSocket *>(m_stream) : nullptr;
    return tls != nullptr ? tls->getSsl() : nullptr;
}

// ---------------------------------------------------------------------------
// Digest

bool Channel::EnableHash(bool enable, const std::string &algorithm) {
    // Any running digest is discarded, even when a new one is enabled.
    delete m_hash;
    m_hash = nullptr;
    if (!enable) {
        return true;
    }
    m_hash = HashHandler::Create(algorithm);
    // False when the algorithm name is unknown, leaving no digest active.
    return m_hash != nullptr;
}

std::string Channel::GetHash() {
    // The digest of everything read and written since the last enable or reset; reading it does
    // not reset it.
    return m_hash != nullptr ? m_hash->GetHash() : "";
}

int Channel::ResetHash() {
    // Returns 0 when no digest is active.
    return m_hash != nullptr ? m_hash->Reset() : 0;
}

// ---------------------------------------------------------------------------
// Files

int Channel::Sendfile(int fd, unsigned long long offset, unsigned long long length,
                      ProgressReporter *reporter) {
    // The system path bypasses Write and so the digest; with a digest active the file is copied
    // through Write instead.
    if (m_hash != nullptr) {
        return SendfileFallback(fd, offset, length, reporter);
    }
    return SendfileSystem(fd, offset, length, reporter);
}

int Channel::SendfileSystem(int fd, unsigned long long offset, unsigned long long length,
                            ProgressReporter *reporter) {
    if (m_stream == nullptr) {
        VANE_LOG(DEBUG, "channel_debug", "Write failed: channel has been closed.");
        return ChannelStatus::IO_ERROR;
    }
    // Bytes of an earlier message still in the write buffer go out first, so
    // that they are not reported as progress of the file.
    m_stream->flush();
    // The reporter is attached only for this transfer and removed straight after.
    m_controller->SetReporter(reporter);
    cat::File file(fd);
    long long sent = m_stream->sendfile(file, offset, length);
    m_controller->SetReporter(nullptr);
    VANE_LOG(DEBUG, "channel_debug", "Write %lld bytes.", sent);
    // Returns -2 for a failed or short transfer.
    return sent >= 0 && static_cast<unsigned long long>(sent) == length ? 0 : -2;
}

int Channel::SendfileFallback(int fd, unsigned long long offset, unsigned long long length,
                              ProgressReporter *reporter) {
    // A private controller with the channel's abort flag but no reporter and no limits, so reading
    // the file is neither paced nor counted. The socket side is paced and digested through Write.
    ChannelController controller;
    controller.SetAbortFlag(m_controller->GetAbortFlag());
    std::vector<char> buffer(kFallbackUnit);
    cat::File file(fd);
    if (file.seek(offset) != 0) {
        return ChannelStatus::IO_ERROR;
    }
    cat::BufferedIO source;
    source.load(file);
    source.setController(&controller);
    source.setTimeout(m_timeout);
    unsigned long long sent = 0;
    while (sent < length) {
        const unsigned long unit =
            static_cast<unsigned long>(std::min<unsigned long long>(length - sent, kFallbackUnit));
        // A file shorter than offset + length ends in IO_ERROR.
        if (source.read(buffer.data(), unit) != unit) {
            return ChannelStatus::IO_ERROR;
        }
        if (Write(buffer.data(), unit) != 0) {
            return ChannelStatus::IO_ERROR;
        }
        if (reporter != nullptr) {
            // Progress is reported per unit, only after the unit was written.
            reporter->Report(unit);
        }
        sent += unit;
    }
    VANE_LOG(DEBUG, "channel_debug", "Write %lld bytes.", static_cast<long long>(sent));
    return 0;
}

int Channel::Recvfile(int fd, unsigned long long offset, unsigned long long length,
                      ProgressReporter *reporter, unsigned long long &received) {
    if (m_hash != nullptr) {
        // With a digest active the bytes go through Read, so the digest sees them.
        int rc = RecvfileFallback(fd, offset, length, reporter);
        if (reporter != nullptr) {
            // With a reporter, received is taken from the reporter's progress. Without one, it is
            // all or nothing: length on success and 0 on failure, even after a partial transfer.
            received = reporter->GetProgress();
        } else {
            received = rc == 0 ? length : 0;
        }
        return rc;
    }
    return RecvfileSystem(fd, offset, length, reporter, received);
}

int Channel::RecvfileSystem(int fd, unsigned long long offset, unsigned long long length,
                            ProgressReporter *reporter, unsigned long long &received) {
    if (m_stream == nullptr) {
        VANE_LOG(DEBUG, "channel_debug", "Read failed: channel has been closed.");
        return ChannelStatus::IO_ERROR;
    }
    m_controller->SetReporter(reporter);
    cat::File file(fd);
    long long got = m_stream->recvfile(file, offset, length);
    m_controller->SetReporter(nullptr);
    VANE_LOG(DEBUG, "channel_debug", "Read %lld bytes.", got);
    if (got < 0) {
        // A negative result is translated from the stream's error, so a full disk becomes
        // DISK_FULL.
        return FileStatus(m_stream->error());
    }
    received = static_cast<unsigned long long>(got);
    // A short transfer returns -2, with received holding the bytes that did arrive.
    return received == length ? 0 : -2;
}

int Channel::RecvfileFallback(int fd, unsigned long long offset, unsigned long long length,
                              ProgressReporter *reporter) {
    ChannelController controller;
    // The file writes stop on the channel's read-abort flag, not on the general one.
    controller.SetAbortFlag(m_controller->GetReadAbortFlag());
    std::vector<char> buffer(kFallbackUnit);
    cat::File file(fd);
    if (file.seek(offset) != 0) {
        VANE_LOG(DEBUG, "channel_debug", "Can't seek file to offset %d.", static_cast<int>(offset));
        return ChannelStatus::IO_ERROR;
    }
    cat::BufferedIO target;
    target.load(file);
    target.setController(&controller);
    // The file side uses the read time-out, the one that governs this transfer.
    target.setTimeout(m_readTimeout);
    unsigned long long received = 0;
    while (received < length) {
        const unsigned long unit = static_cast<unsigned long>(
            std::min<unsigned long long>(length - received, kFallbackUnit));
        int rc = Read(buffer.data(), unit);
        if (rc != 0) {
            // A socket read error is returned as Read gave it.
            return rc;
        }
        if (target.write(buffer.data(), unit) != unit) {
            return FileStatus(target.error());
        }
        if (reporter != nullptr) {
            reporter->Report(unit);
        }
        received += unit;
    }
    // A failure of the last write, which may have waited in the buffer, is
    // reported like one inside the loop: a full disk stays a full disk.
    if (!target.isGoodToWrite() || target.flush() != 0) {
        return FileStatus(target.error());
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Bandwidth

void Channel::DropBandwidthConfig() {
    // Resets both limits to 0, the constructor's starting state.
    m_bandwidthConfig->SetReadLimit(0);
    m_bandwidthConfig->SetWriteLimit(0);
}

void Channel::SetBandwidth(unsigned long long readBytesPerSecond,
                           unsigned long long writeBytesPerSecond) {
    // Only the write limit restarts pacing.
    m_bandwidthConfig->SetReadLimit(readBytesPerSecond);
    SetWriteBandwidth(writeBytesPerSecond);
}

void Channel::SetWriteBandwidth(unsigned long long writeBytesPerSecond) {
    m_bandwidthConfig->SetWriteLimit(writeBytesPerSecond);
    // A new limit paces from now, not from the last paced transfer.
    m_controller->restartPacing();
}

// ---------------------------------------------------------------------------
// Socket details

int Channel::GetPeerInfo(std::string &address, int &port) const {
    // An unopened channel yields an empty address and port 0, yet returns 0.
    if (m_stream == nullptr || m_socket == nullptr || !m_socket->isValid()) {
        VANE_LOG(WARNING, "channel_debug",
                 "GetPeerInfo: Attempting to get info of an uninitialized channel");
        address.clear();
        port = 0;
        return 0;
    }
    struct sockaddr_storage peer;
    socklen_t length = sizeof(peer);
    // A failed getpeername returns SYSTEM_ERROR and leaves address and port untouched.
    if (::getpeername(m_socket->fd(), reinterpret_cast<struct sockaddr *>(&peer), &length) != 0) {
        VANE_LOG(WARNING, "channel_debug", "GetPeerInfo: getpeername: %s", strerror(errno));
        return ChannelStatus::SYSTEM_ERROR;
    }
    char text[INET6_ADDRSTRLEN] = {0};
    const char *ok = nullptr;
    int peerPort = 0;
    if (peer.ss_family == AF_INET) {
        auto *v4 = reinterpret_cast<struct sockaddr_in *>(&peer);
        ok = inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
        peerPort = ntohs(v4->sin_port);
    } else if (peer.ss_family == AF_INET6) {
        auto *v6 = reinterpret_cast<struct sockaddr_in6 *>(&peer);
        ok = inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
        peerPort = ntohs(v6->sin6_port);
    } else {
        // Non-IP peers, such as Unix-domain sockets, end in the inet_ntop failure path with
        // EAFNOSUPPORT.
        errno = EAFNOSUPPORT;
    }
    if (ok == nullptr) {
        VANE_LOG(WARNING, "channel_debug", "GetPeerInfo: inet_ntop: %s (%d)", strerror(errno),
                 errno);
        address.clear();
        port = 0;
        return -1;
    }
    address = text;
    port = peerPort;
    return 0;
}

// Returns -1 without a socket or on failure; otherwise the kernel's reported size.
int Channel::GetSocketSendBufferSize() {
    if (m_socket == nullptr) {
        return -1;
    }
    int size = 0;
    socklen_t length = sizeof(size);
    if (::getsockopt(m_socket->fd(), SOL_SOCKET, SO_SNDBUF, &size, &length) != 0) {
        VANE_LOG(ERROR, "channel_debug", "Failed to get socket option: %d", errno);
        return -1;
    }
    return size;
}

int Channel::SetSocketSendBufferSize(int bytes) {
    if (m_socket == nullptr) {
        return -1;
    }
    if (::setsockopt(m_socket->fd(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes)) != 0) {
        VANE_LOG(ERROR, "channel_debug", "Failed to set socket send buffer size: %d", errno);
        return -1;
    }
    return 0;
}

// Sets TCP_NODELAY, so small writes are sent without waiting to be coalesced. Returns -1 without a
// socket.
int Channel::SetSocketNoDelayedACK() {
    if (m_socket == nullptr) {
        return -1;
    }
    int on = 1;
    if (::setsockopt(m_socket->fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
        VANE_LOG(ERROR, "channel_debug", "Failed to set TCP_NODELAY: %d", errno);
        return -1;
    }
    return 0;
}

int Channel::GetSocket(int &fd) {
    // Gives -1 when there is no socket, yet always returns 0.
    fd = m_socket != nullptr ? m_socket->fd() : -1;
    return 0;
}
