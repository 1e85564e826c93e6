/*
 * Forwards every public call of VolumeInfoManager to the one VolumeInfoManagerImpl it owns, so all
 * discovery state lives in that object, created by the constructor and freed with the manager. The
 * order of calls (initialize, applyDiskFilter, then the getters) is kept by the impl's state.
 * compareVolume is a free helper for sorting volume lists.
 */
#include "platform/mac/volume-info/volume_info_manager.h"

#include "platform/mac/volume-info/volume_info_manager_impl.h"

// The version is only stored here; the impl reads it when it works out which volume is behind "/".
VolumeInfoManager::VolumeInfoManager(int macMajorVersion)
    : m_impl(std::make_unique<VolumeInfoManagerImpl>(macMajorVersion)) {}

VolumeInfoManager::~VolumeInfoManager() = default;

int VolumeInfoManager::initialize() {
    return m_impl->initialize();
}

int VolumeInfoManager::applyDiskFilter(DiskFilter const &filter) {
    return m_impl->applyDiskFilter(filter);
}

DiskLayout VolumeInfoManager::getDiskLayout() const {
    return m_impl->getDiskLayout();
}

std::vector<VolumeInfo> VolumeInfoManager::getSimpleVolumes() const {
    return m_impl->getSimpleVolumes();
}

std::vector<VolumeInfo> VolumeInfoManager::getMountedVolumes() const {
    return m_impl->getMountedVolumes();
}

std::vector<VolumeInfo> VolumeInfoManager::getExcludesVolumes() const {
    return m_impl->getExcludesVolumes();
}

std::string VolumeInfoManager::getVolumeAliasByName(std::string const &uuid) const {
    return m_impl->getVolumeAliasByName(uuid);
}

void VolumeInfoManager::dump() const {
    m_impl->dump();
}

bool compareVolume(VolumeInfo const &left, VolumeInfo const &right) {
    if (left.disk_number != right.disk_number) {
        return left.disk_number < right.disk_number;
    }
    return left.partition_number < right.partition_number;
}
