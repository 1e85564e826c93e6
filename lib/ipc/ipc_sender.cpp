#include "lib/ipc/ipc_sender.h"

#include "lib/ipc/ipc_listener.h"
#include "lib/protocol/pstream.h"
#include "macsim/host_root.h"

#include <unistd.h>

namespace {

// The channel takes a buffer size and does not use it.
constexpr unsigned long kChannelBufferSize = 81920;

} // namespace

IPCSender::IPCSender() : m_channel(kChannelBufferSize) {}

IPCSender::~IPCSender() {
    m_channel.Close(true);
}

int IPCSender::connect(const std::string &path) {
    const std::string hostPath = macsim::hostPath(path);
    return m_channel.Open(hostPath.c_str()) == 0 ? 0 : -1;
}

int IPCSender::connect(int port) {
    return m_channel.Open("127.0.0.1", port) == 0 ? 0 : -1;
}

int IPCSender::assign(int fd) {
    return m_channel.Open(fd, true) == 0 ? 0 : -1;
}

int IPCSender::setTimeout(unsigned seconds) {
    return m_channel.SetTimeout(seconds) == 0 ? 0 : -1;
}

int IPCSender::setAbortFlag(int *flag) {
    return m_channel.SetFlag(flag) == 0 ? 0 : -1;
}

// The reply is read only after the send returned 0; after a failed send the reply object is left
// untouched.
int IPCSender::send(const PObject &request, bool wantReply, PObject &reply) {
    int ret = send(request);
    if (ret == 0 && wantReply)
        return recv(reply);
    return ret;
}

int IPCSender::send(const PObject &request) {
    PStream stream;
    return stream.Send(m_channel, request) == 0 ? 0 : -1;
}

int IPCSender::recv(PObject &response) {
    PStream stream;
    return stream.Recv(m_channel, response) == 0 ? 0 : -1;
}

int IPCSender::close() {
    m_channel.Close(true);
    return 0;
}

int IPCSender::peerCredentials(uid_t &uid, pid_t &pid) {
    int fd = -1;
    // A zero status with a negative socket still counts as not connected.
    if (m_channel.GetSocket(fd) != 0 || fd < 0)
        return -1;
    return IPCListener::GetPeerCredentials(fd, uid, pid);
}

int IPCSender::checkPeerIsTrusted() {
    uid_t uid = static_cast<uid_t>(-1);
    pid_t pid = -1;
    if (peerCredentials(uid, pid) != 0)
        return -1;
    return uid == 0 || uid == ::getuid() ? 0 : -1;
}
