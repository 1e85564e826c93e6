/*
 * Checks BackupRestoreEvent as a value: its text form from toString, what clear() resets, and how
 * copy and move treat each kind of field. One filled sample sets every field away from its
 * default, and expectDefault compares against a freshly built event. Each test therefore compares
 * the sample with the defaults.
 */
#include "system-db/system-db-data.h"

#include <gtest/gtest.h>

namespace {

// Every field differs from its default, so a field that clear, copy or move misses shows up in the
// text; -12 and the 5 GiB total test how signed and large values print.
BackupRestoreEvent filledEvent() {
    BackupRestoreEvent event;
    event.id = 7;
    event.running_task_id = 70;
    event.task_id = 3;
    event.task_uuid = "uuid-3";
    event.result_id = 700;
    event.running_task_status = 5;
    event.running_task_error_code = -12;
    event.task_name = "Bob's Mac";
    event.event_type = EVENT_TYPE_RESTORE;
    event.next_retry_time = BackupRestoreEvent::kParked;
    event.device_id = 9;
    event.disconnect_timeout = 600;
    event.disconnect_start_time = 1700000000;
    event.snapshot_id = 11;
    event.base_snapshot_id = 10;
    event.version_id = 4;
    event.base_version_id = 3;
    event.resume_info = "resume";
    event.trigger_type = vanenvk::AGENT_TASK_TRIGGER_SCHEDULE;
    event.trigger_event = vanenvk::AGENT_TRIGGER_SCREEN_LOCK;
    event.data_format = 2;
    event.force_full_backup = true;
    event.check_point_backup = true;
    event.check_point_backup_size = 1024;
    event.encryption = false;
    event.total_size = 5ull << 30;
    event.current_size = 1ull << 30;
    event.destination = "/Users/bob/Restore";
    event.selected_paths = {PObject("/a"), PObject("/b"), PObject("/c")};
    event.partition_map["disk0s2"] = PObject("Macintosh HD");
    event.partition_map["disk0s3"] = PObject(static_cast<unsigned long long>(3));
    event.conflict_handle = "skip";
    event.power_state = true;
    return event;
}

// Every field at its default; the in-memory-only ones included.
void expectDefault(const BackupRestoreEvent &event) {
    // Comparing whole texts covers the printed fields. The checks after it cover force_full_backup
    // and power_state, which toString leaves out, and spell out the defaults that are not zero.
    BackupRestoreEvent fresh;
    EXPECT_EQ(fresh.toString(), event.toString());
    EXPECT_EQ(0, event.version_id);
    EXPECT_EQ(-1, event.base_version_id);
    EXPECT_TRUE(event.encryption);
    EXPECT_EQ("overwrite", event.conflict_handle);
    EXPECT_TRUE(event.selected_paths.empty());
    EXPECT_TRUE(event.partition_map.empty());
    EXPECT_FALSE(event.force_full_backup);
    EXPECT_FALSE(event.power_state);
}

TEST(BackupRestoreEventTest, DefaultAndClearedEventsPrintEveryFieldInKeyOrder) {
    // Keys come out sorted. base_version_id defaults to -1 yet prints as 18446744073709551615, its
    // 64-bit unsigned form, and booleans print as 0 or 1.
    const std::string expected =
        "{\"base_snapshot_id\": 0, \"base_version_id\": 18446744073709551615, "
        "\"check_point_backup\": 0, \"check_point_backup_size\": 0, \"conflict_handle\": "
        "\"overwrite\", \"current_size\": 0, \"data_format\": 0, \"destination\": \"\", "
        "\"device_id\": 0, \"disconnect_start_time\": 0, \"disconnect_timeout\": 0, "
        "\"encryption\": 1, \"event_type\": 0, \"id\": 0, \"next_retry_time\": 0, "
        "\"partition_map\": {}, \"result_id\": 0, \"resume_info\": \"\", "
        "\"running_task_error_code\": 0, \"running_task_id\": 0, \"running_task_status\": 0, "
        "\"selected_paths\": [], \"snapshot_id\": 0, \"task_id\": 0, \"task_name\": \"\", "
        "\"task_uuid\": \"\", \"total_size\": 0, \"trigger_event\": 0, \"trigger_type\": 0, "
        "\"version_id\": 0}";
    BackupRestoreEvent event;
    EXPECT_EQ(expected, event.toString());
    expectDefault(event);

    BackupRestoreEvent filled = filledEvent();
    // Clearing the filled sample must bring back every default, not just zero the numbers.
    filled.clear();
    expectDefault(filled);
}

TEST(BackupRestoreEventTest, FilledEventPrintsItsValues) {
    std::string text = filledEvent().toString();
    // -12 prints as 18446744073709551604, which is 2^64 - 12, and 5ull << 30 prints as 5368709120.
    // The map prints its keys in order, with text and number values as stored.
    for (const char *part : {
             "\"next_retry_time\": 4294967295",
             "\"running_task_error_code\": 18446744073709551604",
             "\"total_size\": 5368709120",
             "\"encryption\": 0",
             "\"check_point_backup\": 1",
             "\"partition_map\": {\"disk0s2\": \"Macintosh HD\", \"disk0s3\": 3}",
             "\"selected_paths\": [\"/a\", \"/b\", \"/c\"]",
             "\"task_name\": \"Bob's Mac\"",
         }) {
        EXPECT_NE(std::string::npos, text.find(part)) << part << " in " << text;
    }
    // Both flags are set in the sample, so their absence shows that toString omits them rather
    // than printing their values.
    EXPECT_EQ(std::string::npos, text.find("force_full_backup"));
    EXPECT_EQ(std::string::npos, text.find("power_state"));
}

TEST(BackupRestoreEventTest, CopiesAreIndependent) {
    BackupRestoreEvent source = filledEvent();
    const std::string before = source.toString();

    BackupRestoreEvent copy(source);
    EXPECT_EQ(before, copy.toString());
    EXPECT_TRUE(copy.force_full_backup);
    EXPECT_TRUE(copy.power_state);
    // Changing the copy's list element, map entry and text must leave the source's text as it was.
    copy.selected_paths.front() = PObject("/changed");
    copy.partition_map["disk0s2"] = PObject("Other");
    copy.task_name = "changed";
    EXPECT_EQ(before, source.toString());

    BackupRestoreEvent assigned;
    assigned = source;
    EXPECT_EQ(before, assigned.toString());
    const BackupRestoreEvent &alias = assigned;
    // Self-assignment through an alias must keep every value.
    assigned = alias;
    EXPECT_EQ(before, assigned.toString());
}

TEST(BackupRestoreEventTest, MoveTakesTextsAndContainersAndKeepsNumbers) {
    BackupRestoreEvent source = filledEvent();
    const std::string before = source.toString();

    BackupRestoreEvent target;
    target = std::move(source);
    EXPECT_EQ(before, target.toString());

    // The moved-from event loses its texts and containers, while id, total_size, next_retry_time
    // and encryption keep the sample's values.
    EXPECT_TRUE(source.task_uuid.empty());
    EXPECT_TRUE(source.task_name.empty());
    EXPECT_TRUE(source.resume_info.empty());
    EXPECT_TRUE(source.destination.empty());
    EXPECT_TRUE(source.conflict_handle.empty());
    EXPECT_TRUE(source.selected_paths.empty());
    EXPECT_TRUE(source.partition_map.empty());
    EXPECT_EQ(7u, source.id);
    EXPECT_EQ(5ull << 30, source.total_size);
    EXPECT_EQ(BackupRestoreEvent::kParked, source.next_retry_time);
    EXPECT_FALSE(source.encryption);

    BackupRestoreEvent constructed(std::move(target));
    EXPECT_EQ(before, constructed.toString());
    EXPECT_TRUE(target.task_name.empty());
}

} // namespace
