// The snapshot record's text form and the agent's snapshot names.
#include "platform/mac/snapshot/snapshot_controller.h"

#include <gtest/gtest.h>

// A new record prints every field in a fixed order as "- name: 'value'" lines closing with " }".
// Empty text shows as '' and numbers as '0', and one label is written "shadow path" with a space.
TEST(SnapshotRecord, TextFormOfANewAndOfAFilledRecord) {
    Snapshot::Snapshot record;
    EXPECT_EQ(record.ToString(),
              "Snapshot: {\n- id: ''\n- base_id: ''\n- set_id: ''\n- source: ''\n"
              "- device_name: ''\n- shadow path: ''\n- mount_path: ''\n"
              "- provider_id: ''\n- create_time: '0'\n- attribute: '0'\n"
              "- error_code: '0'\n- error_reason: ''\n }");
    // The apostrophe in the id and the space in the mount path appear inside the quotes exactly as
    // given. The negative error code prints with its sign.
    record.id = "it's";
    record.mount_path = "/Volumes/A B";
    record.error_code = -16;
    record.error_reason = "create";
    const std::string text = record.ToString();
    EXPECT_NE(text.find("- id: 'it's'\n"), std::string::npos);
    EXPECT_NE(text.find("- mount_path: '/Volumes/A B'\n"), std::string::npos);
    EXPECT_NE(text.find("- error_code: '-16'\n- error_reason: 'create'\n }"), std::string::npos);

    // Clear keeps the reason of the last failure.
    record.Clear();
    EXPECT_EQ(record.id, "");
    EXPECT_EQ(record.error_code, 0);
    EXPECT_EQ(record.error_reason, "create");
}

TEST(SnapshotRecord, OnlyTheAgentsOwnNamesCount) {
    const struct {
        std::string name;
        bool own;
    } cases[] = {
        {"com.norvane.halcyra.aZ09-_xy", true},   {"com.norvane.halcyra.aZ09-_x", false},
        {"com.norvane.halcyra.aZ09-_xyz", false}, {"com.norvane.halcyra.aZ0/.._x", false},
        {"com.norvane.halcyra.aZ0 ._xy", false},  {"com.apple.os.update-6C2E9B1D", false},
        {"com.norvane.halcyraXaZ09-_xy", false},  {"", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Snapshot::isAgentSnapshotName(c.name), c.own) << c.name;
    }
    // A freshly made name passes the same check, and two calls in a row give different names.
    const std::string fresh = Snapshot::newAgentSnapshotName();
    EXPECT_TRUE(Snapshot::isAgentSnapshotName(fresh)) << fresh;
    EXPECT_NE(fresh, Snapshot::newAgentSnapshotName());

    Snapshot::SnapshotController controller;
    // A copied controller returns GetSnapshotPath's argument unchanged. TransitionSnapshot on the
    // original accepts any name.
    Snapshot::SnapshotController copy(controller);
    EXPECT_EQ(copy.GetSnapshotPath("/Volumes/x y"), "/Volumes/x y");
    EXPECT_TRUE(controller.TransitionSnapshot("anything"));
}
