// vane-local-client: sends one request, written as JSON, to the daemon's local
// command socket and prints the reply as JSON on one line.
//
//   vane-local-client [--socket PATH] '{"action": "get_status"}'
//
// The socket defaults to the daemon's, under $HALCYRA_ROOT. Exit status: 0
// when a reply came, 1 when the daemon could not be reached or did not answer,
// 2 for bad arguments. Password-like values are masked in the printout.
//
// Requests may carry passwords, so nothing is sent unless the socket file
// belongs to root (the daemon) or to the user running the client (a daemon
// started in a sandbox): in the world-writable, sticky socket folder no other
// user can put a socket of their own in place of such a file.

#include "lib/ipc/ipc_listener.h"
#include "lib/ipc/ipc_sender.h"
#include "lib/protocol/object_reader.h"
#include "lib/protocol/pobject.h"
#include "macsim/host_root.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int usage(const char *program) {
    std::fprintf(stderr, "usage: %s [--socket PATH] REQUEST_JSON\n", program);
    return 2;
}

// 0 when the file at the path is a socket of root or of the current user,
// -1 when nothing is there, -2 when something else is.
int checkSocketOwner(const std::string &hostSocketPath) {
    struct stat info {};
    if (::lstat(hostSocketPath.c_str(), &info) != 0) {
        return -1;
    }
    const bool trusted = info.st_uid == 0 || info.st_uid == ::getuid();
    return S_ISSOCK(info.st_mode) && trusted ? 0 : -2;
}

} // namespace

int main(int argc, char **argv) {
    std::string socketPath = kIPCSocketPath;
    std::string requestText;
    bool haveRequest = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--socket") == 0 && i + 1 < argc) {
            socketPath = argv[++i];
        } else if (!haveRequest) {
            requestText = argv[i];
            haveRequest = true;
        } else {
            return usage(argv[0]);
        }
    }
    if (!haveRequest) {
        return usage(argv[0]);
    }

    PObject request;
    if (!ObjectReader::fromString(requestText, request)) {
        // Not echoed: it may hold a password.
        std::fprintf(stderr, "%s: the request is not valid JSON\n", argv[0]);
        return 2;
    }

    const std::string hostSocketPath = macsim::hostPath(socketPath);
    const int owner = checkSocketOwner(hostSocketPath);
    if (owner == -2) {
        std::fprintf(stderr,
                     "%s: %s is not a socket of root or of the current user; nothing sent\n",
                     argv[0], hostSocketPath.c_str());
        return 1;
    }
    IPCSender sender;
    if (owner != 0 || sender.connect(socketPath) != 0) {
        std::fprintf(stderr, "%s: cannot connect to the daemon at %s\n", argv[0],
                     hostSocketPath.c_str());
        return 1;
    }
    PObject reply;
    if (sender.send(request, true, reply) != 0) {
        std::fprintf(stderr, "%s: no reply from the daemon\n", argv[0]);
        return 1;
    }
    std::printf("%s\n", reply.toJsonString().c_str());
    return 0;
}
