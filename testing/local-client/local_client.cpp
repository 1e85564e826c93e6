// vane-local-client: sends one request, written as JSON, to the daemon's local
// command socket and prints the reply as JSON on one line.
//
//   vane-local-client [--socket PATH] '{"action": "get_status"}'
//   vane-local-client [--socket PATH] - < request.json
//
// "-" reads the request from standard input, which keeps a password out of
// the process list.
// The socket defaults to the daemon's, under $HALCYRA_ROOT. Exit status: 0
// when a reply came, 1 when the daemon could not be reached or did not answer,
// 2 for bad arguments. Password-like values are masked in the printout.
//
// Requests may carry passwords, so nothing is sent unless the process
// listening at the other end of the connected socket is root (the daemon) or
// the user running the client (a daemon started in a sandbox), as the kernel
// tells it for the connection itself; what the path names can change between
// a check and the connect.

#include "lib/ipc/ipc_listener.h"
#include "lib/ipc/ipc_sender.h"
#include "lib/protocol/object_reader.h"
#include "lib/protocol/pobject.h"
#include "macsim/host_root.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

int usage(const char *program) {
    std::fprintf(stderr, "usage: %s [--socket PATH] REQUEST_JSON\n", program);
    return 2;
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

    if (requestText == "-") {
        requestText.clear();
        char buffer[4096];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
            requestText.append(buffer, n);
        }
    }
    PObject request;
    if (!ObjectReader::fromString(requestText, request)) {
        // Not echoed: it may hold a password.
        std::fprintf(stderr, "%s: the request is not valid JSON\n", argv[0]);
        return 2;
    }

    const std::string hostSocketPath = macsim::hostPath(socketPath);
    IPCSender sender;
    if (sender.connect(socketPath) != 0) {
        std::fprintf(stderr, "%s: cannot connect to the daemon at %s\n", argv[0],
                     hostSocketPath.c_str());
        return 1;
    }
    if (sender.checkPeerIsTrusted() != 0) {
        std::fprintf(stderr, "%s: %s is not served by root or the current user; nothing sent\n",
                     argv[0], hostSocketPath.c_str());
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
