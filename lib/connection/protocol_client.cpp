#include "lib/connection/protocol_client.h"

#include "lib/connection/connection_manager.h"

#include "core/lib/abort/abort_flag.h"
#include "core/lib/log/logger.h"
#include "lib/channel/channel.h"
#include "lib/channel/channel_status.h"
#include "lib/connection/connect_method.h"
#include "lib/protocol/pstream.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace {

const char kComponent[] = "proto_client_debug";
const unsigned kDefaultTimeout = 60;
const int kHandshakeTimeout = 90;

// One send lock per channel. A borrowed slot may be shared by several
// threads of one job (its own messages, keep-alives, a pipeline's stages, the
// image stream), each sending whole messages: a message is written under its
// channel's lock, so that no other message lands inside it. Channels live in
// their pools and are reused, so the table stays as small as the pools.
std::mutex &sendLockOf(const Channel *channel) {
    static std::mutex tableMutex;
    static std::unordered_map<const Channel *, std::unique_ptr<std::mutex>> table;
    std::lock_guard<std::mutex> lock(tableMutex);
    std::unique_ptr<std::mutex> &entry = table[channel];
    if (!entry) {
        entry = std::make_unique<std::mutex>();
    }
    return *entry;
}

} // namespace

ProtocolClient::ProtocolClient(PStream &stream, const Connection &connection)
    : m_stream(&stream), m_connection(connection) {}

bool ProtocolClient::aborted() const {
    // Other threads raise the flags while a transfer runs.
    return vanenvk::IsAbortFlagSet(m_sendAbortFlag) || vanenvk::IsAbortFlagSet(m_recvAbortFlag);
}

int ProtocolClient::ConvertStreamErrorToErrorCode(int streamResult) const {
    switch (streamResult) {
    case -2:
    case -3:
        return ChannelStatus::IO_ERROR;
    case -4:
        return ChannelStatus::LOCAL_DISK_FULL;
    case -7:
        return ChannelStatus::FILE_TOO_BIG;
    case -1:
    case -5:
    case -6:
        return ChannelStatus::SYSTEM_ERROR;
    default:
        return streamResult >= 0 ? ChannelStatus::SUCCESS : ChannelStatus::SYSTEM_ERROR;
    }
}

int ProtocolClient::failedTransfer(int streamResult, const char *direction) {
    if (aborted()) {
        return ChannelStatus::INTERRUPTED;
    }
    const int code = ConvertStreamErrorToErrorCode(streamResult);
    VANE_LOG(ERROR, kComponent, "Failed to %s message header. (code: %d)", direction, code);
    return code;
}

int ProtocolClient::Request(const PObject &request, PObject &response, int timeout) {
    Connection::ChannelStat stat = m_connection.pop();
    // Whatever happens below, the slot goes back: a lost slot would make every
    // later borrower, and the pool's destructor, wait for ever.
    Connection::ScopedStat guard(m_connection, stat);
    Channel *channel = stat.getChannel();
    channel->SetTimeout(timeout < 61 ? static_cast<unsigned>(timeout) : kDefaultTimeout);
    channel->SetFlag(m_sendAbortFlag);

    int result = 0;
    if (stat.isExpired()) {
        result = reopen(stat);
    }
    if (result == 0) {
        result = RequestInternal(channel, request, response, timeout);
    }
    if (result < 0) {
        HandleError(stat, result);
    }

    // A map answer without "alive" reads back "alive": null, as the server
    // layer expects; an answer that is no map stays whole.
    if (response.isMap() && !response.hasMember("alive")) {
        response["alive"] = PObject();
    }
    const PObject &answer = response;
    const uint32_t alive = result == 0 ? answer["alive"].asUInt32() : 0;
    if (alive != 0) {
        stat.setAliveInterval(alive);
        VANE_LOG(DEBUG, kComponent, "Persistent connection for %u seconds.", alive);
    } else {
        // Also after a failure, even one whose partial answer carried "alive":
        // a half-read stream must never serve the next request.
        stat.setExpired();
        VANE_LOG(DEBUG, kComponent, "Close connection.");
    }

    channel->SetTimeout(kDefaultTimeout);
    channel->SetFlag(nullptr);
    guard.release();
    m_connection.push(stat);
    return result;
}

int ProtocolClient::PrepareChannelStat(Connection::ChannelStat &stat) {
    if (!stat.isExpired()) {
        return 0;
    }
    return ReopenChannel(stat);
}

int ProtocolClient::SendRequest(Connection::ChannelStat &stat, const PObject &request, int timeout,
                                uint64_t writeLimit) {
    Channel *channel = stat.getChannel();
    std::lock_guard<std::mutex> sending(sendLockOf(channel));
    // The write direction's own settings: a receiver on the slot keeps its.
    channel->SetWriteFlag(m_sendAbortFlag);
    channel->SetWriteTimeout(static_cast<unsigned>(timeout));
    channel->SetWriteBandwidth(writeLimit);
    // The client's stream keeps state while a value moves, and another
    // thread may be receiving through it on this slot: a send has its own.
    PStream stream;
    stream.SetDefaultHashAlgorithm(m_stream->GetDefaultHashAlgorithm());
    const int sent = stream.Send(*channel, request);
    const int result = sent >= 0 ? 0 : failedTransfer(sent, "send");
    channel->SetWriteTimeout(kDefaultTimeout);
    channel->SetWriteFlag(nullptr);
    return result;
}

int ProtocolClient::RecvResponse(Connection::ChannelStat &stat, PObject &response, int timeout,
                                 unsigned *keepAlives) {
    Channel *channel = stat.getChannel();
    // The read direction's own settings: a sender on the slot (under its
    // send lock) keeps its.
    channel->SetReadFlag(m_recvAbortFlag);
    channel->SetReadTimeout(static_cast<unsigned>(timeout));
    const int result = RecvResponse(channel, response, keepAlives);
    VANE_LOG(DEBUG, kComponent, "channel %p recv Response '%s'", static_cast<void *>(channel),
             response.toString().c_str());
    channel->SetReadTimeout(kDefaultTimeout);
    channel->SetReadFlag(nullptr);
    return result;
}

int ProtocolClient::SendRequest(Channel *channel, const PObject &request) {
    const int result = m_stream->Send(*channel, request);
    if (result >= 0) {
        return 0;
    }
    return failedTransfer(result, "send");
}

int ProtocolClient::RecvResponse(Channel *channel, PObject &response, unsigned *keepAlives) {
    if (keepAlives != nullptr) {
        *keepAlives = 0;
    }
    for (;;) {
        const int result = m_stream->Recv(*channel, response);
        if (result < 0) {
            return failedTransfer(result, "receive");
        }
        const PObject &answer = response;
        if (!answer.isMap() || !answer.hasMember("type") || !answer["type"].isString() ||
            answer["type"].asString() != "keep_alive") {
            return 0;
        }
        VANE_LOG(DEBUG, kComponent, "Get channel keepalive message.");
        if (keepAlives != nullptr) {
            ++*keepAlives;
        }
        // Recv merges into a map it is given: start the next message from null.
        response.clear();
    }
}

int ProtocolClient::RequestInternal(Channel *channel, const PObject &request, PObject &response,
                                    int timeout) {
    VANE_LOG(DEBUG, kComponent, "Send Request '%s'", request.toString().c_str());
    channel->SetTimeout(static_cast<unsigned>(timeout));
    channel->SetFlag(m_sendAbortFlag);
    int result = SendRequest(channel, request);
    if (result < 0) {
        return result;
    }
    channel->SetFlag(m_recvAbortFlag);
    result = RecvResponse(channel, response);
    if (result < 0) {
        return result;
    }
    VANE_LOG(DEBUG, kComponent, "Receive response '%s'", response.toString().c_str());
    return 0;
}

int ProtocolClient::reopen(Connection::ChannelStat &stat) {
    int result = stat.reopenChannel();
    if (result < 0) {
        VANE_LOG(INFO, kComponent,
                 "Failed to establish a new channel (%d), trying to find a "
                 "new connection.",
                 result);
    } else if ((result = IsCurrentConnectionValid()) < 0) {
        VANE_LOG(INFO, kComponent,
                 "Current connection info is not valid '%d', marking channel "
                 "expired to trigger finding connection at next run.",
                 result);
    } else if ((result = Connect(stat.getChannel())) < 0) {
        VANE_LOG(INFO, kComponent, "Failed to connect via the new channel. (%d)", result);
    } else {
        stat.setConnected();
        m_connection.update(stat);
        return 0;
    }
    stat.setExpired();
    return result;
}

int ProtocolClient::ReopenChannel(Connection::ChannelStat &stat) {
    const int result = reopen(stat);
    if (result < 0) {
        Channel *channel = stat.getChannel();
        channel->SetTimeout(kDefaultTimeout);
        channel->SetFlag(nullptr);
        m_connection.push(stat);
    }
    return result;
}

int ProtocolClient::IsCurrentConnectionValid() {
    const ConnectionInfo &configured = m_connection.getConnectionInfo();
    const ConnectionInfo &current = m_connection.getCurrentConnectionInfo();
    if (!configured.qv_id.empty() && configured.qv_id != current.qv_id) {
        return ChannelStatus::DATABASE_ID_CHANGED;
    }
    if (configured.major != current.major || configured.minor != current.minor ||
        configured.mini != current.mini || configured.build_number != current.build_number) {
        return ChannelStatus::BUILD_NUMBER_CHANGED;
    }
    return 0;
}

std::string ProtocolClient::SslHostnameOf(const std::string &serverName) {
    if (!serverName.empty() && serverName[0] == '[') {
        const size_t close = serverName.find(']');
        if (close != std::string::npos) {
            return serverName.substr(1, close - 1);
        }
    }
    // Two colons or more: an IPv6 address without a port, not host:port.
    if (std::count(serverName.begin(), serverName.end(), ':') > 1) {
        return serverName;
    }
    return serverName.substr(0, serverName.rfind(':'));
}

int ProtocolClient::Connect(Channel *channel) {
    if (!m_connection.isEncrypted()) {
        return 0;
    }
    VANE_LOG(DEBUG, kComponent, "Request ssl channel.");
    PObject request;
    request["action"] = "encrypt_channel";
    ProtocolFactory().BuildProtocol(request);
    PObject answer;
    int result = RequestInternal(channel, request, answer, kHandshakeTimeout);
    if (result < 0) {
        return result;
    }
    const PObject &reply = answer;
    if (reply.hasMember("error")) {
        VANE_LOG(ERROR, kComponent, "Fail to request channel. (reason: %s)",
                 reply["error"].toString().c_str());
        // Whatever code the server sent: it must never read as a refused
        // certificate (which would show a certificate detail) or as
        // "Interrupted".
        return ChannelStatus::SERVER_ERROR;
    }

    const ConnectionInfo &info = m_connection.getCurrentConnectionInfo();
    const bool verify = !info.ssl_allow_untrust && !info.server_name.empty();
    const std::string hostname = verify ? SslHostnameOf(info.server_name) : std::string();
    channel->SetAllowUntrust(!verify);
    channel->SetSSLHostname(hostname);
    channel->SetSSLSignature(info.ssl_signature);
    channel->SetSSLCertificateDigest(verify ? std::string() : info.ssl_certificate_sha256);
    VANE_LOG(DEBUG, kComponent,
             "Convert to SSL channel. allow_untrust = %d, hostname: %s, "
             "signature: %s",
             verify ? 0 : 1, hostname.c_str(), info.ssl_signature.c_str());
    result = channel->ConvertToSSLChannel(false);
    if (result < 0) {
        VANE_LOG(ERROR, kComponent, "Convert to SSL channel failed. (code: %d)", result);
        return result;
    }
    channel->GetPeerSSLSignature(m_peerSignature);
    m_peerCertificateDigest = channel->GetPeerSSLCertificateDigest();
    // A pin of an older release holds the signature text alone: the first
    // certificate that matched it binds the pin (stored at once), and any
    // other certificate, even one carrying the pinned signature bytes, is
    // refused from then on.
    if (!verify && !info.ssl_signature.empty() && info.ssl_certificate_sha256.empty()) {
        const std::string bound = ConnectionManager::getInstance().bindPinnedCertificate(
            info.ssl_signature, m_peerCertificateDigest);
        if (bound.empty() || bound != m_peerCertificateDigest) {
            VANE_LOG(ERROR, kComponent,
                     "The server certificate is not the one pinned (SHA-256 differs)");
            m_peerSignature.clear();
            m_peerCertificateDigest.clear();
            return ChannelStatus::CERTIFICATE_CHANGED;
        }
        ConnectionInfo pinned = info;
        pinned.ssl_certificate_sha256 = bound;
        m_connection.setCurrentConnectionInfo(pinned);
        VANE_LOG(INFO, kComponent, "The pinned certificate now carries its SHA-256 as well.");
    }
    VANE_LOG(DEBUG, kComponent, "Channel is now encrypted using SSL.");
    return 0;
}

int ProtocolClient::HandleError(Connection::ChannelStat &stat, int code) {
    VANE_LOG(ERROR, kComponent, "Failed to send protocol. (code: %d)", code);
    m_lastErrorDetail.clear();
    Channel *channel = stat.getChannel();
    if (code == ChannelStatus::CERTIFICATE_HOSTNAME_MISMATCH ||
        code == ChannelStatus::CERTIFICATE_VERIFY_FAILED) {
        m_lastErrorDetail["error"]["hostname"] = channel->GetSSLHostname();
        m_lastErrorDetail["error"]["subject"] = channel->GetSubjectName();
    }
    return code;
}
