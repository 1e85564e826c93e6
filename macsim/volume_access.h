#pragma once

#include <string>

namespace macsim {

// open(2) of a folder of the Mac read-only, as the snapshot calls want it.
// Besides the host's own checks, the simulated Mac may refuse the folder as
// macOS does for a process without access to the volume (errno EPERM, or
// what a test injects for the call "open"). Without a simulated Mac only the
// host's checks apply. A descriptor, or -1 with errno set.
int openVolumeFolder(const std::string &macPath);

} // namespace macsim
