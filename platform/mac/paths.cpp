/*
 * Returns the daemon's fixed macOS folders, each built fresh by macsim::hostPath from a constant
 * path on every call, so nothing is stored between calls.
 */
#include "platform/mac/paths.h"

#include "macsim/host_root.h"

Paths *Paths::getInstance() {
    static Paths instance;
    return &instance;
}

std::string Paths::getTmpPath() const {
    return macsim::hostPath("/tmp/");
}

std::string Paths::getWorkingSpacePath() const {
    return macsim::hostPath("/Library/Norvane/Halcyra/data");
}

std::string Paths::getAppFolderPath() const {
    return macsim::hostPath("/Applications/Norvane Halcyra Agent.app/Contents/Resources");
}

std::string Paths::getDaemonFolderPath() const {
    return macsim::hostPath("/Applications/Norvane Halcyra Agent.app/Contents/"
                            "Norvane Halcyra Daemon.app/Contents/Resources");
}
