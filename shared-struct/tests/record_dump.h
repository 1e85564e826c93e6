/*
 * Builds text dumps of volumes, APFS groups and containers, disk layouts, mount paths, volume
 * groups and whole DeviceSpec records, along with two sample builders. Each dump prints its scalar
 * fields in a fixed order, separated by commas, and then nests the dumps of its lists and maps in
 * their iteration order, so a record's dump also covers its children. sampleVolume and sampleSpec
 * set fields to non-default and extreme values, so a reader that drops or truncates one changes
 * the dump.
 */
#pragma once

#include "shared-struct/device_spec.h"

#include <sstream>
#include <string>

// Every field of the disk records written out by hand, independently of their
// JSON writers, so a field that a writer and its reader both forget still
// shows as a difference. Comparing two dumps compares the records.
namespace recordtest {

// Integers print first, then the strings, then the four sizes. A field added to VolumeInfo has to
// be added here as well, or the round-trip comparisons will not see it.
inline std::string dump(const VolumeInfo &v) {
    std::ostringstream o;
    o << "vol{" << v.exclude_reason << ',' << v.disk_number << ',' << v.partition_number << ','
      << v.role << ',' << v.target_partition_number << ',' << v.alias_name << ',' << v.device_name
      << ',' << v.image_name << ',' << v.file_system << ',' << v.mount_path << ',' << v.snapshot_id
      << ',' << v.snapshot_uuid << ',' << v.volume_name << ',' << v.used_size << ','
      << v.actual_used_size << ',' << v.quota << ',' << v.reserve << '}';
    return o.str();
}

inline std::string dump(const APFSVolumeGroup &g) {
    std::ostringstream o;
    // bool fields stream as 0 or 1, since boolalpha is not set.
    o << "group{" << g.exclude_reason << ',' << g.is_boot_volume_group << ',' << g.image_name << ','
      << g.snapshot_id << ',' << g.uuid << ',' << g.system_volume_idx << ',' << g.data_volume_idx;
    // Volumes print in list order, so a reader that reorders them fails the comparison even with
    // the same content.
    for (const VolumeInfo &v : g.apfs_volumes) {
        o << ',' << dump(v);
    }
    o << '}';
    return o.str();
}

inline std::string dump(const APFSContainer &c) {
    std::ostringstream o;
    o << "container{" << c.block_size << ',' << c.disk_number << ',' << c.bus_protocol << ','
      << c.identifier << ',' << c.uuid << ',' << c.media_name << ',' << c.total_size << ','
      << c.used_size;
    // The three lists follow the scalars in a fixed order: volumes, then groups, then stores, each
    // store printing its identifier, uuid and size.
    for (const VolumeInfo &v : c.apfs_volumes) {
        o << ',' << dump(v);
    }
    for (const APFSVolumeGroup &g : c.apfs_volume_groups) {
        o << ',' << dump(g);
    }
    for (const PhysicalStore &s : c.physical_stores) {
        o << ",store{" << s.identifier << ',' << s.uuid << ',' << s.size << '}';
    }
    o << '}';
    return o.str();
}

inline std::string dump(const DiskLayout &l) {
    std::ostringstream o;
    o << "layout{" << l.arch;
    // Containers print with their integer key, in the map's numeric order, so -1 comes before 3
    // here, unlike in the JSON member names.
    for (const auto &entry : l.apfs_containers) {
        o << ',' << entry.first << '=' << dump(entry.second);
    }
    for (const MacDiskImage &d : l.disk_images) {
        o << ",disk{" << d.is_mbr << ',' << d.block_size << ',' << d.disk_number << ','
          << d.bus_protocol << ',' << d.content << ',' << d.size;
        // Each interval is nested inside its disk's braces, so an interval moved to another disk
        // changes the dump.
        for (const MacDiskInterval &i : d.disk_intervals) {
            o << ",part{" << i.is_primary_partition << ',' << i.block_size << ',' << i.alias_name
              << ',' << i.content << ',' << i.file_system << ',' << i.identifier << ','
              << i.mount_path << ',' << i.volume_uuid << ',' << i.disk_end << ',' << i.disk_start
              << ',' << i.size << '}';
        }
        o << '}';
    }
    o << '}';
    return o.str();
}

inline std::string dump(const VolumeMountPath &m) {
    std::ostringstream o;
    o << "mount{" << m.mount_path << ',' << m.object_id << ',' << m.image_path << ','
      << m.disk_number << ',' << m.device_name << ',' << m.alias_name << ',' << m.partition_number
      << ',' << m.target_partition_number << ',' << m.volume_uuid << ',' << m.fs_type << ','
      << m.valid_offset_length << ',' << m.is_system << ',' << m.is_primary_partition << ','
      << m.offset << ',' << m.length << ',' << m.is_mbr << '}';
    return o.str();
}

inline std::string dump(const VolumeGroup &g) {
    std::ostringstream o;
    o << "vg{" << g.extent_size << ',' << g.mda_size << ',' << g.total_size << ',' << g.name << ','
      << g.uuid;
    for (const PvInfo &p : g.physical_volumes) {
        o << ",pv{" << p.name << ',' << p.uuid << ',' << p.size << '}';
    }
    for (const LvInfo &l : g.logical_volumes) {
        o << ",lv{" << l.name << ',' << l.uuid << ',' << l.file_system << ',' << l.size << '}';
    }
    o << '}';
    return o.str();
}

inline std::string dump(const DeviceSpec &d) {
    std::ostringstream o;
    o << "device{" << d.is_volume << ',' << d.is_bootable << ',' << d.is_system_mbr << ','
      << d.cpu_number << ',' << d.memory_size << ',' << d.snapshot_start_time;
    // Each unsupported entry prints its key and its text; in the sample the text for U-2 is empty,
    // yet its separator still prints.
    for (const auto &u : d.unsupported_volumes) {
        o << ",unsupported{" << u.first << ',' << u.second << '}';
    }
    for (const DeviceSpec::Image &i : d.images) {
        o << ",image{" << i.image_name << ',' << i.length << ',' << i.used_length << ','
          << i.original_used_length << ',' << i.excluded_length << ',' << i.changed_length << ','
          << i.transfer_length << ',' << i.transfer_length_4k << '}';
    }
    for (const VolumeGroup &g : d.volume_groups) {
        o << ',' << dump(g);
    }
    // Each mount entry prints its map key and then the record, so the key and the record's own
    // mount_path are both compared.
    for (const auto &entry : d.mount_map) {
        o << ',' << entry.first << '=' << dump(entry.second);
    }
    // The layout dump comes last, inside the device braces.
    o << ',' << dump(d.disk_layout) << '}';
    return o.str();
}

// A volume with every field set to something other than its default.
inline VolumeInfo sampleVolume(const std::string &uuid, int partition) {
    // Numbers are set apart from the defaults 0 and -1, so a reader that falls back to a default
    // is caught.
    VolumeInfo v;
    v.exclude_reason = 3;
    v.disk_number = 3;
    v.partition_number = partition;
    v.role = 0x40;
    v.target_partition_number = partition + 1;
    // The alias mixes an apostrophe, double quotes and non-ASCII bytes, so it tests escaping in
    // the JSON writer and reader.
    v.alias_name = "Bob's \"Data\" \xE6\x95\xB0\xE6\x8D\xAE";
    // device_name follows disk_number and partition, so partition 5 gives disk3s5 and
    // target_partition_number 6.
    v.device_name = "disk3s" + std::to_string(partition);
    v.image_name = "C-UUID_" + uuid + ".img";
    v.file_system = "APFS";
    v.mount_path = "/Volumes/Bob's Data";
    v.snapshot_id = "com.norvane.snap.1";
    v.snapshot_uuid = "SNAP-" + uuid;
    v.volume_name = uuid;
    // used_size is the largest uint64, 18446744073709551615, so the JSON form must keep all 64
    // bits; actual_used_size is 5 GiB.
    v.used_size = 18446744073709551615ull;
    v.actual_used_size = 5ull << 30;
    v.quota = 1ull << 40;
    v.reserve = 7;
    return v;
}

// A description with every kind of member filled.
inline DeviceSpec sampleSpec() {
    DeviceSpec d;
    d.is_volume = true;
    d.is_bootable = true;
    d.is_system_mbr = true;
    d.cpu_number = 8;
    // memory_size of -1 checks a negative value, while the all-ones start time and 4k transfer
    // length check full-width unsigned values.
    d.memory_size = -1;
    d.snapshot_start_time = 18446744073709551615ull;
    // Two entries, one with empty text; the tests rely on this count of 2 when they show reading
    // appends.
    d.unsupported_volumes = {{"U-1", "Old HFS"}, {"U-2", ""}};
    DeviceSpec::Image image;
    image.image_name = "C-UUID_G-UUID.img";
    image.length = 1;
    image.used_length = 2;
    image.original_used_length = 3;
    image.excluded_length = 4;
    image.changed_length = 5;
    image.transfer_length = 6;
    image.transfer_length_4k = 18446744073709551615ull;
    // The second image is left at its defaults, so a zero-filled entry has to read back as well.
    d.images = {image, DeviceSpec::Image()};
    VolumeGroup vg;
    vg.extent_size = 4096;
    vg.mda_size = 1;
    vg.total_size = 5ull << 30;
    vg.name = "vg0";
    vg.uuid = "VG-UUID";
    vg.physical_volumes = {{"sda1", "PV-UUID", 10}};
    vg.logical_volumes = {{"root", "LV-UUID", "ext4", 11}};
    d.volume_groups = {vg};
    VolumeMountPath mount;
    mount.mount_path = "/System/Volumes/Data";
    mount.object_id = 9;
    mount.image_path = "C-UUID_G-UUID.img";
    mount.disk_number = 3;
    mount.device_name = "disk3s5";
    mount.alias_name = "Data";
    mount.partition_number = 5;
    mount.target_partition_number = 2;
    mount.volume_uuid = "V-DATA";
    mount.fs_type = "apfs";
    mount.valid_offset_length = true;
    mount.is_system = true;
    mount.is_primary_partition = true;
    // The offset equals the EFI partition's disk_end set below, 209735680.
    mount.offset = 209735680;
    mount.length = 18446744073709551615ull;
    mount.is_mbr = true;
    d.mount_map["V-DATA"] = mount;

    APFSContainer container;
    container.block_size = 4096;
    container.disk_number = 3;
    container.bus_protocol = "PCI-Express";
    container.identifier = "disk3";
    container.uuid = "C-UUID";
    container.media_name = "APPLE SSD";
    // Container 3 holds one loose volume and one group of two volumes; system_volume_idx 0 and
    // data_volume_idx 1 index that group's list.
    container.apfs_volumes = {sampleVolume("V-PREBOOT", 2)};
    APFSVolumeGroup group;
    group.exclude_reason = 1;
    group.is_boot_volume_group = true;
    group.image_name = "C-UUID_G-UUID.img";
    group.snapshot_id = "group-snap";
    group.uuid = "G-UUID";
    group.apfs_volumes = {sampleVolume("V-SYSTEM", 1), sampleVolume("V-DATA", 5)};
    group.system_volume_idx = 0;
    group.data_volume_idx = 1;
    container.apfs_volume_groups = {group};
    container.physical_stores = {{"disk0s2", "PS-UUID", 500107862016ull}};
    container.total_size = 500107862016ull;
    container.used_size = 123;
    d.disk_layout.apfs_containers[3] = container;
    APFSContainer other;
    other.uuid = "C-EXTERNAL";
    // A second container, under key -1, has only a uuid, so a mostly default container sits beside
    // a full one and a negative key must survive as a member name.
    d.disk_layout.apfs_containers[-1] = other;

    MacDiskImage disk;
    disk.is_mbr = true;
    disk.block_size = 512;
    disk.disk_number = 0;
    disk.bus_protocol = "USB";
    disk.content = "GUID_partition_scheme";
    MacDiskInterval part;
    part.is_primary_partition = true;
    part.block_size = 4096;
    part.alias_name = "EFI";
    part.content = "EFI";
    part.file_system = "msdos";
    part.identifier = "disk0s1";
    part.mount_path = "/Volumes/EFI";
    part.volume_uuid = "EFI-UUID";
    part.disk_end = 209735680;
    part.disk_start = 40;
    part.size = 209715200;
    // An empty interval follows the filled one, as with the images, so defaults also have to read
    // back inside a list.
    disk.disk_intervals = {part, MacDiskInterval()};
    disk.size = 500107862016ull;
    d.disk_layout.disk_images = {disk};
    // An empty layout still writes arch, as empty text, so setting it here checks that a real
    // value reads back too.
    d.disk_layout.arch = "arm64";
    return d;
}

} // namespace recordtest
