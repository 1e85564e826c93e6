// The cache volume check before a backup, on fixture Macs played by macsimd:
// what it finds, creates, mounts, empties or refuses, and what it stores.
#include "event-handlers/running-task/backup_pre_check_job.h"
#include "event-handlers/running-task/tests/job_test_support.h"

#include "log/upload_log_manager.h"
#include "macsim/clock.h"
#include "macsim/host_root.h"
#include "macsim/sim_control.h"
#include "testing/sandbox/mac_sandbox.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using jobtest::TailJob;

// kReservedUuid is the stored uuid the "known volume" cases pair with the reserved-cache fixture;
// kGoneUuid is one the "deleted" cases pair with no volume.
const char kReservedUuid[] = "3B67DE0D-E49A-529B-8D09-EA0D2C339673";
const char kGoneUuid[] = "0D0D0D0D-DEAD-4BAD-8BAD-000000000001";

// A listing of "/" with no volume and no whole disk.
const char kEmptyListing[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\"><dict><key>AllDisksAndPartitions</key><array><dict>"
    "<key>APFSVolumes</key><array/></dict></array><key>WholeDisks</key><array/></dict></plist>\n";

// A parse failure is only a non-fatal expectation, so the case goes on with whatever was parsed.
Json::Value loadFixture(const std::string &name) {
    std::ifstream in(vanetest::MacSandbox::fixturePath(name));
    Json::Value mac;
    Json::CharReaderBuilder reader;
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(reader, in, &mac, &errors)) << errors;
    return mac;
}

// Returns the first match across all containers, or null. The case edits dereference the result
// unchecked, so their fixture must contain the name.
Json::Value *volumeNamed(Json::Value &mac, const std::string &name) {
    for (Json::Value &container : mac["containers"])
        for (Json::Value &volume : container["volumes"])
            if (volume["name"].asString() == name)
                return &volume;
    return nullptr;
}

// Collects copies of every volume with the cache name; their count is compared with the case's
// cacheVolumes.
std::vector<Json::Value> cacheVolumes(const Json::Value &mac) {
    std::vector<Json::Value> found;
    for (const Json::Value &container : mac["containers"])
        for (const Json::Value &volume : container["volumes"])
            if (volume["name"].asString() == "Halcyra_Reserved")
                found.push_back(volume);
    return found;
}

// A failed read counts as a non-fatal failure; the value is returned as getConfig left it.
std::string config(const std::string &key) {
    std::string value;
    EXPECT_EQ(0, SystemDB::getConfig(key, value));
    return value;
}

int count(const std::string &text, const std::string &line) {
    int n = 0;
    // Restarts one past each match, so overlapping matches count too: "aa" in "aaa" counts 2.
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        ++n;
    return n;
}

// The fields up to faults set up the run; the rest are what the run must produce.
struct Case {
    const char *name;
    const char *fixture;
    std::function<void(Json::Value &)> change;
    std::string storedUuid; // "mac_cache_volume_uuid" before the run
    std::string keptFile;   // a Mac path put in place before the run
    std::vector<macsim::Fault> faults;
    JobResponse result;
    int searchRounds;     // "cannot get cache volume in round" lines
    bool createLog;       // running-task log 7085
    size_t cacheVolumes;  // "Halcyra_Reserved" volumes afterwards
    std::string storedId; // "mac_cache_volume_id" afterwards ("" none)
    bool keptFileStays;
};

class CacheVolumeTest : public jobtest::JobDbTest {
protected:
    // One run of the check on a fresh sandbox of the case's Mac.
    void runCase(const Case &c) {
        SCOPED_TRACE(c.name);
        // Each case gets its own system and log database files, named after the case, and an empty
        // upload queue. This way the later checks see only this run.
        ASSERT_EQ(0, SystemDB::initialize(m_dir.file(std::string(c.name) + ".db")));
        LogDB::destroy();
        ASSERT_EQ(0, LogDB::initialize(m_dir.file(std::string(c.name) + "-log.db")));
        UploadLogManager::getInstance()->clear();
        if (!c.storedUuid.empty()) {
            ASSERT_EQ(0, SystemDB::setConfig("mac_cache_volume_uuid", c.storedUuid));
        }

        vanetest::TempDir root;
        // The case's edit is applied to a parsed copy of the fixture, which is then written out
        // for the sandbox to load.
        Json::Value mac = loadFixture(c.fixture);
        if (c.change)
            c.change(mac);
        const std::string fixture = root.file("mac.json");
        std::ofstream(fixture) << Json::writeString(Json::StreamWriterBuilder(), mac);
        // Points HALCYRA_ROOT at the same directory the sandbox runs in, for the scope of this
        // case.
        vanetest::ScopedEnv env("HALCYRA_ROOT", root.path() + "/mac");
        vanetest::MacSandbox sandbox(root.path() + "/mac");
        std::string error;
        ASSERT_TRUE(sandbox.start(fixture, error)) << error;
        // Placed after the sandbox starts, on the host path that stands for the Mac path. Whether
        // it survives shows if the volume was emptied.
        if (!c.keptFile.empty()) {
            fs::create_directories(fs::path(macsim::hostPath(c.keptFile)).parent_path());
            ASSERT_TRUE(vanetest::writeFile(macsim::hostPath(c.keptFile), "keep me"));
        }
        for (const macsim::Fault &fault : c.faults) {
            ASSERT_TRUE(macsim::injectFault(fault, error)) << error;
        }

        // With the fake clock, waits between search rounds are counted rather than slept. Five or
        // more rounds must add up to at least 5 seconds.
        macsim::ScopedFakeClock clock;
        vanetest::LogCapture log("running_task_backup=6\n");
        BackupContext context;
        BackupRestoreEvent event;
        event.id = 2;
        event.task_uuid = "task-c";
        event.event_type = EVENT_TYPE_BACKUP;
        context.setEventInfo(event);
        auto *tail = new TailJob;
        BackupPreCheckJob job(tail);
        EXPECT_EQ(c.result, job.handle(&context));
        // A finished check calls the following job exactly once; any other result never calls it.
        EXPECT_EQ(c.result == JOB_RESPONSE_FINISHED ? 1 : 0, tail->calls);
        EXPECT_EQ(c.searchRounds, count(log.text(), "cannot get cache volume in round"))
            << log.text();
        if (c.searchRounds >= 5) {
            EXPECT_GE(clock->slept(), std::chrono::seconds(5));
        }

        const std::list<LogData> local = activityLogs();
        const bool created = std::any_of(local.begin(), local.end(), [](const LogData &entry) {
            return entry.type == vanenvk::LOG_PC_CREATE_CACHE_VOLUME;
        });
        // The creation entry must be in the local activity log, yet nothing may be queued for
        // upload.
        EXPECT_EQ(c.createLog, created);
        std::list<LogData> queued;
        UploadLogManager::getInstance()->getUploadResultDetailLog(queued, 100);
        EXPECT_TRUE(queued.empty()) << "the cache volume's log is not uploaded";

        Json::Value state;
        ASSERT_TRUE(macsim::readState(state, error)) << error;
        const std::vector<Json::Value> volumes = cacheVolumes(state);
        EXPECT_EQ(c.cacheVolumes, volumes.size());
        EXPECT_EQ(c.storedId, config("mac_cache_volume_id"));
        if (c.result == JOB_RESPONSE_FINISHED) {
            // On success the stored id must name a surviving cache volume. Its uuid and mount
            // point must match the stored config, and it must be mounted. Its indexing must be
            // off, where a missing field counts as on, and timeMachineExcluded must be set.
            const auto stored =
                std::find_if(volumes.begin(), volumes.end(), [&](const Json::Value &volume) {
                    return volume["id"].asString() == c.storedId;
                });
            ASSERT_NE(volumes.end(), stored);
            EXPECT_EQ((*stored)["uuid"].asString(), config("mac_cache_volume_uuid"));
            EXPECT_EQ((*stored)["mountPoint"].asString(), config("mac_cache_mount_path"));
            EXPECT_FALSE((*stored)["mountPoint"].asString().empty());
            EXPECT_FALSE((*stored).get("indexing", true).asBool());
            EXPECT_TRUE((*stored)["timeMachineExcluded"].asBool());
        } else {
            // A failed check stores no mount path.
            EXPECT_EQ("", config("mac_cache_mount_path"));
        }
        if (!c.keptFile.empty()) {
            EXPECT_EQ(c.keptFileStays, fs::exists(macsim::hostPath(c.keptFile)));
        }
        // Stopped and destroyed so the next case starts from fresh files.
        ASSERT_TRUE(sandbox.stop(error)) << error;
        SystemDB::destroy();
    }
};

TEST_F(CacheVolumeTest, TheVolumeIsFoundCreatedMountedOrEmptiedAsTheMacHasIt) {
    // Closes the fixture's database first, because runCase opens its own for each case.
    SystemDB::destroy();
    // Clears the mount point of the fixture's cache volume, so the check finds it unmounted.
    auto unmounted = [](Json::Value &mac) {
        (*volumeNamed(mac, "Halcyra_Reserved"))["mountPoint"] = "";
    };
    // Every diskutil mount exits with 1 and an error text, with repeatLast set.
    macsim::Fault refuseMount = macsim::failCommand("diskutil mount", 1, "mount refused\n");
    refuseMount.repeatLast = true;
    // Makes diskutil list print kEmptyListing, which has no volume and no whole disk.
    macsim::Fault emptyListing;
    emptyListing.target = "diskutil list";
    macsim::FaultStep step;
    step.outputText = kEmptyListing;
    emptyListing.steps = {step};
    emptyListing.repeatLast = true;

    // Reading a row: "first run" expects five logged search rounds, a creation entry, one cache
    // volume and disk3s7 stored. The refused-mount row expects a second volume, disk3s8, to be
    // created. The /Library row ends in a local error with the kept file untouched and no id
    // stored. The empty-listing row searches five rounds and logs a creation, yet ends in a local
    // error with no volume.
    const Case cases[] = {
        {"first run",
         "apple-silicon",
         nullptr,
         "",
         "",
         {},
         JOB_RESPONSE_FINISHED,
         5,
         true,
         1,
         "disk3s7",
         false},
        {"stored volume deleted",
         "apple-silicon",
         nullptr,
         kGoneUuid,
         "",
         {},
         JOB_RESPONSE_FINISHED,
         5,
         true,
         1,
         "disk3s7",
         false},
        {"known volume mounted keeps its contents",
         "reserved-cache",
         nullptr,
         kReservedUuid,
         "/Volumes/Halcyra_Reserved/cache/keep.bin",
         {},
         JOB_RESPONSE_FINISHED,
         0,
         false,
         1,
         "disk3s7",
         true},
        {"known volume unmounted is mounted and keeps its contents",
         "reserved-cache",
         unmounted,
         kReservedUuid,
         "/Volumes/Halcyra_Reserved/keep.bin",
         {},
         JOB_RESPONSE_FINISHED,
         0,
         false,
         1,
         "disk3s7",
         true},
        {"unknown volume of the name is emptied and taken over",
         "reserved-cache",
         nullptr,
         "",
         "/Volumes/Halcyra_Reserved/left/over.bin",
         {},
         JOB_RESPONSE_FINISHED,
         0,
         false,
         1,
         "disk3s7",
         false},
        {"stored volume deleted, one of the name is taken over",
         "reserved-cache",
         nullptr,
         kGoneUuid,
         "/Volumes/Halcyra_Reserved/over.bin",
         {},
         JOB_RESPONSE_FINISHED,
         0,
         false,
         1,
         "disk3s7",
         false},
        {"volume of the name that cannot be mounted gets a second one",
         "reserved-cache",
         unmounted,
         "",
         "",
         {refuseMount},
         JOB_RESPONSE_FINISHED,
         0,
         true,
         2,
         "disk3s8",
         false},
        {"volume of the name mounted on a system folder is never emptied",
         "reserved-cache",
         [](Json::Value &mac) {
             (*volumeNamed(mac, "Halcyra_Reserved"))["mountPoint"] = "/Library";
         },
         "",
         "/Library/Preferences/keep.plist",
         {},
         JOB_RESPONSE_LOCAL_ERROR,
         0,
         false,
         1,
         "",
         true},
        {"no whole disk in the listing",
         "apple-silicon",
         nullptr,
         "",
         "",
         {emptyListing},
         JOB_RESPONSE_LOCAL_ERROR,
         5,
         true,
         0,
         "",
         false},
    };
    for (const Case &c : cases)
        runCase(c);
    // Reopens a system database after the last case's destroy, so the test ends with one open as
    // it began.
    ASSERT_EQ(0, SystemDB::initialize(m_dir.file("system.db")));
}

} // namespace
