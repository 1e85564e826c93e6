/*
 * Discovers the Mac's APFS layout by running listing commands through CmdRunner and by reading the
 * mount table. initialize first finds the volume behind "/", reads used sizes from df and lists
 * the containers with their volume dictionaries. It then lists the volume groups and builds each
 * container's groups and loose volumes from those stored dictionaries. applyDiskFilter afterwards
 * writes exclude reasons per container, group and volume. Each discovered volume is also recorded
 * as a VolumeSlot, so the getters can return volumes in discovery order; failures are logged and
 * turn into -1.
 */
#include "platform/mac/volume-info/volume_info_manager_impl.h"

#include "core/lib/log/logger.h"
#include "lib/mac-utils/command_template.h"
#include "macsim/mount_table.h"
#include "platform/mac/command_utils.h"
#include "platform/mac/disk_identifier.h"
#include "platform/mac/volume-info/volume_info_manager.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

namespace {

const char kComponent[] = "default_component";
// Mounted loose volumes whose statvfs fragment size differs from this get the fragment-size
// reason.
const uint32_t kExpectedFragmentSize = 4096;
// Loose volumes whose display name equals one of these get the reserved-name reason, unless their
// role already excluded them.
const char *const kReservedNames[] = {"Halcyra_Reserved", "Ostrel_Backup_Reserved",
                                      "Ostrel_Backup_data_volume"};

// ASCII letters only; other bytes pass through unchanged, so a type such as "apfs" becomes "APFS".
std::string upperCase(std::string text) {
    for (char &c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

// For example, container "C" and volume "V" give "C_V.img"; every volume of a group gets the name
// built from the group's UUID.
std::string imageName(const std::string &containerUuid, const std::string &uuid) {
    return containerUuid + "_" + uuid + ".img";
}

// Formats roles for the log in ascending order: roles 1 and 1 give "{ 1, 1 }", and an empty set
// gives "{  }".
std::string rolesText(const std::multiset<int> &roles) {
    std::string text = "{ ";
    bool first = true;
    for (int role : roles) {
        if (!first) {
            text += ", ";
        }
        first = false;
        text += std::to_string(role);
    }
    return text + " }";
}

} // namespace

const std::multiset<int> VolumeInfoManagerImpl::m_single_system = {VOLUME_ROLE_SYSTEM};
const std::multiset<int> VolumeInfoManagerImpl::m_one_system_one_data = {VOLUME_ROLE_SYSTEM,
                                                                         VOLUME_ROLE_DATA};
const std::multiset<int> VolumeInfoManagerImpl::m_single_data = {VOLUME_ROLE_DATA};

VolumeInfoManagerImpl::VolumeInfoManagerImpl(int macMajorVersion)
    : m_mac_major_version(macMajorVersion) {}

// The order matters. The boot identifier must be known before groups are read, because
// insertVolumeGroups compares each volume with it. The df sizes must be read before fillVolumeInfo
// looks them up. A failed df is not an error: volumes then keep whatever actual used size
// VolumeInfo starts with.
int VolumeInfoManagerImpl::initialize() {
    if (getBootDiskIdentifier() != 0) {
        return -1;
    }
    getVolumeUsedSize();
    if (prepareAPFSContainers() != 0) {
        return -1;
    }
    return fillVolumesToAPFSContainers();
}

int VolumeInfoManagerImpl::getBootDiskIdentifier() {
    PropertyList info;
    m_boot_disk.clear();
    // A failed command is only logged here; the empty identifier it leaves is what makes this
    // return -1 below.
    if (m_runner.executeAndGetPropertyList("diskutil info -plist /", info, 1, 0, true) != 0) {
        VANE_LOG(ERROR, kComponent, "Fail to get root directory info.");
    } else {
        m_boot_disk = info["DeviceIdentifier"].asString();
    }
    // For example, "disk3s1s1" loses its last "s1" and becomes "disk3s1"; on macOS 10 the
    // identifier is kept as listed.
    if (m_mac_major_version != VolumeInfoManager::kMacOS10MajorVersion) {
        // Since macOS 11 "/" is mounted from a snapshot of the system volume
        // (disk3s1s1); the volume itself is what discovery lists.
        const size_t last = m_boot_disk.rfind('s');
        if (last != std::string::npos) {
            m_boot_disk.erase(last);
        }
    }
    if (m_boot_disk.empty()) {
        VANE_LOG(ERROR, kComponent, "Fail to get boot disk identifier.");
        return -1;
    }
    return 0;
}

void VolumeInfoManagerImpl::getVolumeUsedSize() {
    m_df_sizes.clear();
    const ExecuteResult result = m_runner.executeCmd("df", 1, 30, true, true);
    if (result.exitCode != 0) {
        return;
    }
    std::istringstream lines(result.output);
    std::string line;
    // The first line is df's column header and is dropped.
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string device;
        std::string blocks;
        std::string used;
        // Only the first three columns are read: device, size and used.
        words >> device >> blocks >> used;
        // Lines whose first column lacks "/dev/" are skipped, so only device-backed file systems
        // get a size.
        if (device.find("/dev/") == std::string::npos) {
            continue;
        }
        try {
            // The used column is taken as 512-byte blocks and shifted by 9 to get bytes: 2048
            // blocks give 1048576 bytes. A non-numeric value throws, is logged, and leaves that
            // device out of the map.
            m_df_sizes[device] = static_cast<uint64_t>(std::stoll(used)) << 9;
        } catch (const std::exception &error) {
            VANE_LOG(ERROR, kComponent, "error parsing cmd df: %s", error.what());
        }
    }
}

int VolumeInfoManagerImpl::prepareAPFSContainers() {
    PropertyList list;
    const std::string command = CommandTemplate::getInstance().getFilledCommand("list-apfs-disk");
    if (m_runner.executeAndGetPropertyList(command, list, 1, 0, true) != 0) {
        VANE_LOG(ERROR, kComponent, "Fail to list apfs containers.");
        VANE_LOG(ERROR, kComponent, "Fail to prepare apfs containers.");
        return -1;
    }
    const PropertyList containers = list["Containers"];
    // The first container that fails ends the whole listing; containers stored before it stay in
    // the layout.
    for (unsigned long i = 0; i < containers.getSize(); ++i) {
        APFSContainer container;
        if (insertContainer(containers[i], container) != 0) {
            VANE_LOG(ERROR, kComponent, "Fail to insert container.");
            VANE_LOG(ERROR, kComponent, "Fail to prepare apfs containers.");
            return -1;
        }
        // Containers are stored by disk number, so two entries with one disk number leave only the
        // last.
        m_layout.apfs_containers[container.disk_number] = container;
    }
    return 0;
}

int VolumeInfoManagerImpl::insertContainer(PropertyList const &entry, APFSContainer &container) {
    container.uuid = entry["APFSContainerUUID"].asString();
    const uint64_t ceiling = entry["CapacityCeiling"].asUInt64();
    container.total_size = ceiling;
    // Used size is ceiling minus free: a 500 GB ceiling with 120 GB free gives 380 GB used.
    container.used_size = ceiling - entry["CapacityFree"].asUInt64();
    container.identifier = entry["ContainerReference"].asString();
    // The reference goes on to diskutil: anything but a disk identifier
    // leaves the disk number unknown.
    int partition = -1;
    container.disk_number = -1;
    if (isDiskIdentifier(container.identifier)) {
        parseIdentifier(container.identifier, container.disk_number, partition);
    }
    if (container.disk_number == -1) {
        VANE_LOG(ERROR, kComponent, "Fail to get disk number from '%s'",
                 container.identifier.c_str());
        return -1;
    }
    // The physical stores of every container go into the one set shared across containers.
    container.loadPhysicalStores(entry["PhysicalStores"], m_physical_stores);
    // The volume dictionaries are only stored here; they are used later, when the group listing
    // names the volumes.
    if (insertVolumePlist(entry["Volumes"], container.uuid) != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to insert volume plist.");
        return -1;
    }
    PropertyList info;
    // The bus protocol from this disk info later decides in applyDiskFilter whether the container
    // counts as a disk image or a USB disk.
    if (m_runner.getDiskInfo(container.identifier, info) != 0) {
        VANE_LOG(ERROR, kComponent, "Fail to get disk info of %s", container.identifier.c_str());
        return -1;
    }
    container.bus_protocol = info["BusProtocol"].asString();
    container.block_size = info["DeviceBlockSize"].asInt32();
    container.media_name = info["MediaName"].asString();
    return 0;
}

int VolumeInfoManagerImpl::insertVolumePlist(PropertyList const &volumes,
                                             std::string const &containerUuid) {
    for (unsigned long i = 0; i < volumes.getSize(); ++i) {
        const PropertyList volume = volumes[i];
        const std::string device = volume["DeviceIdentifier"].asString();
        int disk = -1;
        int partition = -1;
        // If no partition number comes out of the identifier, the whole container listing fails.
        parseIdentifier(device, disk, partition);
        if (partition == -1) {
            VANE_LOG(ERROR, kComponent, "Fail to get partition number from '%s'", device.c_str());
            return -1;
        }
        // A repeated partition in one container overwrites the earlier dictionary. The inner map
        // keeps partitions in ascending order, which later orders the loose volumes.
        m_volume_plists[containerUuid][partition] = volume;
    }
    return 0;
}

int VolumeInfoManagerImpl::fillVolumesToAPFSContainers() {
    PropertyList list;
    const std::string command = CommandTemplate::getInstance().getFilledCommand("list-apfs-vg");
    if (m_runner.executeAndGetPropertyList(command, list, 1, 0, true) != 0) {
        VANE_LOG(ERROR, kComponent, "Fail to list apfs volume groups.");
        VANE_LOG(ERROR, kComponent, "Fill volumes to apfs containers failed.");
        return -1;
    }
    const PropertyList containers = list["Containers"];
    for (unsigned long i = 0; i < containers.getSize(); ++i) {
        const PropertyList entry = containers[i];
        const std::string uuid = entry["APFSContainerUUID"].asString();
        APFSContainer *container = nullptr;
        // Matched by UUID rather than disk number, because the group listing names containers by
        // UUID; a container missing from the first listing fails discovery.
        for (auto &known : m_layout.apfs_containers) {
            if (known.second.uuid == uuid) {
                container = &known.second;
                break;
            }
        }
        int result = 0;
        if (container == nullptr) {
            VANE_LOG(ERROR, kComponent, "Fail to find container with uuid %s", uuid.c_str());
            result = -1;
        } else {
            // Partitions used by groups, collected so that insertVolumes lists only the remaining
            // volumes.
            std::set<int> partitions;
            if (insertVolumeGroups(entry, *container, partitions) != 0) {
                VANE_LOG(ERROR, kComponent, "Fail to insert volume groups.");
                result = -1;
            } else if (insertVolumes(partitions, *container) != 0) {
                VANE_LOG(ERROR, kComponent, "Fail to insert volumes.");
                result = -1;
            }
        }
        if (result != 0) {
            VANE_LOG(ERROR, kComponent, "Fill volumes to apfs containers failed.");
            return -1;
        }
    }
    return 0;
}

int VolumeInfoManagerImpl::insertVolumeGroups(PropertyList const &entry, APFSContainer &container,
                                              std::set<int> &partitions) {
    const std::string containerUuid = entry["APFSContainerUUID"].asString();
    const PropertyList groups = entry["VolumeGroups"];
    // A container named twice by the listing gets the groups of its last
    // entry; the volumes of the first stay out of the volume list.
    m_volumes.erase(std::remove_if(m_volumes.begin(), m_volumes.end(),
                                   [&](const VolumeSlot &slot) {
                                       return slot.container == container.disk_number;
                                   }),
                    m_volumes.end());
    // The vectors are sized up front, so the references taken below and the indexes stored in
    // VolumeSlot stay fixed while the volumes are filled.
    container.apfs_volume_groups.assign(groups.getSize(), APFSVolumeGroup());
    container.apfs_volumes.clear();
    for (unsigned long g = 0; g < groups.getSize(); ++g) {
        const PropertyList source = groups[g];
        APFSVolumeGroup &group = container.apfs_volume_groups[g];
        group.uuid = source["APFSVolumeGroupUUID"].asString();
        group.image_name = imageName(container.uuid, group.uuid);
        const PropertyList volumes = source["Volumes"];
        group.apfs_volumes.assign(volumes.getSize(), VolumeInfo());
        for (unsigned long v = 0; v < volumes.getSize(); ++v) {
            const std::string device = volumes[v]["DeviceIdentifier"].asString();
            // Compared with the identifier left by getBootDiskIdentifier, such as "disk3s1" on
            // macOS 11 and later.
            if (device == m_boot_disk) {
                group.is_boot_volume_group = true;
            }
            int disk = -1;
            int partition = -1;
            parseIdentifier(device, disk, partition);
            if (partition == -1) {
                VANE_LOG(ERROR, kComponent, "Fail to get partition number from '%s'",
                         device.c_str());
                return -1;
            }
            // If the container listing had no dictionary for this partition, an empty dictionary
            // is passed on and fillVolumeInfo reads its fields from that.
            PropertyList dictionary;
            auto stored = m_volume_plists.find(containerUuid);
            if (stored != m_volume_plists.end()) {
                auto found = stored->second.find(partition);
                if (found != stored->second.end()) {
                    dictionary = found->second;
                }
            }
            VolumeInfo &volume = group.apfs_volumes[v];
            // The slot index v is the volume's position in the group, the same position filled
            // here.
            if (fillVolumeInfo(dictionary, volume,
                               VolumeSlot{container.disk_number, static_cast<int>(g), v}) != 0) {
                VANE_LOG(ERROR, kComponent, "Fail to fill volume info.");
                return -1;
            }
            // With repeated roles the last such volume wins the index; any other role leaves both
            // indexes as they were.
            if (volume.role == VOLUME_ROLE_SYSTEM) {
                group.system_volume_idx = static_cast<int>(v);
            } else if (volume.role == VOLUME_ROLE_DATA) {
                group.data_volume_idx = static_cast<int>(v);
            }
            // Every volume of a group carries the group's image name, so the whole group becomes
            // one image.
            volume.image_name = group.image_name;
            partitions.insert(partition);
        }
    }
    return 0;
}

int VolumeInfoManagerImpl::insertVolumes(std::set<int> const &partitions,
                                         APFSContainer &container) {
    const auto stored = m_volume_plists.find(container.uuid);
    if (stored == m_volume_plists.end()) {
        return 0;
    }
    // Counting first lets the vector be sized once, so each index given to a VolumeSlot matches
    // the volume's final position.
    size_t count = 0;
    for (const auto &entry : stored->second) {
        if (partitions.count(entry.first) == 0) {
            ++count;
        }
    }
    container.apfs_volumes.assign(count, VolumeInfo());
    size_t next = 0;
    for (const auto &entry : stored->second) {
        if (partitions.count(entry.first) != 0) {
            continue;
        }
        VolumeInfo &volume = container.apfs_volumes[next];
        if (fillVolumeInfo(entry.second, volume, VolumeSlot{container.disk_number, -1, next}) !=
            0) {
            VANE_LOG(ERROR, kComponent, "Fail to fill volume info.");
            return -1;
        }
        // Each loose volume gets its own image, named from its own UUID rather than a group's.
        volume.image_name = imageName(container.uuid, volume.volume_name);
        ++next;
    }
    return 0;
}

int VolumeInfoManagerImpl::fillVolumeInfo(PropertyList const &dictionary, VolumeInfo &volume,
                                          VolumeSlot slot) {
    volume.volume_name = dictionary["APFSVolumeUUID"].asString();
    volume.used_size = dictionary["CapacityInUse"].asUInt64();
    volume.quota = dictionary["CapacityQuota"].asUInt64();
    volume.reserve = dictionary["CapacityReserve"].asUInt64();
    volume.device_name = dictionary["DeviceIdentifier"].asString();
    volume.alias_name = dictionary["Name"].asString();
    // Reset so that a failed parse shows as -1 rather than as a value left from an earlier fill.
    volume.disk_number = -1;
    volume.partition_number = -1;
    parseIdentifier(volume.device_name, volume.disk_number, volume.partition_number);
    if (volume.partition_number == -1) {
        VANE_LOG(ERROR, kComponent, "Fail to get partition number from '%s'",
                 volume.device_name.c_str());
        return -1;
    }
    volume.role = fillVolumeRoles(dictionary);

    struct macsim::statfs *mounts = nullptr;
    // The mount table is read again for each volume. When it yields fewer than one entry the loop
    // is skipped, and the volume keeps an empty mount path.
    const int count = macsim::getmntinfo(&mounts, macsim::MNT_WAIT);
    if (count < 1) {
        VANE_LOG(WARNING, kComponent, "Fail to get mount info of '%s', which will be empty",
                 volume.device_name.c_str());
    }
    const std::string source = "/dev/" + volume.device_name;
    for (int i = 0; i < count; ++i) {
        // Matching is by exact device path, so a mount from "/dev/disk3s1s1" does not match the
        // volume "disk3s1".
        if (source == mounts[i].f_mntfromname) {
            volume.mount_path = mounts[i].f_mntonname;
            volume.file_system = upperCase(mounts[i].f_fstypename);
            break;
        }
    }
    const auto used = m_df_sizes.find(source);
    if (used != m_df_sizes.end()) {
        volume.actual_used_size = used->second;
    }
    // Unmounted volumes get "APFS" as their file system.
    if (volume.file_system.empty()) {
        volume.file_system = "APFS";
    }
    // The slot is recorded only after a full success, so a failing volume leaves no slot behind.
    m_volumes.push_back(slot);
    return 0;
}

int VolumeInfoManagerImpl::applyDiskFilter(DiskFilter const &filter) {
    for (auto &entry : m_layout.apfs_containers) {
        APFSContainer &container = entry.second;
        int reason = EXCLUDE_REASON_NONE;
        // A disk image is excluded whatever the filter says, while USB disks are excluded only
        // when the filter asks. Excluded containers skip role analysis entirely.
        if (container.bus_protocol == "Disk Image") {
            reason = EXCLUDE_REASON_DISK_IMAGE;
        } else if (filter.isExcludeExternal() && container.bus_protocol == "USB") {
            reason = EXCLUDE_REASON_EXTERNAL_USB;
        }
        if (reason != EXCLUDE_REASON_NONE) {
            skipAPFSVolumes(container.apfs_volumes, reason);
            skipAPFSVolumeGroups(container.apfs_volume_groups, reason);
            continue;
        }
        for (APFSVolumeGroup &group : container.apfs_volume_groups) {
            analyzeAPFSVolumeGroup(group);
        }
        analyzeAPFSVolumes(container.apfs_volumes);
    }
    return 0;
}

void VolumeInfoManagerImpl::analyzeAPFSVolumeGroup(APFSVolumeGroup &group) {
    std::multiset<int> roles;
    for (const VolumeInfo &volume : group.apfs_volumes) {
        roles.insert(volume.role);
    }
    // Kept as they are: one system volume, or one system volume plus one data volume.
    if (roles == m_single_system || roles == m_one_system_one_data) {
        return;
    }
    // A data volume without a system volume is excluded together with its group.
    if (roles == m_single_data) {
        group.exclude_reason = EXCLUDE_REASON_DATA_ONLY_GROUP;
        skipAPFSVolumes(group.apfs_volumes, EXCLUDE_REASON_DATA_ONLY_GROUP);
        return;
    }
    // Anything else is logged and excluded as unknown, including an empty group and one with two
    // system volumes.
    VANE_LOG(ERROR, kComponent, "Unknown APFS volume group configuration: %s",
             rolesText(roles).c_str());
    group.exclude_reason = EXCLUDE_REASON_UNKNOWN_GROUP;
    skipAPFSVolumes(group.apfs_volumes, EXCLUDE_REASON_UNKNOWN_GROUP);
}

void VolumeInfoManagerImpl::analyzeAPFSVolumes(std::vector<VolumeInfo> &volumes) {
    for (VolumeInfo &volume : volumes) {
        // Roles are compared as unsigned, so any negative role also counts as at or above the data
        // role and is excluded for its role.
        if (static_cast<unsigned>(volume.role) >= static_cast<unsigned>(VOLUME_ROLE_DATA)) {
            volume.exclude_reason = EXCLUDE_REASON_NON_SYSTEM_ROLE;
        } else {
            for (const char *name : kReservedNames) {
                if (volume.alias_name == name) {
                    volume.exclude_reason = EXCLUDE_REASON_RESERVED_NAME;
                }
            }
        }
        // Mounted volumes are checked as well. A fragment size other than 4096 overrides any
        // reason set above, while a failed statvfs is only logged and keeps the earlier reason.
        if (volume.mount_path.empty()) {
            continue;
        }
        struct ::statvfs info;
        if (macsim::statvfs(volume.mount_path.c_str(), &info) != 0) {
            VANE_LOG(WARNING, kComponent, "statvfs failed with errno: %d", errno);
        } else if (info.f_frsize != kExpectedFragmentSize) {
            volume.exclude_reason = EXCLUDE_REASON_FRAGMENT_SIZE;
        }
    }
}

void VolumeInfoManagerImpl::skipAPFSVolumes(std::vector<VolumeInfo> &volumes, int reason) {
    for (VolumeInfo &volume : volumes) {
        volume.exclude_reason = reason;
    }
}

void VolumeInfoManagerImpl::skipAPFSVolumeGroups(std::vector<APFSVolumeGroup> &groups, int reason) {
    for (APFSVolumeGroup &group : groups) {
        group.exclude_reason = reason;
        skipAPFSVolumes(group.apfs_volumes, reason);
    }
}

// The at() lookups throw rather than read past the layout when a slot no longer matches it.
const VolumeInfo &VolumeInfoManagerImpl::volumeAt(VolumeSlot const &slot) const {
    const APFSContainer &container = m_layout.apfs_containers.at(slot.container);
    if (slot.group < 0) {
        return container.apfs_volumes.at(slot.index);
    }
    return container.apfs_volume_groups.at(static_cast<size_t>(slot.group))
        .apfs_volumes.at(slot.index);
}

// Each volume is copied, so callers see the reasons as they were at the time of the call.
std::vector<VolumeInfo> VolumeInfoManagerImpl::getSimpleVolumes() const {
    std::vector<VolumeInfo> volumes;
    volumes.reserve(m_volumes.size());
    for (const VolumeSlot &slot : m_volumes) {
        volumes.push_back(volumeAt(slot));
    }
    return volumes;
}

std::vector<VolumeInfo> VolumeInfoManagerImpl::getMountedVolumes() const {
    std::vector<VolumeInfo> mounted;
    for (const auto &entry : m_layout.apfs_containers) {
        const APFSContainer &container = entry.second;
        for (const APFSVolumeGroup &group : container.apfs_volume_groups) {
            const VolumeInfo *taken = nullptr;
            // Gives the group's volume at that index only when the index is in range and the
            // volume is mounted; negative or out-of-range indexes give nullptr.
            const auto mountedAt = [&group](int index) -> const VolumeInfo * {
                if (index < 0 || static_cast<size_t>(index) >= group.apfs_volumes.size()) {
                    return nullptr;
                }
                const VolumeInfo &volume = group.apfs_volumes[static_cast<size_t>(index)];
                return volume.mount_path.empty() ? nullptr : &volume;
            };
            // The data volume is tried first, then the system volume, and a group with neither
            // mounted is left out. Groups are listed here whatever their exclude reason; only
            // loose volumes are filtered.
            taken = mountedAt(group.data_volume_idx);
            if (taken == nullptr) {
                taken = mountedAt(group.system_volume_idx);
            }
            if (taken == nullptr) {
                continue;
            }
            // The copy keeps the chosen volume's own fields but reports the whole group's used
            // size.
            VolumeInfo copy = *taken;
            copy.used_size = group.getUsedSize();
            mounted.push_back(copy);
        }
        for (const VolumeInfo &volume : container.apfs_volumes) {
            if (!volume.mount_path.empty() && volume.exclude_reason == EXCLUDE_REASON_NONE) {
                mounted.push_back(volume);
            }
        }
    }
    return mounted;
}

std::vector<VolumeInfo> VolumeInfoManagerImpl::getExcludesVolumes() const {
    std::vector<VolumeInfo> excluded;
    // Built on getSimpleVolumes, so the result comes in discovery order.
    for (const VolumeInfo &volume : getSimpleVolumes()) {
        if (volume.exclude_reason != EXCLUDE_REASON_NONE &&
            volume.exclude_reason != EXCLUDE_REASON_NON_SYSTEM_ROLE &&
            volume.exclude_reason != EXCLUDE_REASON_RESERVED_NAME) {
            excluded.push_back(volume);
        }
    }
    return excluded;
}

std::string VolumeInfoManagerImpl::getVolumeAliasByName(std::string const &uuid) const {
    // In each container, groups are searched before loose volumes, and the first UUID match wins.
    for (const auto &entry : m_layout.apfs_containers) {
        for (const APFSVolumeGroup &group : entry.second.apfs_volume_groups) {
            for (const VolumeInfo &volume : group.apfs_volumes) {
                if (volume.volume_name == uuid) {
                    return volume.alias_name;
                }
            }
        }
        for (const VolumeInfo &volume : entry.second.apfs_volumes) {
            if (volume.volume_name == uuid) {
                return volume.alias_name;
            }
        }
    }
    return uuid;
}

void VolumeInfoManagerImpl::dump() const {
    VANE_LOG(INFO, kComponent, "====================== apfs volume ======================");
    for (const VolumeInfo &volume : getSimpleVolumes()) {
        VANE_LOG(INFO, kComponent, "\n%s\n", volume.toJson().toStyledString().c_str());
    }
}
