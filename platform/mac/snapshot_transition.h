#pragma once

#include <string>

namespace Snapshot {

// The step a backup takes with the snapshot of each uploaded volume once its
// image is on the server: nothing to do on this platform, and it never fails.
// Stand-alone so that the backup side needs no snapshot controller for it.
class SnapshotTransition {
public:
    bool TransitionSnapshot(const std::string &) const { return true; }
};

} // namespace Snapshot
