/*
 * Converts a task template among three forms: its fields, the daemon's map and the server's JSON
 * object. In the map, each of the six free-form JSON members travels as compact one-line text and
 * the id sets travel as arrays. The JSON object embeds those members directly and uses
 * template_id, users and groups as keys. fromPObject overwrites every scalar and both sets but
 * keeps a JSON member whose text will not read, while fromJson changes only the fields whose keys
 * are present with a usable type. toDefault lays one backup type's starting settings over whatever
 * the template already holds.
 */
#include "ui-agent/common/task_template.h"

#include "core/lib/json/bounded_json.h"
#include "lib/protocol/pobject.h"

#include <json/writer.h>

namespace {

// The compact one-line form the map carries: no spaces, one line feed at the
// end ("null\n" for a null value). The server and stored maps expect exactly
// this, so it must not follow the library's default (indented) writer.
std::string compactText(const Json::Value &value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    // writeString ends without a line feed, so one is added: an object with a = 1 becomes {"a":1}
    // followed by a line feed.
    return Json::writeString(builder, value) + "\n";
}

// JsonCpp refuses to empty or index a member holding one number, text or
// bool; such a member becomes an object first.
void makeContainer(Json::Value &value) {
    if (!value.isNull() && !value.isObject() && !value.isArray()) {
        value = Json::Value(Json::objectValue);
    }
}

// Unlike makeContainer, this also turns an array into an object, so keys can be set on it. A null
// is kept, because JsonCpp turns a null into an object the first time a key is set on it.
void makeObject(Json::Value &value) {
    if (!value.isNull() && !value.isObject()) {
        value = Json::Value(Json::objectValue);
    }
}

// A null stays null, an object or array is emptied but keeps its kind, and a number, text or bool
// becomes an empty object.
void emptyMember(Json::Value &value) {
    makeContainer(value);
    value.clear();
}

void readMember(const PObject &map, const char *key, Json::Value &member) {
    // An absent key gives an empty text, which does not parse and leaves the
    // member as it was; the outcome is not checked, as the server's text is
    // shown as far as it reads. A text nested too deep to read safely is
    // refused and, like an absent one, leaves the member as it was.
    Json::Value read;
    // read starts null, so the member is replaced when parse reports true, or when it leaves
    // anything in read even after a failed parse.
    if (boundedjson::parse(map[key].asString(), read, std::string("the template's ") + key) ||
        !read.isNull()) {
        member = std::move(read);
    }
}

PObject idArray(const std::set<uint32_t> &ids) {
    // The set yields its ids in ascending order, so the array comes out sorted and without
    // repeats.
    PObject out;
    for (uint32_t id : ids) {
        PObject element;
        element = id;
        out.asArray().push_back(element);
    }
    return out;
}

void readIds(const PObject &value, std::set<uint32_t> &ids) {
    // The set is cleared first, so a null, missing or non-array entry leaves it empty; repeated
    // ids in the array collapse to one.
    ids.clear();
    if (!value.isArray()) {
        return;
    }
    for (const PObject &element : value.asArray()) {
        ids.insert(element.asUInt32());
    }
}

Json::Value jsonIds(const std::set<uint32_t> &ids) {
    // Unlike idArray, an empty set still gives an empty array, [] in the server's form.
    Json::Value out(Json::arrayValue);
    for (uint32_t id : ids) {
        out.append(Json::Value(static_cast<Json::UInt>(id)));
    }
    return out;
}

void readJsonIds(const Json::Value &value, std::set<uint32_t> &ids) {
    ids.clear();
    if (!value.isArray()) {
        return;
    }
    for (const Json::Value &element : value) {
        // JsonCpp counts a null or a bool as convertible to unsigned, but not a negative number, a
        // text or an object: [3, -1, "x", 3, null] gives {0, 3}.
        if (element.isConvertibleTo(Json::uintValue)) {
            ids.insert(element.asUInt());
        }
    }
}

} // namespace

TaskTemplate::TaskTemplate() {
    // The header gives the fields no initial values, so Clear is what sets each one.
    Clear();
}

// In a freshly built template the JSON members are null, and emptyMember leaves them null. On a
// later Clear, an object or array member is emptied but keeps its kind.
void TaskTemplate::Clear() {
    id = 0;
    priority_order = -1;
    target_type = 0;
    target_id = 0;
    backup_type = vanenvk::BACKUP_TYPE_PC;
    platform_type = 0;
    template_name.clear();
    source_type = vanenvk::SOURCE_TYPE_ENTIRE_DEVICE;
    backup_external = true;
    emptyMember(sched_content);
    share_name.clear();
    emptyMember(retention_policy);
    emptyMember(pre_post_script_setting);
    bandwidth = 0;
    enable_notify = false;
    enable_encrypt_transfer = false;
    enable_compress_transfer = false;
    enable_verification = false;
    emptyMember(verification_policy);
    enable_app_aware_bkp = false;
    users_permissioned.clear();
    groups_permissioned.clear();
    instant_backup = false;
    is_default = false;
    emptyMember(backup_cache_content);
    emptyMember(bandwidth_content);
    enable_shutdown_after_complete = false;
    enable_windows_working_state = false;
    enable_wake_up = false;
}

PObject TaskTemplate::toPObject() const {
    PObject map;
    map["id"] = static_cast<unsigned long long>(id);
    map["priority_order"] = priority_order;
    map["target_type"] = target_type;
    map["target_id"] = target_id;
    map["backup_type"] = static_cast<int>(backup_type);
    map["platform_type"] = platform_type;
    map["template_name"] = template_name;
    map["source_type"] = static_cast<int>(source_type);
    map["backup_external"] = backup_external;
    // Each free-form member is written as its compact text rather than as a nested value;
    // readMember parses it back.
    map["sched_content"] = compactText(sched_content);
    map["share_name"] = share_name;
    map["retention_policy"] = compactText(retention_policy);
    map["pre_post_script_setting"] = compactText(pre_post_script_setting);
    map["bandwidth"] = bandwidth;
    map["enable_notify"] = enable_notify;
    map["enable_encrypt_transfer"] = enable_encrypt_transfer;
    map["enable_compress_transfer"] = enable_compress_transfer;
    map["enable_verification"] = enable_verification;
    map["verification_policy"] = compactText(verification_policy);
    map["enable_app_aware_bkp"] = enable_app_aware_bkp;
    // An empty set stays a null entry: that is how the server sends it.
    map["users_permissioned"] = idArray(users_permissioned);
    map["groups_permissioned"] = idArray(groups_permissioned);
    map["instant_backup"] = instant_backup;
    map["is_default"] = is_default;
    map["backup_cache_content"] = compactText(backup_cache_content);
    map["bandwidth_content"] = compactText(bandwidth_content);
    map["enable_shutdown_after_complete"] = enable_shutdown_after_complete;
    map["enable_windows_working_state"] = enable_windows_working_state;
    map["enable_wake_up"] = enable_wake_up;
    return map;
}

void TaskTemplate::fromPObject(const PObject &map) {
    // Every scalar and both sets are assigned from the map whether or not their keys are there.
    // Only the six free-form members can keep their old values, through readMember.
    id = map["id"].asUInt64();
    priority_order = map["priority_order"].asInt32();
    target_type = map["target_type"].asInt32();
    target_id = map["target_id"].asUInt32();
    backup_type = static_cast<vanenvk::BackupType>(map["backup_type"].asInt32());
    platform_type = map["platform_type"].asInt32();
    template_name = map["template_name"].asString();
    source_type = static_cast<vanenvk::SourceType>(map["source_type"].asInt32());
    backup_external = map["backup_external"].asBool();
    readMember(map, "sched_content", sched_content);
    share_name = map["share_name"].asString();
    readMember(map, "retention_policy", retention_policy);
    readMember(map, "pre_post_script_setting", pre_post_script_setting);
    bandwidth = map["bandwidth"].asInt32();
    enable_notify = map["enable_notify"].asBool();
    enable_encrypt_transfer = map["enable_encrypt_transfer"].asBool();
    enable_compress_transfer = map["enable_compress_transfer"].asBool();
    enable_verification = map["enable_verification"].asBool();
    readMember(map, "verification_policy", verification_policy);
    enable_app_aware_bkp = map["enable_app_aware_bkp"].asBool();
    readIds(map["users_permissioned"], users_permissioned);
    readIds(map["groups_permissioned"], groups_permissioned);
    instant_backup = map["instant_backup"].asBool();
    is_default = map["is_default"].asBool();
    readMember(map, "backup_cache_content", backup_cache_content);
    readMember(map, "bandwidth_content", bandwidth_content);
    enable_shutdown_after_complete = map["enable_shutdown_after_complete"].asBool();
    enable_windows_working_state = map["enable_windows_working_state"].asBool();
    enable_wake_up = map["enable_wake_up"].asBool();
}

Json::Value TaskTemplate::toJson() const {
    // The server's key names differ from the map's in three places: template_id for id, and users
    // and groups for the two id sets.
    Json::Value out(Json::objectValue);
    out["template_id"] = static_cast<Json::UInt64>(id);
    out["priority_order"] = priority_order;
    out["target_type"] = target_type;
    out["target_id"] = static_cast<Json::UInt>(target_id);
    out["backup_type"] = static_cast<Json::Int>(backup_type);
    out["platform_type"] = platform_type;
    out["template_name"] = template_name;
    out["source_type"] = static_cast<Json::Int>(source_type);
    out["backup_external"] = backup_external;
    // Free-form members go in as JSON values, not as text, each one copied whole.
    out["sched_content"] = sched_content;
    out["share_name"] = share_name;
    out["retention_policy"] = retention_policy;
    out["pre_post_script_setting"] = pre_post_script_setting;
    out["bandwidth"] = bandwidth;
    out["enable_notify"] = enable_notify;
    out["enable_encrypt_transfer"] = enable_encrypt_transfer;
    out["enable_compress_transfer"] = enable_compress_transfer;
    out["enable_verification"] = enable_verification;
    out["verification_policy"] = verification_policy;
    out["enable_app_aware_bkp"] = enable_app_aware_bkp;
    out["users"] = jsonIds(users_permissioned);
    out["groups"] = jsonIds(groups_permissioned);
    out["instant_backup"] = instant_backup;
    out["is_default"] = is_default;
    out["backup_cache_content"] = backup_cache_content;
    out["bandwidth_content"] = bandwidth_content;
    out["enable_shutdown_after_complete"] = enable_shutdown_after_complete;
    out["enable_windows_working_state"] = enable_windows_working_state;
    out["enable_wake_up"] = enable_wake_up;
    return out;
}

namespace {

// Readers of one key that leave the field alone when the key is absent or
// of a type that cannot stand for it (JsonCpp would throw on the latter).
bool present(const Json::Value &object, const char *key) {
    // A non-object, null included, counts as having no keys, so every reader below then leaves its
    // field alone.
    return object.isObject() && object.isMember(key);
}

template <class T> void readInt(const Json::Value &object, const char *key, T &field) {
    // isConvertibleTo also lets through a null, a bool or an in-range real. A bandwidth of null
    // sets 0, true sets 1 and 2.9 sets 2, while the text "5" leaves the field as it was.
    if (present(object, key) && object[key].isConvertibleTo(Json::intValue)) {
        field = static_cast<T>(object[key].asInt());
    }
}

template <class T> void readUInt(const Json::Value &object, const char *key, T &field) {
    // This is stricter than readInt: only a non-negative whole number within 64 bits passes, so a
    // null or bool leaves the field alone. The cast then keeps what fits in T, so target_id takes
    // the low 32 bits.
    if (present(object, key) && object[key].isUInt64()) {
        field = static_cast<T>(object[key].asUInt64());
    }
}

void readBool(const Json::Value &object, const char *key, bool &field) {
    // A number or a null also passes: 0 and null give false, and any other number gives true.
    if (present(object, key) && object[key].isConvertibleTo(Json::booleanValue)) {
        field = object[key].asBool();
    }
}

void readText(const Json::Value &object, const char *key, std::string &field) {
    // Numbers, bools and null also pass: 7 is stored as the text 7, and null as an empty text.
    if (present(object, key) && object[key].isConvertibleTo(Json::stringValue)) {
        field = object[key].asString();
    }
}

void readValue(const Json::Value &object, const char *key, Json::Value &field) {
    // Any present value, null included, replaces the member whole; keys that the new value lacks
    // are not kept from the old one.
    if (present(object, key)) {
        field = object[key];
    }
}

void readIdKey(const Json::Value &object, const char *key, std::set<uint32_t> &ids) {
    // A present key whose value is not an array still empties the set, through readJsonIds.
    if (present(object, key)) {
        readJsonIds(object[key], ids);
    }
}

} // namespace

// Only present, usable keys are applied, so this overlays the object on the current fields.
// Starting from a cleared template gives a read of the object alone.
void TaskTemplate::fromJson(const Json::Value &object) {
    readUInt(object, "template_id", id);
    readInt(object, "priority_order", priority_order);
    readInt(object, "target_type", target_type);
    readUInt(object, "target_id", target_id);
    readInt(object, "backup_type", backup_type);
    readInt(object, "platform_type", platform_type);
    readText(object, "template_name", template_name);
    readInt(object, "source_type", source_type);
    readBool(object, "backup_external", backup_external);
    readText(object, "share_name", share_name);
    readValue(object, "sched_content", sched_content);
    readValue(object, "retention_policy", retention_policy);
    readInt(object, "bandwidth", bandwidth);
    readBool(object, "enable_notify", enable_notify);
    readBool(object, "enable_encrypt_transfer", enable_encrypt_transfer);
    readBool(object, "enable_compress_transfer", enable_compress_transfer);
    readBool(object, "enable_verification", enable_verification);
    readValue(object, "verification_policy", verification_policy);
    readValue(object, "pre_post_script_setting", pre_post_script_setting);
    readBool(object, "enable_app_aware_bkp", enable_app_aware_bkp);
    readIdKey(object, "users", users_permissioned);
    readIdKey(object, "groups", groups_permissioned);
    readBool(object, "instant_backup", instant_backup);
    readBool(object, "is_default", is_default);
    readValue(object, "backup_cache_content", backup_cache_content);
    readValue(object, "bandwidth_content", bandwidth_content);
    readBool(object, "enable_shutdown_after_complete", enable_shutdown_after_complete);
    readBool(object, "enable_windows_working_state", enable_windows_working_state);
    readBool(object, "enable_wake_up", enable_wake_up);
}

void TaskTemplate::toDefault(vanenvk::BackupType type) {
    // Only the fields set here change; id, template_name, share_name, both targets, platform_type,
    // bandwidth, both sets, retention_policy and the remaining flags keep their values.
    backup_type = type;

    // The schedule is emptied before keys go in, so no key from the earlier schedule survives; a
    // null or an array is then made an object.
    emptyMember(sched_content);
    makeObject(sched_content);
    sched_content["schedule_setting_type"] = Json::UInt(1);
    sched_content["repeat_type"] = "Weekly";
    sched_content["run_hour"] = 22;
    sched_content["run_min"] = 0;
    Json::Value weekdays(Json::arrayValue);
    // run_weekday is filled with 1 to 5, giving [1,2,3,4,5].
    for (int day = 1; day <= 5; ++day) {
        weekdays.append(day);
    }
    sched_content["run_weekday"] = weekdays;

    // verification_policy becomes the plain number 120, whatever object or value it held before.
    verification_policy = 120;
    // This is on for every backup type except BACKUP_TYPE_PC.
    enable_app_aware_bkp = type != vanenvk::BACKUP_TYPE_PC;
    enable_verification = false;
    enable_encrypt_transfer = true;
    enable_compress_transfer = true;

    // makeObject does not empty anything, so keys already in backup_cache_content,
    // bandwidth_content and pre_post_script_setting stay beside the ones set here.
    makeObject(backup_cache_content);
    backup_cache_content["cached_enabled"] = false;

    enable_shutdown_after_complete = false;
    enable_windows_working_state = false;
    enable_wake_up = false;

    makeObject(bandwidth_content);
    bandwidth_content["enable"] = false;
    bandwidth_content["backup_bandwidth_number"] = 0;
    bandwidth_content["backup_bandwidth_base"] = 0;

    makeObject(pre_post_script_setting);
    pre_post_script_setting["script_exec_mode"] = 0;
    pre_post_script_setting["pre_script_path"] = "";
    pre_post_script_setting["post_script_path"] = "";
}
