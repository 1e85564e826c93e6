/*
 * Tests how TaskTemplate moves between its fields, the PObject map form, the JSON form, and its
 * default and cleared states, plus the map form of TempDevice. The map form carries integers as
 * unsigned 64-bit values, id sets as sorted arrays, and six JSON members as serialized text. The
 * JSON form carries those members as values. Reading a map sets absent scalars to zero and absent
 * id sets to empty, but leaves an absent or unreadable JSON member as it was. toDefault and Clear
 * must cope with JSON members that hold a plain number, string or array instead of an object.
 */
#include "lib/protocol/pobject.h"
#include "ui-agent/common/task_template.h"
#include "ui-agent/common/temp_device.h"

#include <json/reader.h>
#include <json/writer.h>

#include <gtest/gtest.h>

namespace {

// The six members held as JsonCpp values and written into the map as JSON text; tests loop over
// them to check that each is treated alike.
const char *const kJsonMembers[] = {"retention_policy",     "sched_content",
                                    "verification_policy",  "pre_post_script_setting",
                                    "backup_cache_content", "bandwidth_content"};

// Assigning map_type makes the object an empty map, so fromPObject sees every key as absent.
PObject emptyMap() {
    PObject map;
    map = PObject::map_type();
    return map;
}

// Compact text: numbers compare by value whatever their JsonCpp type.
std::string compact(const Json::Value &value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// A syntax error fails the calling test with the text in the message and yields a null value.
Json::Value parsed(const char *text) {
    Json::Value value;
    EXPECT_TRUE(Json::Reader().parse(text, value)) << text;
    return value;
}

// A fresh template writes priority_order, whose default is -1, sign-extended to all 64 bits. Each
// JSON member that is still null is written as the text "null\n", with the writer's trailing
// newline. Both id sets are written as null, not as empty arrays, and the count pins the map at 29
// keys, so an added or dropped field is noticed.
TEST(TaskTemplateTest, FreshTemplateMapForm) {
    const PObject map = TaskTemplate().toPObject();
    EXPECT_EQ(map["priority_order"].asUInt64(), 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(map["backup_type"].asUInt64(), 2u);
    EXPECT_EQ(map["source_type"].asUInt64(), 1u);
    EXPECT_EQ(map["backup_external"].asUInt64(), 1u);
    EXPECT_EQ(map["enable_notify"].asUInt64(), 0u);
    EXPECT_TRUE(map["enable_wake_up"].isInteger());
    EXPECT_TRUE(map["template_name"].isString());
    for (const char *key : kJsonMembers) {
        EXPECT_EQ(map[key].asString(), "null\n") << key;
    }
    EXPECT_TRUE(map.hasMember("users_permissioned"));
    EXPECT_TRUE(map["users_permissioned"].isNull());
    EXPECT_TRUE(map["groups_permissioned"].isNull());
    EXPECT_EQ(map.getMembers().size(), 29u);
}

// Values at the edges of their types: an id above 32 bits, a negative priority, a 32-bit target
// above the signed range, and a name in UTF-8 bytes.
TEST(TaskTemplateTest, MapFormRoundTripsAndWritesCompactJson) {
    TaskTemplate t;
    t.id = 0x100000005ull;
    t.priority_order = -7;
    t.target_id = 0xFFFFFFF0u;
    t.template_name = "Nightly \xC3\xA9t\xC3\xA9";
    t.share_name = "share";
    t.sched_content = parsed(R"({"run_hour": 7, "run_weekday": [1, 3]})");
    // The set holds {4, 9} whatever order is given, so the array written below starts with 4.
    t.users_permissioned = {9, 4};
    t.enable_verification = true;

    const PObject map = t.toPObject();
    // JSON members are written compactly with one trailing newline.
    EXPECT_EQ(map["sched_content"].asString(), "{\"run_hour\":7,\"run_weekday\":[1,3]}\n");
    ASSERT_EQ(map["users_permissioned"].asArray().size(), 2u);
    EXPECT_EQ(map["users_permissioned"][size_t(0)].asUInt64(), 4u);
    // Unlike priority_order, the unsigned 32-bit target is widened without sign extension:
    // 0xFFFFFFF0 stays 0xFFFFFFF0 rather than becoming 0xFFFFFFFFFFFFFFF0.
    EXPECT_EQ(map["target_id"].asUInt64(), 0xFFFFFFF0u) << "zero-extended";

    TaskTemplate back;
    back.fromPObject(map);
    EXPECT_EQ(back.id, t.id);
    EXPECT_EQ(back.priority_order, -7);
    EXPECT_EQ(back.target_id, 0xFFFFFFF0u);
    EXPECT_EQ(back.template_name, t.template_name);
    EXPECT_EQ(back.sched_content, t.sched_content);
    EXPECT_EQ(back.users_permissioned, t.users_permissioned);
    EXPECT_TRUE(back.groups_permissioned.empty());
    EXPECT_TRUE(back.enable_verification);
    // backup_external was never set; its fresh value travels through the map and back.
    EXPECT_TRUE(back.backup_external);
}

TEST(TaskTemplateTest, EmptyMapGivesZerosAndKeepsJsonMembers) {
    TaskTemplate t;
    t.retention_policy = parsed(R"({"keep_all": true})");
    t.users_permissioned = {1, 2};
    t.template_name = "old";
    // With no keys, scalars whose fresh defaults differ (priority -1, backup_type 2, source_type
    // 1, backup_external true) all become zero or false, and the id set is emptied, yet the JSON
    // member with no text to read is left alone.
    t.fromPObject(emptyMap());
    EXPECT_EQ(t.priority_order, 0);
    EXPECT_EQ(t.backup_type, 0);
    EXPECT_EQ(t.source_type, 0);
    EXPECT_FALSE(t.backup_external);
    EXPECT_EQ(t.template_name, "");
    EXPECT_TRUE(t.users_permissioned.empty());
    EXPECT_EQ(t.retention_policy, parsed(R"({"keep_all": true})")) << "absent key keeps it";
}

TEST(TaskTemplateTest, IdSetsAreOrderedWithoutDuplicates) {
    PObject map;
    // The repeated 5 checks that duplicates collapse; 3 coming after 5 checks that the set, not
    // the input order, decides the output order.
    for (unsigned id : {5u, 3u, 5u}) {
        PObject element;
        element = id;
        map["groups_permissioned"].asArray().push_back(element);
    }
    // A non-array value for an id set reads as empty and replaces the preset {8} rather than
    // merging with it.
    map["users_permissioned"] = "not an array";
    TaskTemplate t;
    t.users_permissioned = {8};
    t.fromPObject(map);
    EXPECT_EQ(t.groups_permissioned, (std::set<uint32_t>{3, 5}));
    EXPECT_TRUE(t.users_permissioned.empty());
    // Writing back gives the sorted, duplicate-free array 3, 5.
    const PObject written = t.toPObject()["groups_permissioned"];
    ASSERT_EQ(written.asArray().size(), 2u);
    EXPECT_EQ(written[size_t(0)].asUInt64(), 3u);
    EXPECT_EQ(written[size_t(1)].asUInt64(), 5u);
}

// Any non-zero integer and any non-empty text count as true; the text "no" is not interpreted, so
// it reads true as well.
TEST(TaskTemplateTest, BoolsReadFromAnyNonEmptyValue) {
    const struct {
        const char *name;
        PObject value;
        bool expected;
    } cases[] = {
        {"integer 2", PObject(2ull), true}, {"integer 0", PObject(0ull), false},
        {"text", PObject("no"), true},      {"empty text", PObject(""), false},
        {"null", PObject(), false},
    };
    for (const auto &c : cases) {
        PObject map;
        map["enable_notify"] = c.value;
        TaskTemplate t;
        t.fromPObject(map);
        EXPECT_EQ(t.enable_notify, c.expected) << c.name;
    }
}

// The JSON form names the id template_id and the sets users and groups. It always writes both sets
// as arrays, even when empty, and carries JSON members as values, so an unset one is null here
// rather than the text "null".
TEST(TaskTemplateTest, JsonFormAlwaysHoldsTheIdArrays) {
    TaskTemplate t;
    t.id = 77;
    const Json::Value object = t.toJson();
    EXPECT_EQ(object["template_id"].asUInt64(), 77u);
    ASSERT_TRUE(object["users"].isArray());
    ASSERT_TRUE(object["groups"].isArray());
    EXPECT_EQ(object["users"].size(), 0u);
    EXPECT_TRUE(object["sched_content"].isNull()) << "a value, not its text";
    EXPECT_EQ(object["priority_order"].asInt(), -1);

    TaskTemplate filled;
    filled.users_permissioned = {1};
    filled.groups_permissioned = {2};
    // Reading the empty arrays back clears the preset sets, so an empty array is applied, not
    // skipped.
    filled.fromJson(object);
    EXPECT_TRUE(filled.users_permissioned.empty());
    EXPECT_TRUE(filled.groups_permissioned.empty());
    EXPECT_EQ(filled.id, 77u);
}

// After restoring the one changed field, comparing whole toJson outputs checks that nothing else
// moved, including the id, the set and the nested JSON.
TEST(TaskTemplateTest, FromJsonChangesOnlyThePresentKeys) {
    TaskTemplate t;
    t.id = 5;
    t.users_permissioned = {4};
    t.sched_content = parsed(R"({"a": 1})");
    t.enable_compress_transfer = true;
    const TaskTemplate before = t;
    t.fromJson(parsed(R"({"template_name": "Weekly"})"));
    EXPECT_EQ(t.template_name, "Weekly");
    t.template_name = before.template_name;
    EXPECT_EQ(t.toJson(), before.toJson());

    // Full round trip through the JSON form.
    TaskTemplate other;
    other.fromJson(before.toJson());
    EXPECT_EQ(other.toJson(), before.toJson());
}

// toDefault runs for both backup types on a template filled with non-default values, to show which
// fields it resets and which it leaves.
TEST(TaskTemplateTest, DefaultsPerBackupType) {
    for (vanenvk::BackupType type :
         {vanenvk::BACKUP_TYPE_PC, vanenvk::BACKUP_TYPE_PHYSICAL_SERVER}) {
        // SCOPED_TRACE labels each failure with the type being tested.
        SCOPED_TRACE(type);
        TaskTemplate t;
        t.id = 12;
        t.template_name = "name";
        t.share_name = "share";
        t.retention_policy = parsed(R"({"keep_all": true})");
        t.users_permissioned = {3};
        t.backup_cache_content = parsed(R"({"cached_enabled": true, "cached_volume_name": "v"})");
        t.enable_verification = true;
        t.enable_wake_up = true;
        t.toDefault(type);

        EXPECT_EQ(t.backup_type, type);
        // Only the app-aware flag differs by type: off for PC, on otherwise.
        EXPECT_EQ(t.enable_app_aware_bkp, type != vanenvk::BACKUP_TYPE_PC);
        EXPECT_EQ(compact(t.sched_content),
                  R"({"repeat_type":"Weekly","run_hour":22,"run_min":0,)"
                  R"("run_weekday":[1,2,3,4,5],"schedule_setting_type":1})");
        // verification_policy becomes the plain number 120, not an object.
        EXPECT_EQ(t.verification_policy, Json::Value(120));
        EXPECT_FALSE(t.enable_verification);
        EXPECT_TRUE(t.enable_encrypt_transfer);
        EXPECT_TRUE(t.enable_compress_transfer);
        // cached_volume_name survives: toDefault sets keys inside the existing object instead of
        // replacing it.
        EXPECT_EQ(t.backup_cache_content,
                  parsed(R"({"cached_enabled": false, "cached_volume_name": "v"})"));
        EXPECT_FALSE(t.enable_wake_up);
        EXPECT_EQ(t.bandwidth_content, parsed(R"({"enable": false, "backup_bandwidth_number": 0,
            "backup_bandwidth_base": 0})"));
        EXPECT_EQ(t.pre_post_script_setting, parsed(R"({"script_exec_mode": 0,
            "pre_script_path": "", "post_script_path": ""})"));
        // Untouched by the defaults.
        EXPECT_EQ(t.id, 12u);
        EXPECT_EQ(t.template_name, "name");
        EXPECT_EQ(t.share_name, "share");
        EXPECT_EQ(t.retention_policy, parsed(R"({"keep_all": true})"));
        EXPECT_EQ(t.users_permissioned, std::set<uint32_t>{3});
    }
}

// The second toDefault meets verification_policy already holding a number, and Clear then meets
// the same state.
TEST(TaskTemplateTest, DefaultsTwiceAndClearAfterwardsDoNotThrow) {
    TaskTemplate t;
    EXPECT_NO_THROW(t.toDefault(vanenvk::BACKUP_TYPE_PHYSICAL_SERVER));
    EXPECT_NO_THROW(t.toDefault(vanenvk::BACKUP_TYPE_PC));
    EXPECT_FALSE(t.enable_app_aware_bkp);
    // verification_policy now holds the number 120.
    EXPECT_NO_THROW(t.Clear());
    // Clear turns the number into an empty object and restores fresh values such as priority -1
    // and backup_external true, unlike fromPObject on an empty map, which gives 0 and false.
    EXPECT_EQ(t.verification_policy, Json::Value(Json::objectValue));
    EXPECT_EQ(t.sched_content, Json::Value(Json::objectValue)) << "an object stays an object";
    EXPECT_EQ(t.priority_order, -1);
    EXPECT_TRUE(t.backup_external);
}

// JSON members that hold one plain value (as the server may send them) are
// turned back into objects, so emptying or filling them cannot fail.
TEST(TaskTemplateTest, SingleValueMembersBecomeObjectsOnClearAndDefaults) {
    // Each text "5" parses as the number 5, retention_policy gets a JSON string and sched_content
    // an array, covering three non-object kinds.
    PObject map;
    for (const char *key : kJsonMembers) {
        map[key] = "5";
    }
    map["retention_policy"] = "\"text\"";
    map["sched_content"] = "[1, 2]";

    TaskTemplate t;
    t.fromPObject(map);
    ASSERT_EQ(t.bandwidth_content, Json::Value(5));
    ASSERT_TRUE(t.sched_content.isArray());
    EXPECT_NO_THROW(t.toDefault(vanenvk::BACKUP_TYPE_PC));
    // The number 5 is replaced by an object holding only the key toDefault sets, since there was
    // no volume name to keep.
    EXPECT_EQ(t.backup_cache_content, parsed(R"({"cached_enabled": false})"));
    EXPECT_EQ(t.sched_content["run_hour"].asInt(), 22) << "an array is replaced too";
    EXPECT_EQ(t.bandwidth_content["enable"], Json::Value(false));

    // Reloading the map brings back the plain values before Clear is tried on them.
    t.fromPObject(map);
    EXPECT_NO_THROW(t.Clear());
    for (const char *key : {"retention_policy", "backup_cache_content", "bandwidth_content",
                            "verification_policy", "pre_post_script_setting"}) {
        EXPECT_EQ(t.toPObject()[key].asString(), "{}\n") << key;
    }
    EXPECT_EQ(t.toPObject()["sched_content"].asString(), "[]\n") << "an array stays an array";
}

// TempDevice starts as PC. Its signed minor version -2 is written sign-extended as
// 0xFFFFFFFFFFFFFFFE, while the unsigned user_id 0xFFFFFFFF is written unchanged, and both read
// back exactly.
TEST(TempDeviceTest, MapFormAndClear) {
    TempDevice d;
    EXPECT_EQ(d.backup_type, vanenvk::BACKUP_TYPE_PC);
    d.id = 1ull << 40;
    d.backup_type = vanenvk::BACKUP_TYPE_PHYSICAL_SERVER;
    d.host_name = "mac";
    d.user_id = 0xFFFFFFFFu;
    d.agent_version = {1, -2, 3, "b7"};
    const PObject map = d.toPObject();
    EXPECT_EQ(map["agent_version"]["minor"].asUInt64(), 0xFFFFFFFFFFFFFFFEull);
    EXPECT_EQ(map["user_id"].asUInt64(), 0xFFFFFFFFull);

    TempDevice back;
    back.fromPObject(map);
    EXPECT_EQ(back.id, d.id);
    EXPECT_EQ(back.backup_type, vanenvk::BACKUP_TYPE_PHYSICAL_SERVER);
    EXPECT_EQ(back.host_name, "mac");
    EXPECT_EQ(back.user_id, 0xFFFFFFFFu);
    EXPECT_EQ(back.agent_version.minor, -2);
    EXPECT_EQ(back.agent_version.build, "b7");

    // Clear resets id, type and host name to fresh values but leaves agent_version alone.
    back.Clear();
    EXPECT_EQ(back.id, 0u);
    EXPECT_EQ(back.backup_type, vanenvk::BACKUP_TYPE_PC);
    EXPECT_EQ(back.host_name, "");
    EXPECT_EQ(back.agent_version.build, "b7") << "the version stays";

    // Reading an empty map sets backup_type to 0 rather than the PC default, and zeroes the
    // version.
    back.fromPObject(emptyMap());
    EXPECT_EQ(back.backup_type, 0);
    EXPECT_EQ(back.agent_version.major, 0);
}

// A server text nested past what the reader takes safely must not take the
// app down; it reads as absent, keeping what the member held.
TEST(TaskTemplateTest, ADeeplyNestedMemberIsIgnoredAndTheOthersStillRead) {
    TaskTemplate t;
    t.retention_policy = parsed(R"({"keep_all": true})");
    PObject map = emptyMap();
    // The 1500 opening brackets never close; this one member must keep its old object while
    // sched_content and template_name from the same map still load.
    map["retention_policy"] = std::string(1500, '[');
    map["sched_content"] = std::string(R"({"schedule_setting_type": 1})");
    map["template_name"] = std::string("Office");
    t.fromPObject(map);
    EXPECT_EQ(t.retention_policy, parsed(R"({"keep_all": true})"));
    EXPECT_EQ(t.sched_content, parsed(R"({"schedule_setting_type": 1})"));
    EXPECT_EQ(t.template_name, "Office");
}

} // namespace
