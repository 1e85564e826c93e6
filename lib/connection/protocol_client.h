#pragma once

#include "lib/connection/connection.h"
#include "lib/protocol/pobject.h"

#include <cstdint>
#include <string>

class Channel;
class PStream;

// Request/response exchanges with the backup server over the pooled channels
// of one Connection. A channel that has expired is reconnected first; on the
// encrypted link that means the in-band "encrypt_channel" request and the TLS
// upgrade of the same socket. Interim keep-alive maps never reach the caller,
// and the channel goes back to the pool with the keep-open time the server
// granted in "alive". Results are 0 or negative protocol status codes.
//
// A client is made per use. On a borrowed slot one thread may receive while
// others send: sends take the channel's send lock, and each direction sets
// only its own time-out and abort flag on the channel.
class ProtocolClient {
public:
    // The stream is not owned; the connection is copied (sharing its pool).
    ProtocolClient(PStream &stream, const Connection &connection);

    // While the pointed-to int is non-zero, transfers stop and fail with -1.
    void SetAbortFlag(int *flag) {
        m_sendAbortFlag = flag;
        m_recvAbortFlag = flag;
    }
    void SetSendAbortFlag(int *flag) { m_sendAbortFlag = flag; }
    void SetRecvAbortFlag(int *flag) { m_recvAbortFlag = flag; }

    // One request and its answer on a pooled channel. The request is sent as
    // given (the caller adds the envelope). An answer holding "error" is not a
    // failure here: the caller reads it.
    int Request(const PObject &request, PObject &response, int timeout);

    // Stat-level operations for callers that hold one borrowed channel for a
    // whole job and give it back with Connection::push themselves.
    int PrepareChannelStat(Connection::ChannelStat &stat);
    // writeLimit: bytes per second, 0 for none; it stays on the channel until
    // the next SendRequest on it.
    int SendRequest(Connection::ChannelStat &stat, const PObject &request, int timeout,
                    uint64_t writeLimit);
    // keepAlives, when given, counts the keep-alive maps skipped on the way:
    // the server's sign of life while it has nothing else to say.
    int RecvResponse(Connection::ChannelStat &stat, PObject &response, int timeout,
                     unsigned *keepAlives = nullptr);

    int SendRequest(Channel *channel, const PObject &request);
    // Receives until an answer that is not a keep-alive.
    int RecvResponse(Channel *channel, PObject &response, unsigned *keepAlives = nullptr);
    int RequestInternal(Channel *channel, const PObject &request, PObject &response, int timeout);
    // Reconnects the stat; on failure the slot goes back to the pool, expired.
    int ReopenChannel(Connection::ChannelStat &stat);
    // Completes a freshly opened channel (the TLS upgrade on the encrypted link).
    int Connect(Channel *channel);
    // Logs the failure and keeps what a certificate refusal needs for the user.
    int HandleError(Connection::ChannelStat &stat, int code);
    int IsCurrentConnectionValid();
    int ConvertStreamErrorToErrorCode(int streamResult) const;

    // The server certificate's signature seen at the last TLS upgrade.
    void GetSSLSignature(std::string &signature) const { signature = m_peerSignature; }
    // The SHA-256 of the server certificate seen at the last TLS upgrade.
    std::string GetSSLCertificateDigest() const { return m_peerCertificateDigest; }
    // Null, or after a refused certificate {"error": {"hostname", "subject"}}.
    PObject GetLastErrorDetail() const { return m_lastErrorDetail; }

    // The name the server's certificate must carry for the address the user
    // entered: without a ":port" suffix, and an IPv6 literal (bare or in
    // brackets) as the address itself.
    static std::string SslHostnameOf(const std::string &serverName);

private:
    bool aborted() const;
    // Steps of ReopenChannel up to, not including, giving the slot back.
    int reopen(Connection::ChannelStat &stat);
    // direction is "send" or "receive".
    int failedTransfer(int streamResult, const char *direction);

    PStream *m_stream;
    Connection m_connection;
    std::string m_peerSignature;
    std::string m_peerCertificateDigest;
    int *m_sendAbortFlag = nullptr;
    int *m_recvAbortFlag = nullptr;
    PObject m_lastErrorDetail;
};
