/*
 * Checks how TaskInfo converts to and from a PObject map, and to and from the JSON text of its
 * custom volume, pre/post script and backup cache values. Each test starts from dbtest::sampleTask
 * and compares whole objects through dbtest::dump, or single fields, and uses LogCapture to check
 * the messages written when text cannot be parsed.
 */
#include "system-db/system-db-data.h"
#include "system-db/tests/log_capture.h"
#include "system-db/tests/record_samples.h"

#include <json/reader.h>

#include <gtest/gtest.h>

namespace {

using dbtest::dump;
using dbtest::sampleTask;

TEST(TaskInfoTest, EmptyMapGivesZerosNotTheDefaults) {
    TaskInfo task = sampleTask();
    // An empty map zeroes every field fromPObject reads instead of restoring constructor defaults:
    // the constructor gives source_type 1 and backup_external true, as the map written from
    // TaskInfo() later shows, yet here both end as 0.
    task.fromPObject(PObject());
    TaskInfo expected;
    expected.source_type = 0;
    expected.backup_external = false;
    expected.enabled = false; // untouched
    EXPECT_EQ(dump(expected), dump(task));
}

TEST(TaskInfoTest, MapRoundTripKeepsEverythingButEnabled) {
    const TaskInfo task = sampleTask();
    const PObject map = task.toPObject();
    EXPECT_FALSE(map.hasMember("enabled"));
    // 18446744073709551614 is 2^64 - 2, the field's -2 widened to 64 bits; script_exec_mode
    // likewise reads as 2^64 - 7, that is -7.
    EXPECT_EQ(18446744073709551614ull, map["backup_type"].asInteger()); // sign-extended
    EXPECT_EQ(1u, map["wake_up"].asInteger());
    EXPECT_EQ(18446744073709551609ull,
              map["pre_post_script_setting"]["script_exec_mode"].asInteger());

    TaskInfo back;
    back.fromPObject(map);
    TaskInfo expected = task;
    // back was default-constructed and fromPObject leaves enabled alone, so back keeps the
    // constructor's true while sampleTask's value is false.
    expected.enabled = true;
    EXPECT_EQ(dump(expected), dump(back));

    const PObject defaults = TaskInfo().toPObject();
    EXPECT_EQ(1u, defaults["source_type"].asInteger());
    EXPECT_EQ(1u, defaults["backup_external"].asInteger());
    EXPECT_EQ(0u, defaults["cached_enabled"].asInteger());
    // Cache fields are written even when caching is off, as empty or zero values.
    for (const char *key :
         {"cached_mount_path", "cached_volume_name", "cached_volume_space_lower_bound_unit",
          "cached_volume_space_lower_bound_value", "is_paused"}) {
        EXPECT_TRUE(defaults.hasMember(key)) << key;
        EXPECT_TRUE(defaults[key].isEmpty() || defaults[key].asInteger() == 0) << key;
    }
}

TEST(TaskInfoTest, ServerValuesOfOtherTypesAndPlaces) {
    PObject map;
    // A string counts as true whenever it is non-empty, even "0", while "1" is not read as an
    // integer, so compression ends false.
    map["backup_external"] = "0"; // a non-empty string is true
    map["compression"] = "1";     // a string is no integer
    // Only the low 32 bits are kept: 2^32 + 5 gives source_type 5.
    map["source_type"] = (1ull << 32) + 5;
    // Strings stop at the first NUL: "Mac\0hidden" becomes "Mac" and "A\0B" in the array becomes
    // "A", while the number 7 becomes the text "7".
    map["name"] = std::string("Mac\0hidden", 10);
    map["custom_volume"] = PObject::array_type{PObject(std::string("A\0B", 3)), PObject(7ull)};
    // cached_enabled 0 discards the other cache keys: the mount path ends empty and is_paused
    // false despite their given values.
    map["cached_enabled"] = 0;
    map["cached_mount_path"] = "/Volumes/Cache";
    map["is_paused"] = 1;
    // pre_script_enabled is read only from inside pre_post_script_setting, so this top-level key
    // is ignored, while the nested "yes" turns post_script_enabled on.
    map["pre_script_enabled"] = 1;
    // last_backup_success_time placed inside pre_post_script_setting is not taken from there and
    // ends 0.
    map["pre_post_script_setting"]["last_backup_success_time"] = 5;
    map["pre_post_script_setting"]["post_script_enabled"] = "yes";

    TaskInfo task = sampleTask();
    task.fromPObject(map);
    EXPECT_TRUE(task.backup_external);
    EXPECT_FALSE(task.compression);
    EXPECT_EQ(5, task.source_type);
    EXPECT_EQ("Mac", task.name);
    EXPECT_EQ((std::vector<std::string>{"A", "7"}), task.custom_volume);
    EXPECT_FALSE(task.cached_enabled);
    EXPECT_EQ("", task.cached_mount_path);
    EXPECT_FALSE(task.is_paused);
    EXPECT_FALSE(task.pre_script_enabled);
    EXPECT_TRUE(task.post_script_enabled);
    EXPECT_EQ(0u, task.last_backup_success_time);
}

TEST(TaskInfoTest, CustomVolumeText) {
    TaskInfo task = sampleTask();
    TaskInfo back;
    // A round trip through the text restores the same list.
    back.stringToCustomVolume(task.customVolumeToString());
    EXPECT_EQ(task.custom_volume, back.custom_volume);
    task.custom_volume.clear();
    Json::Value empty;
    // An empty list is written as a JSON array, not as null or empty text.
    ASSERT_TRUE(Json::Reader().parse(task.customVolumeToString(), empty));
    EXPECT_EQ(Json::Value(Json::arrayValue), empty);

    // Text that is not a JSON array (an object, empty text, a number) clears the list and is
    // logged with the text quoted.
    for (const char *bad : {"{\"a\": \"b\"}", "", "42"}) {
        dbtest::LogCapture log;
        back.custom_volume = {"old"};
        back.stringToCustomVolume(bad);
        EXPECT_TRUE(back.custom_volume.empty()) << bad;
        EXPECT_NE(std::string::npos,
                  log.text().find(std::string("Cannot parse sources from string '") + bad + "'"))
            << bad;
    }
}

TEST(TaskInfoTest, ScriptSettingsText) {
    const TaskInfo task = sampleTask();
    TaskInfo back;
    back.stringToPrePostScriptSetting(task.prePostScriptSettingToString());
    EXPECT_EQ(task.script_exec_mode, back.script_exec_mode);
    EXPECT_EQ(task.pre_script_error, back.pre_script_error);
    EXPECT_EQ(task.pre_script_enabled, back.pre_script_enabled);
    EXPECT_EQ(task.pre_script_extension, back.pre_script_extension);
    EXPECT_EQ(task.post_script_error, back.post_script_error);
    EXPECT_EQ(task.post_script_enabled, back.post_script_enabled);
    EXPECT_EQ(task.post_script_extension, back.post_script_extension);

    // The column default of an upgraded database.
    dbtest::LogCapture log;
    // "null" is rejected with the same message as custom volume text, and every script field is
    // reset to zero, false or empty.
    back.stringToPrePostScriptSetting("null");
    EXPECT_NE(std::string::npos, log.text().find("Cannot parse sources from string 'null'"));
    EXPECT_EQ(0, back.script_exec_mode);
    EXPECT_EQ(0, back.pre_script_error);
    EXPECT_FALSE(back.post_script_enabled);
    EXPECT_EQ("", back.pre_script_extension);
}

TEST(TaskInfoTest, BackupCacheText) {
    const TaskInfo task = sampleTask();
    TaskInfo back;
    back.stringToBackupCacheContent(task.backupCacheContentToString());
    EXPECT_TRUE(back.cached_enabled);
    EXPECT_EQ(task.cached_mount_path, back.cached_mount_path);
    EXPECT_EQ(task.cached_volume_name, back.cached_volume_name);
    EXPECT_EQ(task.cached_volume_space_lower_bound_unit, back.cached_volume_space_lower_bound_unit);
    EXPECT_EQ(task.cached_volume_space_lower_bound_value,
              back.cached_volume_space_lower_bound_value);
    EXPECT_TRUE(back.is_paused);

    TaskInfo disabled;
    Json::Value written;
    Json::Reader().parse(disabled.backupCacheContentToString(), written);
    // With caching off, only cached_enabled is written.
    EXPECT_EQ(std::vector<std::string>{"cached_enabled"}, written.getMemberNames());

    // Written unsigned, read back as the same signed value.
    TaskInfo wide = task;
    // INT32_MIN survives being written unsigned and read back signed.
    wide.cached_volume_space_lower_bound_value = -2147483647 - 1;
    back.stringToBackupCacheContent(wide.backupCacheContentToString());
    EXPECT_EQ(-2147483647 - 1, back.cached_volume_space_lower_bound_value);

    struct Case {
        const char *text;
        bool disabled; // else unchanged
        const char *logged;
    };
    // An explicit false clears every cache field, even a given mount path, and logs nothing; null
    // and empty text disable caching with a log line; truncated JSON logs the failure and leaves
    // sampleTask's values as they were.
    const Case cases[] = {
        {"{\"cached_enabled\": false, \"cached_mount_path\": \"/x\"}", true, nullptr},
        {"null", true, "Empty string is unexpectedly, disable cache instead"},
        {"", true, "Empty string is unexpectedly, disable cache instead"},
        {"{\"cached_enabled\": true", false, "Failed to parse backup cache content '{\"cached_"},
    };
    for (const Case &c : cases) {
        dbtest::LogCapture log;
        TaskInfo cached = sampleTask();
        cached.stringToBackupCacheContent(c.text);
        TaskInfo expected = sampleTask();
        if (c.disabled) {
            expected.cached_enabled = false;
            expected.cached_mount_path.clear();
            expected.cached_volume_name.clear();
            expected.cached_volume_space_lower_bound_unit = 0;
            expected.cached_volume_space_lower_bound_value = 0;
            expected.is_paused = false;
        }
        EXPECT_EQ(dump(expected), dump(cached)) << c.text;
        const std::string text = log.text();
        if (c.logged != nullptr) {
            EXPECT_NE(std::string::npos, text.find(c.logged)) << c.text << "\n" << text;
        } else {
            // A case with no expected message must log neither warnings nor errors.
            EXPECT_EQ(std::string::npos, text.find("[WARNING]")) << c.text << "\n" << text;
            EXPECT_EQ(std::string::npos, text.find("[ERROR]")) << c.text << "\n" << text;
        }
    }
}

} // namespace
