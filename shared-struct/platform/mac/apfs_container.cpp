/*
 * Converts APFS containers and their physical stores to and from JSON, and fills the stores from a
 * diskutil property list. Two local templates write and read any list of records that have toJson
 * and fromJson. The container uses them for its volumes, volume groups and stores. Reading appends
 * to those lists, so it expects a fresh container.
 */
#include "shared-struct/platform/mac/apfs_container.h"

#include "lib/mac-utils/property_list.h"

Json::Value PhysicalStore::toJson() const {
    Json::Value value(Json::objectValue);
    value["identifier"] = identifier;
    value["uuid"] = uuid;
    value["size"] = Json::UInt64(size);
    return value;
}

void PhysicalStore::fromJson(const Json::Value &value) {
    identifier = value["identifier"].asString();
    uuid = value["uuid"].asString();
    size = value["size"].asUInt64();
}

namespace {

// Works for any record type with a const toJson; an empty vector gives an empty JSON array rather
// than null.
template <typename T> Json::Value arrayOf(const std::vector<T> &records) {
    Json::Value array(Json::arrayValue);
    for (const T &record : records) {
        array.append(record.toJson());
    }
    return array;
}

// Appends one default-constructed record per element; a missing or null member yields none.
template <typename T> void appendFrom(const Json::Value &array, std::vector<T> &records) {
    for (const Json::Value &element : array) {
        T record;
        record.fromJson(element);
        records.push_back(record);
    }
}

} // namespace

Json::Value APFSContainer::toJson() const {
    Json::Value value(Json::objectValue);
    value["block_size"] = block_size;
    value["disk_number"] = disk_number;
    value["bus_protocol"] = bus_protocol;
    value["identifier"] = identifier;
    value["uuid"] = uuid;
    value["media_name"] = media_name;
    value["apfs_volumes"] = arrayOf(apfs_volumes);
    value["apfs_volume_groups"] = arrayOf(apfs_volume_groups);
    value["physical_stores"] = arrayOf(physical_stores);
    // The sizes are written as Json::UInt64 and read back with asUInt64, which gives 0 when the
    // key is absent.
    value["total_size"] = Json::UInt64(total_size);
    value["used_size"] = Json::UInt64(used_size);
    return value;
}

void APFSContainer::fromJson(const Json::Value &value) {
    block_size = value["block_size"].asInt();
    disk_number = value["disk_number"].asInt();
    bus_protocol = value["bus_protocol"].asString();
    identifier = value["identifier"].asString();
    uuid = value["uuid"].asString();
    media_name = value["media_name"].asString();
    appendFrom(value["apfs_volumes"], apfs_volumes);
    appendFrom(value["apfs_volume_groups"], apfs_volume_groups);
    appendFrom(value["physical_stores"], physical_stores);
    total_size = value["total_size"].asUInt64();
    used_size = value["used_size"].asUInt64();
}

void APFSContainer::loadPhysicalStores(const PropertyList &stores,
                                       std::unordered_set<std::string> &identifiers) {
    const unsigned long count = stores.getSize();
    // Every slot, old or new, has all three fields assigned below, so nothing from an earlier load
    // survives in the list.
    physical_stores.resize(count);
    for (unsigned long i = 0; i < count; ++i) {
        const PropertyList element = stores[i];
        PhysicalStore &store = physical_stores[i];
        store.identifier = element["DeviceIdentifier"].asString();
        store.uuid = element["DiskUUID"].asString();
        store.size = element["Size"].asUInt64();
        // The set only grows; an identifier already present is not added a second time.
        identifiers.insert(store.identifier);
    }
}
