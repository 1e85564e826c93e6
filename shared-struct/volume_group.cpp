/*
 * Converts LVM-style volume groups, with their physical and logical volumes, to and from JSON, and
 * holds a list of them behind a private implementation object. VolumeGroupList::fromJson replaces
 * the whole list, building each group from a fresh record so that VolumeGroup::fromJson's
 * appending cannot mix groups. toJson and dump build the JSON again on every call. getVGNameByPV
 * searches a plain vector of groups, such as the one getList returns.
 */
#include "shared-struct/volume_group.h"

#include "core/lib/log/logger.h"

Json::Value VolumeGroup::toJson() const {
    Json::Value value(Json::objectValue);
    value["name"] = name;
    value["uuid"] = uuid;
    value["extent_size"] = extent_size;
    value["mda_size"] = mda_size;
    // Sizes go out as 64-bit unsigned JSON numbers; the two int fields go out as plain ints.
    value["total_size"] = Json::UInt64(total_size);
    Json::Value pvs(Json::arrayValue);
    for (const PvInfo &pv : physical_volumes) {
        Json::Value entry(Json::objectValue);
        entry["name"] = pv.name;
        entry["uuid"] = pv.uuid;
        entry["size"] = Json::UInt64(pv.size);
        pvs.append(entry);
    }
    value["physical_volumes"] = pvs;
    Json::Value lvs(Json::arrayValue);
    for (const LvInfo &lv : logical_volumes) {
        Json::Value entry(Json::objectValue);
        entry["name"] = lv.name;
        entry["uuid"] = lv.uuid;
        entry["file_system"] = lv.file_system;
        entry["size"] = Json::UInt64(lv.size);
        lvs.append(entry);
    }
    value["logical_volumes"] = lvs;
    return value;
}

void VolumeGroup::fromJson(Json::Value &value) {
    // Reading through a const alias stops jsoncpp's non-const operator[] from inserting null
    // members for missing keys into the caller's value.
    const Json::Value &in = value;
    name = in["name"].asString();
    uuid = in["uuid"].asString();
    mda_size = in["mda_size"].asInt();
    extent_size = in["extent_size"].asInt();
    total_size = in["total_size"].asUInt64();
    // A missing list is a null value, which iterates zero times, so it reads as no volumes.
    for (const Json::Value &entry : in["physical_volumes"]) {
        PvInfo pv;
        pv.name = entry["name"].asString();
        pv.uuid = entry["uuid"].asString();
        pv.size = entry["size"].asUInt64();
        physical_volumes.push_back(pv);
    }
    for (const Json::Value &entry : in["logical_volumes"]) {
        LvInfo lv;
        lv.name = entry["name"].asString();
        lv.uuid = entry["uuid"].asString();
        lv.file_system = entry["file_system"].asString();
        lv.size = entry["size"].asUInt64();
        logical_volumes.push_back(lv);
    }
}

class VolumeGroupListImpl {
public:
    std::vector<VolumeGroup> groups;
};

// Every constructor allocates its own implementation object, so m_impl is never null, even in a
// moved-from list.
VolumeGroupList::VolumeGroupList() : m_impl(new VolumeGroupListImpl) {}

VolumeGroupList::VolumeGroupList(const VolumeGroupList &other)
    : m_impl(new VolumeGroupListImpl(*other.m_impl)) {}

// Copies only the vector into the existing implementation object instead of allocating a new one.
VolumeGroupList &VolumeGroupList::operator=(const VolumeGroupList &other) {
    if (this != &other) {
        m_impl->groups = other.m_impl->groups;
    }
    return *this;
}

// A moved-from list stays usable (and empty).
VolumeGroupList::VolumeGroupList(VolumeGroupList &&other) : m_impl(new VolumeGroupListImpl) {
    // Swapping with a freshly built empty vector leaves the source empty but usable.
    m_impl->groups.swap(other.m_impl->groups);
}

VolumeGroupList &VolumeGroupList::operator=(VolumeGroupList &&other) {
    if (this != &other) {
        // Clearing before the swap means the source ends up empty rather than holding this list's
        // old groups.
        m_impl->groups.clear();
        m_impl->groups.swap(other.m_impl->groups);
    }
    return *this;
}

// Defined here, where VolumeGroupListImpl is a complete type, so that unique_ptr can delete it.
VolumeGroupList::~VolumeGroupList() = default;

void VolumeGroupList::initialize() {}

// The reference stays valid for the list's lifetime, but fromJson, clear and assignment change
// what it holds.
const std::vector<VolumeGroup> &VolumeGroupList::getList() const {
    return m_impl->groups;
}

// A null value gives an empty list. Each element goes to a default-constructed group, so no lists
// carry over from an earlier read.
void VolumeGroupList::fromJson(Json::Value &value) {
    m_impl->groups.clear();
    for (Json::Value &element : value) {
        VolumeGroup group;
        group.fromJson(element);
        m_impl->groups.push_back(group);
    }
}

Json::Value VolumeGroupList::toJson() const {
    Json::Value array(Json::arrayValue);
    for (const VolumeGroup &group : m_impl->groups) {
        array.append(group.toJson());
    }
    return array;
}

void VolumeGroupList::clear() {
    m_impl->groups.clear();
}

void VolumeGroupList::dump() const {
    Logger::LogMsg(Logger::LEVEL_INFO, "volume_group_debug", "%s\n",
                   toJson().toStyledString().c_str());
}

// Checks groups in order, and each group's physical volumes in order, returning at the first name
// that matches.
std::string getVGNameByPV(const std::vector<VolumeGroup> &groups, const std::string &pv_name) {
    for (const VolumeGroup &group : groups) {
        for (const PvInfo &pv : group.physical_volumes) {
            if (pv.name == pv_name) {
                return group.name;
            }
        }
    }
    return std::string();
}
