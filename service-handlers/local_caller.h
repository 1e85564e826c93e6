#pragma once

#include <sys/types.h>

// Who sent a local request, as the kernel reported it for the connection.
struct LocalCaller {
    // False when the peer could not be identified; such a caller is treated
    // as an ordinary local user.
    bool known = false;
    uid_t uid = static_cast<uid_t>(-1);
    pid_t pid = -1;
};
