#pragma once

#include "ui-agent/common/backup_kinds.h"

#include <json/value.h>

#include <cstdint>
#include <set>
#include <string>

class PObject;

// The task template a server applies to a device it links: the settings of
// the backup task it is about to create. Its map form is what the daemon
// passes on from the server; the JSON object form uses the server's own key
// names. The six JSON members hold free-form objects owned by the server.
class TaskTemplate {
public:
    TaskTemplate();

    void Clear();

    PObject toPObject() const;
    void fromPObject(const PObject &map);
    Json::Value toJson() const;
    void fromJson(const Json::Value &object);

    // The settings a newly chosen backup type starts with.
    void toDefault(vanenvk::BackupType type);

    uint64_t id;
    int32_t priority_order;
    int32_t target_type;
    uint32_t target_id;
    vanenvk::BackupType backup_type;
    int32_t platform_type;
    std::string template_name;
    vanenvk::SourceType source_type;
    bool backup_external;
    Json::Value sched_content;
    std::string share_name;
    Json::Value retention_policy;
    Json::Value pre_post_script_setting;
    int32_t bandwidth;
    bool enable_notify;
    bool enable_encrypt_transfer;
    bool enable_compress_transfer;
    bool enable_verification;
    Json::Value verification_policy;
    bool enable_app_aware_bkp;
    std::set<uint32_t> users_permissioned;
    std::set<uint32_t> groups_permissioned;
    bool instant_backup;
    bool is_default;
    Json::Value backup_cache_content;
    Json::Value bandwidth_content;
    bool enable_shutdown_after_complete;
    bool enable_windows_working_state;
    bool enable_wake_up;
};
