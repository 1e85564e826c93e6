/*
 * Holds the state of one discovery run. initialize fills the layout, the per-volume dictionaries
 * and the df sizes from command listings. applyDiskFilter then writes exclude reasons into that
 * layout, and the getters read it without changing it.
 */
#pragma once

#include "lib/mac-utils/property_list.h"
#include "platform/mac/cmd_runner.h"
#include "platform/mac/volume-info/disk_filter.h"
#include "shared-struct/disk_layout.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

// The work behind VolumeInfoManager.
class VolumeInfoManagerImpl {
public:
    explicit VolumeInfoManagerImpl(int macMajorVersion);

    int initialize();
    int applyDiskFilter(DiskFilter const &filter);

    DiskLayout getDiskLayout() const { return m_layout; }
    std::vector<VolumeInfo> getSimpleVolumes() const;
    std::vector<VolumeInfo> getMountedVolumes() const;
    std::vector<VolumeInfo> getExcludesVolumes() const;
    std::string getVolumeAliasByName(std::string const &uuid) const;
    void dump() const;

private:
    // Where a discovered volume lives in the layout: its container, its group
    // (-1 outside groups) and its index. Held instead of pointers so that no
    // later change of a list can leave the volume list dangling.
    struct VolumeSlot {
        // Key into the layout's container map, which is keyed by disk number.
        int container;
        int group;
        size_t index;
    };

    int getBootDiskIdentifier();
    void getVolumeUsedSize();
    int prepareAPFSContainers();
    int insertContainer(PropertyList const &entry, APFSContainer &container);
    int insertVolumePlist(PropertyList const &volumes, std::string const &containerUuid);
    int fillVolumesToAPFSContainers();
    int insertVolumeGroups(PropertyList const &entry, APFSContainer &container,
                           std::set<int> &partitions);
    int insertVolumes(std::set<int> const &partitions, APFSContainer &container);
    int fillVolumeInfo(PropertyList const &dictionary, VolumeInfo &volume, VolumeSlot slot);
    void analyzeAPFSVolumeGroup(APFSVolumeGroup &group);
    void analyzeAPFSVolumes(std::vector<VolumeInfo> &volumes);
    static void skipAPFSVolumes(std::vector<VolumeInfo> &volumes, int reason);
    static void skipAPFSVolumeGroups(std::vector<APFSVolumeGroup> &groups, int reason);
    const VolumeInfo &volumeAt(VolumeSlot const &slot) const;

    // The role sets a volume group may have. Being multisets, they count repeats, so two system
    // volumes match none of them.
    static const std::multiset<int> m_single_system;
    static const std::multiset<int> m_one_system_one_data;
    static const std::multiset<int> m_single_data;

    int m_mac_major_version;
    // Discovered volumes in the order fillVolumeInfo succeeded, which fixes the order of
    // getSimpleVolumes.
    std::vector<VolumeSlot> m_volumes;
    CmdRunner m_runner;
    DiskLayout m_layout;
    // Device identifier of the volume behind "/", used to mark the boot volume group.
    std::string m_boot_disk;
    // Volume dictionaries from the container listing, by container UUID and then partition number,
    // kept until the group listing is matched against them.
    std::map<std::string, std::map<int, PropertyList>> m_volume_plists;
    // Used bytes per "/dev/..." device, from df.
    std::map<std::string, uint64_t> m_df_sizes;
    std::unordered_set<std::string> m_physical_stores;
};
