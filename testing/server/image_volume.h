#pragma once
// Where a committed image of the server double holds one volume of the
// simulated Mac's container: the container superblock at the image file's
// start places each volume's region. Header only: the double's library does
// not link the simulated Mac.
#include "macsim/sim_disk_layout.h"
#include "testing/server/image_store.h"

#include <json/value.h>

#include <cstdint>
#include <string>

namespace vanetest {

struct ImageVolume {
    bool superblock = false; // the image starts with a container superblock
    bool found = false;      // ... that lists a volume of the role
    uint64_t offset = 0;     // the region's first byte in the image file
    uint64_t length = 0;     // the region's length
    uint64_t used = 0;       // the volume's used bytes
};

// The first volume of `role` ("Data", "System") in `image`.
inline ImageVolume imageVolume(ImageStore &store, const std::string &image,
                               const std::string &role) {
    ImageVolume found;
    const uint64_t start = macsim::layout::kImageFileOffset;
    Json::Value container;
    found.superblock = macsim::layout::decodeSuperblock(
        store.read(image, start, macsim::layout::kBlockSize), container);
    if (!found.superblock) {
        return found;
    }
    for (const Json::Value &volume : container["volumes"]) {
        if (volume["roles"][0].asString() == role) {
            found.found = true;
            found.offset = start + volume["region"][0].asUInt64();
            found.length = volume["region"][1].asUInt64();
            found.used = volume["used"].asUInt64();
            break;
        }
    }
    return found;
}

} // namespace vanetest
