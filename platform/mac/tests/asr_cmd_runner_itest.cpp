// The asr runner's snapshot clean-up against the simulated Mac, with a
// scripted asr in place of the copying one.
#include "macsim/tests/sim_support.h"
#include "platform/mac/asr_cmd_runner.h"
#include "testing/sandbox/mac_sim_test.h"
#include "testing/support/log_capture.h"
#include "testing/support/scripted_tools.h"

#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> snapshotsOf(const std::string &volume) {
    std::vector<std::string> names;
    const PropertyList list =
        simtest::plistOf("diskutil apfs listSnapshots -plist '" + volume + "'");
    for (unsigned long i = 0; i < list["Snapshots"].getSize(); ++i) {
        names.push_back(list["Snapshots"][i]["SnapshotName"].asString());
    }
    return names;
}

bool holds(const std::vector<std::string> &names, const std::string &name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The Apple silicon Mac whose volume disk3s4 plays the target of an
// incremental copy: it holds the snapshot of the previous copy. It stays
// mounted where it is (the forced unmount fails, which the runner ignores),
// so the clean-up finds it at its own mount point.
class ASRSnapshotCleanup : public vanetest::MacSimTest {
protected:
    std::string fixtureName() const override { return m_fixture.file("target.json"); }

    void SetUp() override {
        std::ifstream in(vanetest::MacSandbox::fixturePath("apple-silicon"));
        Json::Value mac;
        Json::CharReaderBuilder reader;
        std::string errors;
        ASSERT_TRUE(Json::parseFromStream(reader, in, &mac, &errors)) << errors;
        Json::Value &volume = mac["containers"][1]["volumes"][3];
        ASSERT_EQ(volume["id"].asString(), "disk3s4");
        volume["snapshotsRefused"] = false;
        for (const char *name : {"com.norvane.old", "com.norvane.new"}) {
            Json::Value snapshot;
            snapshot["name"] = name;
            snapshot["uuid"] =
                std::string("5EED0000-0000-4000-8000-00000000000") + (name[12] == 'o' ? "1" : "2");
            snapshot["xid"] = name[12] == 'o' ? 100 : 200;
            volume["snapshots"].append(snapshot);
        }
        std::ofstream(m_fixture.file("target.json"))
            << Json::writeString(Json::StreamWriterBuilder(), mac);
        vanetest::MacSimTest::SetUp();
    }

private:
    vanetest::TempDir m_fixture;
};

} // namespace

TEST_F(ASRSnapshotCleanup, TheFromSnapshotIsDeletedOnTheTargetAfterAnIncrementalCopy) {
    vanetest::LogCapture log("asr_cmd_debug=7\ndefault_component=6\n");
    simtest::inject(macsim::failCommand("diskutil unmount force", 1, "Unmount failed\n"));
    vanetest::ScriptedAsr asr(root());
    asr.print(vanetest::ScriptedAsr::volumeLines({25, 75}));
    ASRCmdRunner runner(VolumeData("Data", "disk3s5", "/System/Volumes/Data"));

    const ASRResult result =
        runner.executeASRFromTo("disk3s5", "disk3s4", "com.norvane.old", "com.norvane.new");
    EXPECT_EQ(result.code, ASRResultCode::kSuccess) << log.text();
    EXPECT_TRUE(runner.isSuccess());
    const std::vector<std::string> left = snapshotsOf("disk3s4");
    EXPECT_FALSE(holds(left, "com.norvane.old"));
    EXPECT_TRUE(holds(left, "com.norvane.new"));

    // Once gone, the same clean-up fails, and so does the copy.
    EXPECT_EQ(
        runner.executeASRFromTo("disk3s5", "disk3s4", "com.norvane.old", "com.norvane.new").code,
        ASRResultCode::kFailed);
    EXPECT_NE(log.text().find("delete volume 'disk3s4' snapshot 'com.norvane.old' failed"),
              std::string::npos);
}
