#pragma once

#include <json/value.h>

#include <string>
#include <vector>

namespace macsimd {

// The simulated Mac: its description (disks with partitions, APFS containers
// with volume groups, volumes and their snapshots, users, boot volume, host
// facts) as one JSON document, kept in the state folder. The layout of the
// document is the one of the fixture files (macsim/fixtures/README.md).
// Not thread-safe: every use holds the Mac lock (mac_lock.h).
class SimMac {
public:
    // Reads the state file; when it does not exist yet, starts from the
    // fixture and saves it. False with `error` set when neither can be read.
    bool open(const std::string &statePath, const std::string &fixturePath, std::string &error);
    // Writes the state atomically (temporary file, fsync, rename).
    bool save(std::string &error) const;

    const Json::Value &description() const { return m_mac; }
    Json::Value &description() { return m_mac; }

    // Things a device argument of the tools can name.
    enum class Kind { None, Disk, Partition, Container, Volume };
    struct Target {
        Kind kind = Kind::None;
        Json::Value *disk = nullptr;      // Disk, Partition: the physical disk
        Json::Value *partition = nullptr; // Partition
        Json::Value *container = nullptr; // Container, Volume
        Json::Value *volume = nullptr;    // Volume
        bool viaSnapshot = false;         // named through its mounted snapshot device
    };
    // Accepts "disk3s1", "/dev/disk3s1", a disk, partition, container or
    // volume UUID, a mount point, and the device of a mounted snapshot.
    Target resolve(const std::string &name);
    // The mounted volume that holds a Mac path (the longest mount point).
    Target volumeForPath(const std::string &macPath);

    std::vector<Json::Value *> containers();
    std::vector<Json::Value *> wholeDisks();
    // The container whose first physical store lies on this partition.
    Json::Value *containerOnPartition(const std::string &partitionId);
    // The physical disk under a container (of its first physical store).
    Json::Value *diskOfContainer(const Json::Value &container);
    // The volume group of the container that lists the volume; null if none.
    const Json::Value *groupOfVolume(const Json::Value &container,
                                     const std::string &volumeId) const;

    // Every mounted file system, root first: {"device", "mountPoint",
    // "fsType", "readOnly", "blockSize", "blocks", "freeBlocks", "files",
    // "freeFiles", "options", "volume"}.
    Json::Value mounts();
    // What the mount table shows as the volume's device.
    static std::string mountDevice(const Json::Value &volume);

    // Mounts a volume at the given point, or at /Volumes/<name> when empty;
    // creates the folder below the root. Unmounting removes an empty folder
    // under /Volumes.
    std::string mount(Json::Value &volume, const std::string &mountPoint);
    void unmount(Json::Value &volume);
    bool isBootVolume(const Json::Value &volume) const;
    // Creates the folders of every mounted volume below the root.
    void createMountFolders();
    // Lays out the privacy database below the root when the Mac's host facts
    // say the daemon was given full disk access: the daemon learns its
    // access by whether it can read that file. Without the fact there is no
    // database, and the access is unknown.
    void createPrivacyDatabase();

    // A fresh upper-case UUID text.
    static std::string newUuid();

private:
    Json::Value m_mac;
    std::string m_statePath;
};

} // namespace macsimd
