/*
 * Checks that running-task records survive conversion to PObject maps and back: a whole
 * DetailRunningTask through toListElement and fromListElement, and the backup, file-restore and
 * image-restore parts through their paired ToPObject and PObjectTo functions. The fixtures fill
 * records with edge values, and each test reads back what it wrote and compares field by field.
 * Further tests cover keys that are missing or have the wrong type, which read as defaults. A
 * partition list nested too deep reads as none and is logged. A session text carries a running
 * task id and parses back to it.
 */
#include "service/running_task.h"

#include "testing/support/log_capture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Assigning an empty map_type makes the object a map with no keys, so reading it tests every
// missing-key default at once.
PObject emptyMap() {
    PObject map;
    map = PObject::map_type();
    return map;
}

// The values sit on edges a narrow or lossy conversion would break. The id 0x1'0000'0001 is
// 4294967297, past 32 bits, and so is the total size of 5'000'000'000. The uid has all 32 bits
// set, job_id and base_version_id are -1, and both the name and resume_info hold quotes.
DetailRunningTask backupTask() {
    DetailRunningTask task;
    task.id = 0x1'0000'0001ull;
    task.type = RunningTask::TYPE_BACKUP;
    task.device_id = 4;
    task.task_id = 7;
    task.version_id = 12;
    task.job_id = -1;
    task.result_id = 555;
    task.bandwidth = 1 << 20;
    task.create_time = 1700000000;
    task.start_time = 1700000100;
    task.trigger_uid = 0xFFFFFFFFu;
    task.status = 1;
    task.detail_status = 9;
    BackupTask &backup = task.backup_task;
    backup.running_task_id = task.id;
    backup.task_id = 7;
    backup.task_name = "Mac \"backup\"";
    backup.task_uuid = "uuid-7";
    backup.version_id = 12;
    backup.total_size = 5'000'000'000ull;
    backup.current_size = 42;
    backup.is_cbt = true;
    backup.base_version_id = -1;
    backup.resume_info = "{\"image\": \"disk0.img\", \"offset\": 4096}";
    backup.error_code = -3;
    backup.trigger_type = 2;
    backup.trigger_event = 5;
    backup.is_cache = true;
    backup.check_point_backup = true;
    backup.check_point_backup_size = 77;
    backup.data_format = 2;
    return task;
}

// Only type and file_restore_task are filled. Its two selected paths, one with a space and a
// trailing slash, and its false encryption and compression test that lists and false values come
// back unchanged.
DetailRunningTask fileRestoreTask() {
    DetailRunningTask task;
    task.id = 17;
    task.type = RunningTask::TYPE_FILE_RESTORE;
    task.device_id = 4;
    FileRestoreTask &restore = task.file_restore_task;
    restore.running_task_id = 17;
    restore.device_name = "Alice's Mac";
    restore.source_device_id = 3;
    restore.task_name = "Mac backup";
    restore.version_time = 1700000000;
    restore.target_path = "/Users/alice";
    restore.source = "/Volumes/Data";
    restore.destination = "/Users/alice/Restored";
    restore.selected_paths.append("/Users/alice/a.txt");
    restore.selected_paths.append("/Users/alice/b c/");
    restore.encryption = false;
    restore.compression = false;
    restore.conflict_handle = "skip";
    restore.total_count = 10;
    restore.current_count = 4;
    restore.total_size = 1000;
    restore.current_size = 400;
    restore.error_count = 1;
    restore.error_code = -2;
    return task;
}

// Only the fields shared by every record type are compared here; each test compares its own
// type-specific part separately.
void expectSameRunningTask(const RunningTask &a, const RunningTask &b) {
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.device_id, b.device_id);
    EXPECT_EQ(a.task_id, b.task_id);
    EXPECT_EQ(a.version_id, b.version_id);
    EXPECT_EQ(a.job_id, b.job_id);
    EXPECT_EQ(a.result_id, b.result_id);
    EXPECT_EQ(a.bandwidth, b.bandwidth);
    EXPECT_EQ(a.create_time, b.create_time);
    EXPECT_EQ(a.start_time, b.start_time);
    EXPECT_EQ(a.trigger_uid, b.trigger_uid);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.detail_status, b.detail_status);
}

TEST(RunningTaskRecords, ABackupRunningTaskRoundTripsThroughItsListElement) {
    const DetailRunningTask sent = backupTask();
    // Only the part matching the record's type is written: the backup type gives a backup_task key
    // and no file_restore_task key.
    const PObject element = sent.toListElement();
    EXPECT_TRUE(element.hasMember("backup_task"));
    EXPECT_FALSE(element.hasMember("file_restore_task"));

    DetailRunningTask read;
    read.fromListElement(element);
    expectSameRunningTask(read, sent);
    // Field by field through the text form of the map: every key comes back.
    EXPECT_EQ(BackupTaskToPObject(read.backup_task).toString(),
              BackupTaskToPObject(sent.backup_task).toString());
    // A few edge values are also checked by name, so a failure points at them and not only at a
    // text difference.
    EXPECT_EQ(read.backup_task.base_version_id, -1);
    EXPECT_EQ(read.backup_task.error_code, -3);
    EXPECT_EQ(read.backup_task.resume_info, sent.backup_task.resume_info);
    EXPECT_TRUE(read.backup_task.is_cache);
}

TEST(RunningTaskRecords, AFileRestoreRoundTripsWithItsSelectedPaths) {
    const DetailRunningTask sent = fileRestoreTask();
    DetailRunningTask read;
    read.fromListElement(sent.toListElement());
    expectSameRunningTask(read, sent);
    const FileRestoreTask &restore = read.file_restore_task;
    EXPECT_EQ(FileRestoreTaskToPObject(restore).toString(),
              FileRestoreTaskToPObject(sent.file_restore_task).toString());
    // ASSERT ends the test before selected_paths[1] is read if fewer than two paths came back.
    ASSERT_EQ(restore.selected_paths.size(), 2u);
    EXPECT_EQ(restore.selected_paths[1].asString(), "/Users/alice/b c/");
    EXPECT_FALSE(restore.encryption);
    EXPECT_EQ(restore.conflict_handle, "skip");
    EXPECT_EQ(restore.error_code, -2);

    // No paths: the key is left out, and reading it back gives none.
    FileRestoreTask none;
    EXPECT_FALSE(FileRestoreTaskToPObject(none).hasMember("selected_paths"));
    EXPECT_TRUE(PObjectToFileRestoreTask(FileRestoreTaskToPObject(none)).selected_paths.empty());
}

TEST(RunningTaskRecords, AnImageRestoreRoundTripsItsPartitionsKeyedByMountPath) {
    ImageRestoreTask sent;
    sent.running_task_id = 90;
    sent.device_name = "Alice's Mac";
    sent.task_name = "Image";
    sent.version_time = 1700000000;
    sent.total_size = 1ull << 40;
    sent.current_size = 3;
    // The two mount paths are the map keys. Each volume_uuid is "uuid" plus its mount path, so the
    // data volume's is "uuid/System/Volumes/Data". The offset 1<<33 is 8589934592, past 32 bits.
    for (const char *mount : {"/", "/System/Volumes/Data"}) {
        VolumeMountPath partition;
        partition.mount_path = mount;
        partition.volume_uuid = std::string("uuid") + mount;
        partition.disk_number = 1;
        partition.offset = 1ull << 33;
        partition.valid_offset_length = true;
        sent.restore_partitions[mount] = partition;
    }
    // restore_network is set on the map by hand because the writer leaves it out, so only the
    // reader is tested.
    PObject object = ImageRestoreTaskToPObject(sent);
    EXPECT_FALSE(object.hasMember("restore_network")) << "read, never written";
    object["restore_network"] = 1;

    const ImageRestoreTask read = PObjectToImageRestoreTask(object);
    EXPECT_EQ(read.running_task_id, 90u);
    EXPECT_EQ(read.device_name, sent.device_name);
    EXPECT_EQ(read.task_name, sent.task_name);
    EXPECT_EQ(read.version_time, sent.version_time);
    EXPECT_EQ(read.total_size, sent.total_size);
    EXPECT_EQ(read.current_size, 3u);
    EXPECT_TRUE(read.restore_network);
    ASSERT_EQ(read.restore_partitions.size(), 2u);
    const VolumeMountPath &data = read.restore_partitions.at("/System/Volumes/Data");
    EXPECT_EQ(data.volume_uuid, "uuid/System/Volumes/Data");
    EXPECT_EQ(data.offset, 1ull << 33);
    EXPECT_TRUE(data.valid_offset_length);
}

// The server's partition list nested too deep for any reader reads as no
// partitions; the rest of the record still reads.
TEST(RunningTaskRecords, ADeeplyNestedPartitionListReadsAsNone) {
    // Captures the log so the warning for the refused list can be found afterwards.
    vanetest::LogCapture log;
    PObject object;
    object["running_task_id"] = 91;
    object["task_name"] = "Image";
    // 1500 opening brackets, no closing ones: text that is nested far too deep to be parsed.
    object["restore_partitions_json_string"] = std::string(1500, '[');
    ImageRestoreTask read;
    // The reader must not throw. It keeps reading the other keys, which the task name read next
    // confirms.
    ASSERT_NO_THROW(read = PObjectToImageRestoreTask(object));
    EXPECT_EQ(read.task_name, "Image");
    EXPECT_TRUE(read.restore_partitions.empty());
    EXPECT_NE(log.text().find("Ignored the restore partitions of running task 91: nested deeper"),
              std::string::npos)
        << log.text();
}

TEST(RunningTaskRecords, MissingOrMistypedKeysReadAsZeroFalseOrEmpty) {
    DetailRunningTask read;
    // With no keys, each field gets the reader's default and not the value the record held before
    // the read.
    read.fromListElement(emptyMap());
    // A fresh record has -1 and all bits set; an empty map overwrites them.
    EXPECT_EQ(read.job_id, 0);
    EXPECT_EQ(read.result_id, 0);
    EXPECT_EQ(read.trigger_uid, 0u);
    // The missing type reads as TYPE_BACKUP, so the backup part is read as well, and its -1 from
    // before the read becomes 0.
    EXPECT_EQ(read.type, RunningTask::TYPE_BACKUP);
    EXPECT_EQ(read.backup_task.base_version_id, 0) << "the backup part is read from nothing";

    // Each key holds the wrong type: text for a bool, a number for text, and text digits for a
    // count. Each is left at its default without conversion, and conflict_handle is missing
    // altogether.
    PObject mistyped;
    mistyped["encryption"] = "yes";
    mistyped["task_name"] = 12;
    mistyped["total_count"] = "12";
    const FileRestoreTask restore = PObjectToFileRestoreTask(mistyped);
    EXPECT_FALSE(restore.encryption);
    EXPECT_EQ(restore.task_name, "");
    EXPECT_EQ(restore.total_count, 0u);
    EXPECT_EQ(restore.conflict_handle, "");
}

TEST(RunningTaskRecords, TheRestoreSessionTextCarriesTheRunningTaskId) {
    RunningTask task;
    task.id = 17;
    task.type = 1;
    // The id and type go into the session as "AgentRestore-id17-type1". Parsing takes the number
    // after "AgentRestore-id" and gives 0 when there are no digits or the prefix differs.
    const std::string session = getRestoreTaskUniqueSession(task);
    EXPECT_EQ(session, "AgentRestore-id17-type1");
    EXPECT_EQ(parseRunningTaskIdFromSession(session), 17u);
    EXPECT_EQ(parseRunningTaskIdFromSession("AgentRestore-id"), 0u);
    EXPECT_EQ(parseRunningTaskIdFromSession("Other-id17-type1"), 0u);
}

} // namespace
