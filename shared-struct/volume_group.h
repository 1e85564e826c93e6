#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

// LVM-shaped volume groups. The device description carries them for other
// platforms; on the Mac the list is always empty.
struct PvInfo {
    std::string name;
    std::string uuid;
    uint64_t size = 0;
};

struct LvInfo {
    std::string name;
    std::string uuid;
    std::string file_system;
    uint64_t size = 0;
};

struct VolumeGroup {
    int extent_size = 0;
    int mda_size = 0;
    uint64_t total_size = 0;
    std::string name;
    std::string uuid;
    std::vector<PvInfo> physical_volumes;
    std::vector<LvInfo> logical_volumes;

    // Both lists are written even when empty.
    Json::Value toJson() const;
    // Reads the scalars and appends to the lists (apply to a fresh record).
    void fromJson(Json::Value &value);
};

class VolumeGroupListImpl;

// The volume groups of the machine as volume discovery hands them out.
class VolumeGroupList {
public:
    VolumeGroupList();
    VolumeGroupList(const VolumeGroupList &other);
    VolumeGroupList &operator=(const VolumeGroupList &other);
    VolumeGroupList(VolumeGroupList &&other);
    VolumeGroupList &operator=(VolumeGroupList &&other);
    ~VolumeGroupList();

    // Nothing to discover on the Mac.
    void initialize();
    const std::vector<VolumeGroup> &getList() const;
    // Replaces the list with the groups of a JSON array.
    void fromJson(Json::Value &value);
    Json::Value toJson() const;
    void clear();
    // Logs the styled JSON text (INFO, component "volume_group_debug").
    void dump() const;

private:
    std::unique_ptr<VolumeGroupListImpl> m_impl;
};

// The name of the first group with a physical volume of that name; "" none.
std::string getVGNameByPV(const std::vector<VolumeGroup> &groups, const std::string &pv_name);
