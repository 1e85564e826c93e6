#pragma once

#include "lib/channel/channel.h"
#include "lib/protocol/pobject.h"

#include <string>
#include <sys/types.h>

// The clients' end of the local command socket: connects, sends one request
// and receives one response. Each call returns 0 on success and -1 on failure;
// the details are logged by the codec and the channel.
class IPCSender {
public:
    IPCSender();
    virtual ~IPCSender();
    IPCSender(const IPCSender &) = delete;
    IPCSender &operator=(const IPCSender &) = delete;

    // The Unix-domain socket at the path (under the host root).
    int connect(const std::string &path);
    // TCP to 127.0.0.1 at the port.
    int connect(int port);
    // Adopts a connected descriptor.
    int assign(int fd);
    // Time-out in seconds of each read and write.
    int setTimeout(unsigned seconds);
    // A non-zero int behind the flag ends a blocked read or write.
    int setAbortFlag(int *flag);

    // Sends the request; when that worked and a reply is wanted, receives it.
    virtual int send(const PObject &request, bool wantReply, PObject &reply);
    virtual int send(const PObject &request);
    virtual int recv(PObject &response);

    int close();

    // Who listens at the other end of the connected socket, as the kernel
    // tells it (a path can be swapped between a check and the connect; the
    // connected socket cannot): 0, or -1 when not connected or unknown.
    int peerCredentials(uid_t &uid, pid_t &pid);
    // 0 when the peer is root or the user running this process, -1 otherwise:
    // requests may carry passwords, so nothing is sent to anyone else.
    int checkPeerIsTrusted();

private:
    Channel m_channel;
};
