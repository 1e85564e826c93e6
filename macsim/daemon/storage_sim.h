#pragma once

// The simulated Mac's storage stack beyond its own disks: the virtual disks
// the hosted kernel extension publishes (listed once their partitions are
// probed through the block path), image files attached as raw disks, the
// APFS stand-in on them, and block I/O onto any of these.

#include "macsim/daemon/command_table.h"

#include <json/value.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace macsimd {

class SimMac;

// Watches the kernel's media from now on; `lock` is the one every tool and
// call holds while it uses the Mac. Drops what a previous run left of disks
// that lived only in that run.
void startStorage(SimMac &mac, std::mutex &lock);

// Whole 512-byte sectors of a disk (a virtual disk or an attached image),
// offsets in bytes from its start. The I/O waits for the kernel extension's
// daemon and lets go of the Mac lock meanwhile (MacUnlocked): the caller
// finds the Mac's parts it needs again afterwards.
bool readDisk(SimMac &mac, const std::string &disk, uint64_t offset, uint64_t length,
              std::string &out, std::string &error);
bool writeDisk(SimMac &mac, const std::string &disk, uint64_t offset, const std::string &data,
               std::string &error);

// Where a range of a disk lives on the storage stack: the medium and the
// offset there, for a caller that issues many requests to it from several
// threads without looking at the Mac again (StorageStack::read and write),
// with the Mac lock let go.
bool blockPlace(SimMac &mac, const std::string &disk, uint64_t offset, uint64_t length,
                std::string &medium, uint64_t &at, std::string &error);

// The Mac path of a path the caller may have given under the sandbox root.
std::string macPathOf(const std::string &path);

// Mounts or unmounts the image-file volume of a probed partition: mounting
// lays out its folder with the image file (sparse, of the size it had).
std::string mountPartition(SimMac &mac, Json::Value &partition, const std::string &mountPoint);
void unmountPartition(Json::Value &partition);

ToolResult kextload(SimMac &mac, const std::vector<std::string> &args, bool &changed);
ToolResult kextstat(SimMac &mac, const std::vector<std::string> &args, bool &changed);
// kextload, kextstat, hfsdump, hdiutil for raw images.
void registerStorageTools(CommandTable &table);

// The APFS stand-in: diskutil apfs createContainer / addVolume, asr, and the
// superblock that keeps a container on its disk.
ToolResult apfsCreateContainer(SimMac &mac, const std::vector<std::string> &args, bool &changed);
ToolResult apfsAddVolume(SimMac &mac, const std::vector<std::string> &args, bool &changed);
// The caller holds the claim of the container's store (StoreClaim).
bool writeSuperblock(SimMac &mac, const Json::Value &container, std::string &error);
// Reads the container an attached disk holds into the Mac; false when none.
bool loadContainer(SimMac &mac, const std::string &disk, std::string &error);
// After a change to a container of the stand-in (snapshots, volumes): its
// superblock, written under the claim of its store (which it may wait for).
void containerChanged(SimMac &mac, const Json::Value &container);
// A snapshot of a volume was taken: keep its data as it is now.
void snapshotTaken(const Json::Value &volume, const Json::Value &snapshot);
void registerAsr(CommandTable &table);

// The IOKit side of macsimd: a look-up of services, and a connection that
// lives as long as its socket (the caller's uid is its task).
Json::Value iokitMatch(const Json::Value &request);
void serveIokit(int fd, int stopFd, const Json::Value &first);

} // namespace macsimd
