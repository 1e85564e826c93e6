// What a demonstration does to a volume of the simulated Mac of the sandbox
// named by HALCYRA_ROOT:
//   vane-mac-volume rewrite VOLUME PERCENT [SEED]
//     rewrites every (100 / PERCENT)th of the volume's used blocks, as its
//     users would, and prints how many it rewrote;
//   vane-mac-volume snapshot VOLUME
//     prints the file in macsimd's state folder that holds what the volume's
//     newest snapshot holds.
// VOLUME is a device identifier (disk1s1) or a volume UUID.
#include "macsim/sim_control.h"
#include "macsim/sim_link.h"

#include <json/json.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The block size in bytes, used to turn the volume's used byte count into a block count.
const uint64_t kBlock = 4096;

// Looks through every container's volumes and matches the name against either the id or the uuid.
// It returns a pointer into state, valid as long as state lives, or null when no volume matches.
const Json::Value *findVolume(const Json::Value &state, const std::string &name) {
    for (const Json::Value &container : state["containers"]) {
        for (const Json::Value &volume : container["volumes"]) {
            if (volume["id"].asString() == name || volume["uuid"].asString() == name) {
                return &volume;
            }
        }
    }
    return nullptr;
}

int rewrite(const Json::Value &volume, unsigned percent, uint64_t seed) {
    // Rounds up: 10000 used bytes give (10000 + 4095) / 4096 = 3 blocks.
    const uint64_t blocks = (volume["used"].asUInt64() + kBlock - 1) / kBlock;
    // Rounds 100 / percent to the nearest whole number: 30 gives 115 / 30 = 3, 100 gives 1 (every
    // block), and 1 gives 100. main keeps percent between 1 and 100.
    const uint64_t every = (100 + percent / 2) / percent;
    Json::Value request;
    request["op"] = "call";
    request["call"] = "sim_volume_write";
    request["volume"] = volume["id"].asString();
    request["seed"] = Json::UInt64(seed);
    request["blocks"] = Json::arrayValue;
    // Takes blocks 0, every, 2 × every and so on; 10 blocks with every = 3 give 0, 3, 6 and 9,
    // which is four blocks.
    for (uint64_t block = 0; block < blocks; block += every) {
        request["blocks"].append(Json::UInt64(block));
    }
    Json::Value reply;
    std::string error;
    // A false return means the request never got an answer, and error says why. A failed write is
    // caught separately below.
    if (!macsim::simRequest(request, reply, error)) {
        std::fprintf(stderr, "vane-mac-volume: %s\n", error.c_str());
        return 1;
    }
    // A non-zero result and an "error" member each count as a failed write on their own.
    if (reply["result"].asInt() != 0 || reply.isMember("error")) {
        std::fprintf(stderr, "vane-mac-volume: the write failed: %s\n",
                     reply.toStyledString().c_str());
        return 1;
    }
    // The count printed is the number of block indices sent, not a figure from the reply.
    std::printf("rewrote %u of the %llu used blocks of %s (every %lluth)\n",
                request["blocks"].size(), static_cast<unsigned long long>(blocks),
                volume["id"].asString().c_str(), static_cast<unsigned long long>(every));
    return 0;
}

// Picks the snapshot with the largest xid. On equal xids the first one met is kept, because the
// test is a strict greater-than.
int newestSnapshot(const Json::Value &volume) {
    const Json::Value *newest = nullptr;
    for (const Json::Value &snapshot : volume["snapshots"]) {
        if (newest == nullptr || snapshot["xid"].asUInt64() > (*newest)["xid"].asUInt64()) {
            newest = &snapshot;
        }
    }
    if (newest == nullptr) {
        std::fprintf(stderr, "vane-mac-volume: %s has no snapshot\n",
                     volume["id"].asString().c_str());
        return 1;
    }
    // The printed path is built from the sim folder, the volume's uuid and the newest snapshot's
    // uuid; the file itself is not opened.
    std::printf("%s/state/data/%s/%s\n", macsim::simFolder().c_str(),
                volume["uuid"].asString().c_str(), (*newest)["uuid"].asString().c_str());
    return 0;
}

int usage() {
    std::fprintf(stderr, "usage: vane-mac-volume rewrite VOLUME PERCENT [SEED]\n"
                         "       vane-mac-volume snapshot VOLUME\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    // Fewer than three arguments stop here, before the state is read, so the usage text shows even
    // outside a sandbox.
    if (argc < 3) {
        return usage();
    }
    const std::string command = argv[1];
    Json::Value state;
    std::string error;
    // The state is read and the volume looked up before the command is checked. An unknown command
    // naming a missing volume therefore reports the volume, not the usage.
    if (!macsim::readState(state, error)) {
        std::fprintf(stderr, "vane-mac-volume: %s\n", error.c_str());
        return 1;
    }
    const Json::Value *volume = findVolume(state, argv[2]);
    if (volume == nullptr) {
        std::fprintf(stderr, "vane-mac-volume: no volume %s\n", argv[2]);
        return 1;
    }
    if (command == "rewrite" && (argc == 4 || argc == 5)) {
        const int percent = std::atoi(argv[3]);
        // atoi gives 0 for text that is not a number, so such a percent also ends in the usage
        // text.
        if (percent < 1 || percent > 100) {
            return usage();
        }
        // With no seed given, 7 is used, so repeated runs rewrite with the same seed.
        const uint64_t seed = argc == 5 ? std::strtoull(argv[4], nullptr, 10) : 7;
        return rewrite(*volume, static_cast<unsigned>(percent), seed);
    }
    if (command == "snapshot" && argc == 3) {
        return newestSnapshot(*volume);
    }
    return usage();
}
