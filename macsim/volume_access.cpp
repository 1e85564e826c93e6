/*
 * Opens a Mac folder read-only on the host first, then asks the simulated Mac through simRequest
 * for the same open. A nonzero result closes the descriptor and sets errno from the reply's errno
 * name.
 */
#include "macsim/volume_access.h"

#include "macsim/host_root.h"
#include "macsim/sim_link.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace macsim {

int openVolumeFolder(const std::string &macPath) {
    const int fd = ::open(hostPath(macPath).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    Json::Value request;
    request["op"] = "call";
    request["call"] = "open";
    request["path"] = macPath;
    Json::Value reply;
    std::string error;
    if (!simRequest(request, reply, error)) {
        // No simulated Mac: nothing to refuse beyond the host.
        return fd;
    }
    if (reply["result"].asInt() != 0) {
        ::close(fd);
        errno = errnoFromName(reply["errno"].asString());
        return -1;
    }
    return fd;
}

} // namespace macsim
