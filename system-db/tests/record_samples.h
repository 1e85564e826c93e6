/*
 * Supplies sample records that set fields to unusual values, and dump functions that print every
 * field in a fixed order. Tests use them to compare records after a trip through text. The
 * snapshot dump nests the interval dump for each disk image. sampleSnapshot builds its intervals
 * from sampleInterval and its device description from recordtest::sampleSpec.
 */
#pragma once

#include "shared-struct/tests/record_dump.h"
#include "system-db/system-db-data.h"

#include <sstream>
#include <string>

// Samples and field-by-field dumps of the system database's records, written
// independently of the records' own text forms.
namespace dbtest {

// Fields are joined by commas in a fixed order and texts are not escaped, so the dump serves only
// for comparing, not for reading back.
inline std::string dump(const DiskInterval &i) {
    std::ostringstream o;
    o << "range{" << i.device_name << ',' << i.mount_path << ',' << i.file_system << ','
      << i.volume_name << ',' << i.alias_name << ',' << i.path << ',' << i.snapshot_id << ','
      << i.cached_header_path << ',' << i.cached_data_path << ',' << i.file_hash << ','
      << i.disk_start << ',' << i.disk_end << ',' << i.source_start << ',' << i.source_end << ','
      << i.destination_start << ',' << i.destination_end << ',' << i.type << ',' << i.is_system
      << ',' << i.is_system_drive << ',' << i.is_primary_partition << '}';
    return o.str();
}

// Everything but the device description, which has a dump of its own.
inline std::string dump(const SnapshotInfo &s) {
    std::ostringstream o;
    o << "snapshot{" << s.id << ',' << s.task_id << ',' << s.version_id << ',' << s.qv_id << ','
      << s.task_uuid << ',' << s.base_version_id << ',' << s.base_snapshot_id << ','
      << s.create_time << ',' << s.error << ',' << s.status << ',' << s.enable_app_aware << ','
      << s.cbt_version_count;
    // Images, logs and counters follow the columns in their own order, so a lost, added or
    // reordered element changes the dump.
    for (const DiskImage &image : s.disk_images) {
        o << ",image{" << image.disk_number << ',' << image.is_mbr << ',' << image.image_name << ','
          << image.need_upload;
        for (const DiskInterval &interval : image.intervals) {
            o << ',' << dump(interval);
        }
        o << '}';
    }
    for (const LogData &log : s.cached_file_log) {
        // The log type is cast to int so that it prints as a number.
        o << ",log{" << log.id << ',' << log.time << ',' << static_cast<int>(log.type) << ','
          << log.event << ',' << log.force_upload << '}';
    }
    // Only the counters are dumped. running_task_id is left out, as the content text does not keep
    // it either.
    for (const auto &entry : s.cached_file_performance_data.performance_data) {
        o << ",counter{" << entry.first << ',' << entry.second.time << ',' << entry.second.size
          << '}';
    }
    o << '}';
    return o.str();
}

// Intervals from this sample differ only in volume name and disk_start, which lets lookup tests
// tell them apart. disk_end at 2^64 - 1 and a negative type test the limits of number handling,
// and the quote and apostrophe in the alias test escaping.
inline DiskInterval sampleInterval(const std::string &volume, uint64_t start) {
    DiskInterval i;
    i.device_name = "disk3s5";
    i.mount_path = "/Volumes/Bob's Data";
    i.file_system = "apfs";
    i.volume_name = volume;
    i.alias_name = "Bob's \"Data\"";
    i.path = "/private/var/snap";
    i.snapshot_id = "com.norvane.snap.1";
    i.cached_header_path = "/Volumes/Cache/hdr-" + volume;
    i.cached_data_path = "/Volumes/Cache/data-" + volume;
    i.file_hash = "d41d8cd98f00b204e9800998ecf8427e";
    i.disk_start = start;
    i.disk_end = 18446744073709551615ull;
    i.source_start = 1;
    i.source_end = 2;
    i.destination_start = 3;
    i.destination_end = 5ull << 30;
    i.type = -4;
    i.is_system = true;
    i.is_system_drive = false;
    i.is_primary_partition = true;
    return i;
}

// A cached version with every part of the content filled.
inline SnapshotInfo sampleSnapshot() {
    SnapshotInfo s;
    // 1ull << 40 does not fit in 32 bits, so a reader that truncates ids fails the round trip.
    s.task_id = 1ull << 40;
    s.version_id = 7;
    s.qv_id = "QV'1";
    s.task_uuid = "uuid-'a'";
    s.base_version_id = 6;
    s.base_snapshot_id = 3;
    s.create_time = 1700000000;
    s.error = -2;
    s.status = "partial_cached";
    s.enable_app_aware = false;
    s.cbt_version_count = 4;
    DiskImage first;
    first.disk_number = 3;
    first.is_mbr = true;
    first.image_name = "C-UUID_G-UUID.img";
    first.need_upload = false;
    first.intervals = {sampleInterval("V-SYSTEM", 0), sampleInterval("V-DATA", 4096)};
    DiskImage second;
    // The second image has no intervals and a negative disk number, which covers the writer
    // leaving out empty intervals.
    second.disk_number = -1;
    second.image_name = "C-UUID_V-OTHER.img";
    second.need_upload = true;
    s.disk_images = {first, second};
    s.device_spec = recordtest::sampleSpec();
    LogData log;
    log.id = -5;
    log.time = 18446744073709551615ull;
    log.type = vanenvk::LOG_TASK_FINISH;
    log.event = "{\"name\":\"Bob's\"}";
    // A default LogData follows the filled one, so default values also go through the text.
    s.cached_file_log = {log, LogData()};
    s.cached_file_performance_data.running_task_id = 99;
    // A time of 2^64 - 1 and a size of 0 test both ends of the counter values.
    s.cached_file_performance_data.performance_data["send"] = {18446744073709551615ull, 12};
    s.cached_file_performance_data.performance_data["snapshot"] = {5, 0};
    return s;
}

// Fields are separated by '|' and each custom volume is bracketed, so an empty volume list and a
// single empty volume name dump differently.
inline std::string dump(const TaskInfo &t) {
    std::ostringstream o;
    o << t.task_uuid << '|' << t.id << '|' << t.name << '|' << t.enabled << '|' << t.backup_type
      << '|' << t.source_type << '|';
    for (const std::string &volume : t.custom_volume) {
        o << '[' << volume << ']';
    }
    o << '|' << t.backup_external << '|' << t.trigger_type << '|' << t.compression << '|'
      << t.encryption << '|' << t.app_aware_bkp << '|' << t.windows_working_state << '|'
      << t.shutdown_after_complete << '|' << t.wake_up << '|' << t.sched_content << '|'
      << t.pre_script_error << '|' << t.pre_script_enabled << '|' << t.pre_script_extension << '|'
      << t.post_script_error << '|' << t.post_script_enabled << '|' << t.post_script_extension
      << '|' << t.script_exec_mode << '|' << t.last_backup_success_time << '|' << t.cached_enabled
      << '|' << t.cached_mount_path << '|' << t.cached_volume_name << '|'
      << t.cached_volume_space_lower_bound_unit << '|' << t.cached_volume_space_lower_bound_value
      << '|' << t.is_paused;
    return o.str();
}

// Every field away from its default.
inline TaskInfo sampleTask() {
    TaskInfo t;
    t.task_uuid = "uuid-'1'";
    t.id = 1ull << 40;
    // Quotes, an apostrophe and non-ASCII bytes test that task names survive escaping and
    // encoding.
    t.name = "Bob's \"Mac\" \xE5\xA4\x87\xE4\xBB\xBD";
    t.enabled = false;
    t.backup_type = -2;
    t.source_type = 3;
    t.custom_volume = {"Macintosh HD", "Bob's Data"};
    t.backup_external = false;
    t.trigger_type = 2;
    t.compression = true;
    t.encryption = true;
    t.app_aware_bkp = true;
    t.windows_working_state = true;
    t.shutdown_after_complete = true;
    t.wake_up = true;
    t.sched_content = "{\"weekday\": [1, 3]}";
    t.pre_script_error = -1;
    t.pre_script_enabled = true;
    t.pre_script_extension = "sh";
    t.post_script_error = 4;
    t.post_script_enabled = true;
    t.post_script_extension = "py";
    t.script_exec_mode = -7;
    // 1ull << 33 exceeds 32 bits, so a truncated stored time shows up.
    t.last_backup_success_time = 1ull << 33;
    t.cached_enabled = true;
    t.cached_mount_path = "/Volumes/Cache";
    t.cached_volume_name = "{DataVolume}";
    t.cached_volume_space_lower_bound_unit = 2;
    t.cached_volume_space_lower_bound_value = 30;
    t.is_paused = true;
    return t;
}

} // namespace dbtest
