/*
 * Describes, for each activity-log type code, how renderEntry builds its text: the catalogue key,
 * the form of the plain and of the rich text, the event keys whose values fill numbered markers,
 * and flags. Fixed rows show the catalogue text alone. Named rows fill its "{name}" placeholders
 * straight from the event. Numbered and FilledFirst rows fill numbered markers from the listed
 * values in order. findLogType binary-searches kRows, so the rows must stay in ascending type
 * order, while two short code-to-key lists give the catalogue keys for trigger event and auth
 * reason codes found inside events.
 */
#include "ui-agent/event-table-widget/log_type_table.h"

#include <algorithm>
#include <iterator>

namespace eventlog {
namespace {

using F = TextForm;

// Reads the key as a JSON string: a number or boolean under it shows as empty, and the string is
// escaped when the text goes into markup that needs it.
constexpr ValueSpec text(const char *key) {
    return {ValueFrom::Text, key};
}
// Adds a value with no key. In a plain text its marker is replaced by nothing instead of staying
// in the text, as in rows 1704, 1713, 7048 and 7052.
constexpr ValueSpec empty() {
    // The null key tells valueText to skip the lookup altogether.
    return {ValueFrom::Empty, nullptr};
}
// Reads the key as an integer code and shows the trigger event's catalogue name. Code 3 gives the
// "event_startup" text, a missing value counts as 0 and gives "event_unknown", and an unlisted
// code gives an empty text.
constexpr ValueSpec triggerEvent(const char *key) {
    return {ValueFrom::TriggerEvent, key};
}
// Reads the key as an integer code and shows the catalogue text of its auth reason. An unlisted or
// missing code shows the "internal_error" text, and neither result is escaped.
constexpr ValueSpec authReason(const char *key) {
    return {ValueFrom::AuthReason, key};
}
// The inode number arrives as a JSON number; a row that only took strings
// would leave the defective file unnamed.
constexpr ValueSpec asNamed(const char *key) {
    // The value goes through the whole-number conversion, so 1234567.0 shows as 1234567, and is
    // escaped like a text value. Row 7106 uses it only in its rich Numbered form, because its
    // plain Named form reads the event's keys directly.
    return {ValueFrom::AsNamed, key};
}

// type, catalogue key, plain form, rich form, numbered values in order, flags
// clang-format off
const LogTypeRow kRows[] = {
    {1000, "internal_error", F::Fixed, F::Fixed, {}},
    {1101, "task_start", F::Numbered, F::Numbered, {text("task_name")}},
    {1102, "task_finish", F::Numbered, F::Numbered, {text("task_name")}},
    {1103, "task_cancel", F::Numbered, F::Numbered, {text("task_name")}},
    {1104, "task_error", F::Numbered, F::Numbered, {text("task_name")}},
    {1108, "task_partial_success", F::Numbered, F::Numbered, {text("task_name")}},
    {1115, "task_start_by_event", F::Numbered, F::Numbered, {text("task_name"), triggerEvent("trigger_event")}},
    {1124, "task_ignored_by_backup_window", F::Numbered, F::Numbered, {text("task_name")}},
    {1132, "task_paused_by_backup_window", F::Numbered, F::Numbered, {text("task_name")}},
    {1133, "task_resumed_by_backup_window", F::Numbered, F::Numbered, {text("task_name")}},
    {1137, "task_same_backup_exist", F::Numbered, F::Numbered, {text("task_name")}},
    {1145, "task_cancelled_by_backup_window", F::Numbered, F::Numbered, {text("task_name")}},
    {1201, "restore_start", F::Numbered, F::Numbered, {text("destination")}},
    {1202, "restore_cancel", F::Numbered, F::Numbered, {text("destination")}},
    {1203, "restore_finish", F::Numbered, F::Numbered, {text("destination")}},
    {1204, "restore_error", F::Numbered, F::Numbered, {text("destination")}},
    {1208, "restore_partial_success", F::Numbered, F::Numbered, {text("destination")}},
    {1553, "job_forbidden", F::Numbered, F::Numbered, {text("share")}},
    {1556, "job_reason_encrypted_storage_mount", F::Numbered, F::Numbered, {text("task_name")}},
    {1701, "verification_qhm_not_installed", F::Fixed, F::Fixed, {}},
    {1702, "verification_qhm_not_supported", F::Fixed, F::Fixed, {}},
    {1703, "verification_qhm_no_cluster", F::Fixed, F::Fixed, {}},
    {1704, "verification_create_images_error", F::Numbered, F::Numbered, {empty()}},
    {1705, "verification_create_video_error", F::Numbered, F::Numbered, {text("task_name")}},
    {1706, "verification_start", F::Numbered, F::Numbered, {text("task_name")}},
    {1707, "verification_success", F::Numbered, F::Numbered, {text("task_name")}},
    {1708, "verification_partial_success", F::Numbered, F::Numbered, {text("task_name")}},
    {1709, "verification_error", F::Numbered, F::Numbered, {text("task_name")}},
    {1710, "verification_cancel", F::Numbered, F::Numbered, {text("task_name")}},
    {1711, "client_verification_report_success", F::Fixed, F::Fixed, {}},
    {1712, "verification_qhm_no_same_volume", F::Named, F::Named, {}},
    {1713, "verification_mount_test_error", F::Numbered, F::Numbered, {empty()}},
    {1714, "verification_kvos_not_supported", F::Named, F::Named, {}},
    {1715, "verification_activate_codec_error", F::Numbered, F::Numbered, {text("task_name")}},
    {1716, "verification_qhm_no_volume", F::Named, F::Named, {}},
    {1780, "verification_img_mount_test_failed", F::Named, F::Named, {}},
    {1802, "qhm_webapi_error_poweron_guest", F::Fixed, F::Fixed, {}},
    {1803, "qhm_webapi_error_poweroff_guest", F::Fixed, F::Fixed, {}},
    {1804, "qhm_webapi_error_poweron_guest_sel_host", F::Fixed, F::Fixed, {}},
    {1805, "qhm_webapi_error_task_q_reach_max", F::Fixed, F::Fixed, {}},
    {4005, "storage_not_support_older_version", F::Fixed, F::Fixed, {}},
    {4006, "storage_not_support_newer_version", F::Fixed, F::Fixed, {}},
    {4016, "storage_in_busy_stage", F::Fixed, F::Fixed, {}},
    {5001, "log_connection", F::Numbered, F::Numbered, {text("server_ip"), text("username")}, kPercentText},
    {5017, "os_not_support", F::Fixed, F::Fixed, {}},
    {6003, "path_restore", F::Numbered, F::Numbered, {text("path")}},
    {6004, "path_restore_skip", F::Numbered, F::Numbered, {text("path")}},
    {6005, "path_restore_overwrite", F::Numbered, F::Numbered, {text("path")}},
    {6006, "path_restore_error", F::Numbered, F::Numbered, {text("path")}},
    {6011, "path_restore_not_support", F::Numbered, F::Numbered, {text("path")}},
    {6015, "path_restore_parent_not_exist", F::Named, F::Named, {}},
    {6016, "path_restore_parent_type_conflict", F::Named, F::Named, {}},
    {6017, "path_restore_no_permission", F::Numbered, F::Numbered, {text("path")}},
    {6018, "path_restore_source_error", F::Numbered, F::Numbered, {text("path"), text("error_code")}},
    {6019, "path_restore_metadata_error", F::Numbered, F::Numbered, {text("path")}},
    {6020, "path_restore_no_space", F::Numbered, F::Numbered, {text("path")}},
    {6021, "path_restore_not_support_remote", F::Numbered, F::Numbered, {text("path")}},
    {7001, "pc_collect_device_spec", F::Fixed, F::Fixed, {}},
    {7002, "pc_take_snapshot_start", F::Numbered, F::Numbered, {text("volume_name")}},
    {7003, "pc_take_snapshot_finish", F::Numbered, F::Numbered, {text("volume_name")}},
    {7004, "pc_take_snapshot_finish_error", F::Numbered, F::Numbered, {text("volume_name"), text("error_code")}},
    {7005, "pc_take_snapshot_set_start", F::Numbered, F::Numbered, {text("volume_name")}},
    {7006, "pc_take_snapshot_set_finish", F::Numbered, F::Numbered, {text("volume_name")}},
    {7007, "pc_take_snapshot_set_finish_error", F::Numbered, F::Numbered, {text("volume_name")}},
    {7009, "pc_upload_device_spec_start", F::Fixed, F::Fixed, {}},
    {7010, "pc_upload_device_spec_finish", F::Fixed, F::Fixed, {}},
    {7011, "pc_upload_device_spec_finish_error", F::Fixed, F::Fixed, {}},
    {7012, "pc_upload_volume_start", F::Numbered, F::Numbered, {text("volume_name")}, kCbtMark},
    {7013, "pc_upload_volume_finish", F::Numbered, F::Numbered, {text("volume_name")}},
    {7014, "pc_upload_volume_finish_error", F::Numbered, F::Numbered, {text("volume_name")}},
    {7016, "log_pc_update_agent_error", F::Fixed, F::Fixed, {}},
    {7019, "err_heartbeat_auth", F::FilledFirst, F::FilledFirst, {authReason("error_code")}, kPercentText},
    {7020, "pc_read_snapshot_error", F::FilledFirst, F::FilledFirst, {text("error_code")}},
    {7021, "pc_snapshot_not_found", F::Numbered, F::Numbered, {text("volume_name")}},
    {7031, "pc_cache_base_snapshot_not_found", F::Numbered, F::Numbered, {text("task_name")}},
    {7035, "pc_cache_cbt_initialize_fail", F::Numbered, F::Numbered, {text("task_name")}},
    {7036, "pc_unsupported_dynamic_volume", F::Numbered, F::Numbered, {text("volume_name")}},
    {7037, "pc_unsupported_file_system", F::Numbered, F::Numbered, {text("volume_name")}},
    {7038, "pc_backup_access_denied", F::Numbered, F::Numbered, {text("volume_name"), text("error_code")}},
    {7039, "pc_backup_sector_not_found", F::Numbered, F::Numbered, {text("volume_name"), text("error_code")}},
    {7040, "pc_backup_path_not_found", F::Numbered, F::Numbered, {text("volume_name"), text("error_code")}},
    {7041, "pc_backup_invalid_function", F::Numbered, F::Numbered, {text("volume_name"), text("error_code")}},
    {7042, "pc_snapshot_open_error", F::Numbered, F::Numbered, {text("volume_name"), text("error_code")}},
    {7043, "pc_backup_device_busy", F::Numbered, F::Numbered, {text("volume_name"), text("error_code")}},
    {7044, "pc_snapshot_skip_bad_cluster", F::Named, F::Named, {}},
    {7045, "pc_exec_pre_script", F::Fixed, F::Fixed, {}},
    {7046, "pc_exec_pre_script_ignore_failure", F::Named, F::Named, {}},
    {7047, "pc_exec_pre_script_error", F::Named, F::Named, {}},
    {7048, "pc_exec_pre_script_timeout", F::Numbered, F::Numbered, {empty()}},
    {7049, "pc_exec_post_script", F::Fixed, F::Fixed, {}},
    {7050, "pc_exec_post_script_ignore_failure", F::Named, F::Named, {}},
    {7051, "pc_exec_post_script_error", F::Named, F::Named, {}},
    {7052, "pc_exec_post_script_timeout", F::Numbered, F::Numbered, {empty()}},
    {7053, "pc_exec_script_client_can_not_access", F::Fixed, F::Fixed, {}},
    {7054, "pc_exec_script_server_can_not_access", F::Fixed, F::Fixed, {}},
    {7055, "pc_exec_script_size_too_large", F::Fixed, F::Fixed, {}},
    {7057, "pc_upload_volume_backup_cache_read_start", F::Numbered, F::Numbered, {text("volume_name")}},
    {7058, "pc_upload_volume_backup_cache_read_finish", F::Numbered, F::Numbered, {text("volume_name")}},
    {7059, "pc_upload_volume_backup_cache_read_finish_error", F::Numbered, F::Numbered, {text("volume_name")}},
    {7060, "pc_cache_create_file_error", F::Numbered, F::Numbered, {text("error_code")}},
    {7061, "pc_cache_read_file_error", F::Numbered, F::Numbered, {text("error_code")}},
    {7062, "pc_cache_write_file_error", F::Numbered, F::Numbered, {text("error_code")}},
    {7063, "pc_upload_volume_backup_cache_write_start", F::Numbered, F::Numbered, {text("volume_name")}},
    {7064, "pc_upload_volume_backup_cache_write_finish", F::Numbered, F::Numbered, {text("volume_name")}},
    {7065, "pc_upload_volume_backup_cache_write_finish_error", F::Numbered, F::Numbered, {text("volume_name")}},
    {7066, "pc_cache_storage_quota_full", F::Named, F::Named, {}},
    {7067, "pc_upload_script_output_file_error", F::Fixed, F::Fixed, {}},
    {7068, "pc_exclude_volume_removable", F::Named, F::Named, {}},
    {7069, "pc_exclude_volume_external", F::Named, F::Named, {}},
    {7070, "pc_exclude_volume_unsupported_bus", F::Named, F::Named, {}},
    {7071, "pc_exclude_volume_unsupported_device", F::Named, F::Named, {}},
    {7072, "pc_exclude_volume_unsupported_fs", F::Named, F::Named, {}},
    {7073, "pc_exclude_volume_unknown_fs", F::Named, F::Named, {}},
    {7074, "pc_exclude_volume_info_error", F::Named, F::Named, {}},
    {7075, "pc_shadow_not_found", F::Named, F::Named, {}},
    {7076, "windows_take_snapshot_finish_error", F::Numbered, F::Numbered, {text("error_code"), text("volume_name")}},
    {7077, "windows_read_snapshot_error", F::Numbered, F::Numbered, {text("error_code")}},
    {7078, "windows_snapshot_open_error", F::Numbered, F::Numbered, {text("error_code"), text("volume_name")}},
    {7079, "windows_backup_access_denied", F::Numbered, F::Numbered, {text("error_code"), text("volume_name")}},
    {7080, "windows_backup_sector_not_found", F::Numbered, F::Numbered, {text("error_code"), text("volume_name")}},
    {7081, "windows_backup_path_not_found", F::Numbered, F::Numbered, {text("error_code"), text("volume_name")}},
    {7082, "windows_backup_invalid_function", F::Numbered, F::Numbered, {text("error_code"), text("volume_name")}},
    {7083, "pc_snapshot_no_available_volume", F::Fixed, F::Fixed, {}},
    {7085, "pc_create_cache_volume", F::Named, F::Named, {}},
    {7086, "pc_cache_not_found", F::Numbered, F::Numbered, {text("image_name")}},
    {7087, "pc_exclude_volume_unrecognize", F::Named, F::Named, {}},
    {7088, "pc_snapshot_need_full_access", F::Numbered, F::Numbered, {text("volume_name")}},
    {7089, "pc_asr_failed", F::Numbered, F::Numbered, {text("error_code"), text("volume_name")}},
    {7090, "pc_mac_snapshot_not_found", F::Numbered, F::Numbered, {text("volume_name")}},
    {7091, "pc_upload_need_kext_allow", F::Named, F::Named, {}},
    {7092, "pc_failed_read_pw_file", F::Named, F::Named, {}},
    {7093, "pc_failed_login_hidden_user", F::Named, F::Named, {}},
    {7094, "pc_mac_base_snapshot_not_found", F::Numbered, F::Numbered, {text("volume_name")}},
    {7095, "pc_mount_volume_error", F::Numbered, F::Numbered, {text("volume_name")}},
    {7096, "pc_custom_volume_not_found", F::Numbered, F::Numbered, {text("mount_path")}},
    {7097, "pc_backup_need_full_disk_access", F::Named, F::Named, {}},
    {7098, "pc_regular_full_backup", F::Numbered, F::Named, {}},
    {7099, "pc_mac_fallback_full_backup", F::Numbered, F::Numbered, {text("error_code"), text("volume_name")}},
    {7100, "pc_cache_not_found_during_backup", F::Named, F::Named, {}},
    {7101, "pc_asr_failed_49244", F::Numbered, F::Numbered, {text("error_code"), text("volume_name")}},
    {7104, "pc_exclude_volume_apfs_not_4k", F::Named, F::Named, {}},
    {7105, "pc_volume_fsck_fail", F::Named, F::Numbered, {text("volume_name")}},
    {7106, "pc_volume_inode_corrupt", F::Named, F::Numbered, {asNamed("inode_number"), text("volume_name")}},
    {8001, "reason_no_space", F::Fixed, F::Fixed, {}},
    {8002, "reason_no_perm", F::Fixed, F::Fixed, {}},
    {8003, "reason_no_quota", F::Fixed, F::Fixed, {}},
    {8004, "reason_readonly_fs", F::Fixed, F::Fixed, {}},
    {8005, "reason_io_err", F::Fixed, F::Fixed, {}},
    {8006, "reason_data_corrupt", F::Fixed, F::Fixed, {}},
};
// clang-format on

struct CodeKey {
    // One entry of a code-to-key list: the integer code read from the event, paired with the
    // catalogue key of its text.
    int code;
    const char *key;
};

// Searched linearly, so order does not matter here. A code missing from the list gives no key, and
// getTriggerEventString then shows an empty name.
const CodeKey kTriggerEvents[] = {
    {0, "event_unknown"},
    {1, "event_screen_lock"},
    {2, "event_log_off"},
    {3, "event_startup"},
};

// Also searched linearly. An unlisted code falls back in authReasonKey to "internal_error", the
// same key that row 1000 uses.
const CodeKey kAuthReasons[] = {
    {4096, "err_user_not_found"},
    {4100, "err_user_expired"},
    {4105, "err_reason_user_no_privilege"},
    {4106, "err_device_removed"},
    {4110, "err_service_offline_short"},
    {16385, "err_reason_version_too_low"},
    {53249, "err_ip_not_allow"},
    {53250, "err_different_server_short"},
};

// std::find_if returns the first match, so an earlier entry would win over a later one with the
// same code; reaching end means no match and gives a null key.
const char *lookup(const CodeKey *begin, const CodeKey *end, int code) {
    const CodeKey *found =
        std::find_if(begin, end, [code](const CodeKey &entry) { return entry.code == code; });
    return found == end ? nullptr : found->key;
}

} // namespace

// lower_bound needs kRows sorted by type, as they are; a row added out of order can make lookups
// of it or its neighbours fail. For example, 7019 lands on its own row and matches, while 7018
// lands on row 7019, the types differ and the result is null, as it is for any code past 8006.
const LogTypeRow *findLogType(int type) {
    // Flags change the filling: kPercentText (rows 5001 and 7019) keeps the catalogue text as
    // loaded instead of numbering its placeholders, and kCbtMark (row 7012) appends " [CBT]" when
    // the event's "cbt" is true.
    const LogTypeRow *end = std::end(kRows);
    // Rows can mix forms: 7105 and 7106 have a Named plain text and a Numbered rich text with
    // listed values, and 7098 has a Numbered plain text with no values.
    const LogTypeRow *found = std::lower_bound(
        std::begin(kRows), end, type, [](const LogTypeRow &row, int t) { return row.type < t; });
    // The type check turns a lower_bound that landed on a larger type, or on end, into null.
    return (found != end && found->type == type) ? found : nullptr;
}

// Hands out the whole table for code that walks every type; count must not be null, and it
// receives the number of rows.
const LogTypeRow *logTypeRows(int *count) {
    *count = int(std::size(kRows));
    return kRows;
}

// A null result means the code is unlisted, and getTriggerEventString turns that into an empty
// name.
const char *triggerEventKey(int code) {
    return lookup(std::begin(kTriggerEvents), std::end(kTriggerEvents), code);
}

const char *authReasonKey(int code) {
    const char *key = lookup(std::begin(kAuthReasons), std::end(kAuthReasons), code);
    // Never null: unlisted codes, including the 0 that valueText reads from a missing value, map
    // to "internal_error".
    return key ? key : "internal_error";
}

} // namespace eventlog
