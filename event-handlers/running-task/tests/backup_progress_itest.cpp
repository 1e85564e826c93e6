// The progress a backup shows, through the real daemon on the small-storage
// Mac that the demonstration backs up: the share of the image copied so far
// must rise with the bytes the copy sends, not sit near 0 until the image is
// done.
#include "event-handlers/running-task/tests/backup_daemon_fixture.h"
#include "lib/protocol/pobject.h"
#include "macsim/sim_control.h"
#include "testing/server/image_store.h"
#include "testing/server/server_double.h"
#include "testing/support/wait.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

const char kProgressPassword[] = "Progress-pw-4411";
const uint64_t kProgressTaskId = 29;
const char kProgressTaskUuid[] = "task-uuid-progress";
// The daemon reports its progress at most once per this much wall time,
// when a write of the copy passes.
const auto kProgressReportPeriod = 5s;

struct ProgressReport {
    std::chrono::steady_clock::time_point at;
    PObject progress;
};

class BackupProgressTest : public vanetest::BackupDaemonFixture {
protected:
    BackupProgressTest()
        : BackupDaemonFixture(kProgressPassword, kProgressTaskId, kProgressTaskUuid, "Mac") {}

    std::string macFixture() const override { return "small-storage"; }

    void SetUp() override {
        BackupDaemonFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        logInfoOf(vanetest::kBackupLogComponents);
        serve(task());
    }

    // Every progress report the daemon sent on the upload links, in order.
    std::vector<ProgressReport> reportedProgress() const {
        std::vector<ProgressReport> seen;
        for (const auto &received : m_server.uploadLinkJournal()) {
            if (received.request.hasMember("progress")) {
                seen.push_back({received.at, received.request["progress"]});
            }
        }
        return seen;
    }

    // The bytes the copy of the boot group sends: what the Mac's System and
    // Data volumes hold.
    static uint64_t bootGroupData() {
        Json::Value mac;
        std::string error;
        EXPECT_TRUE(macsim::readState(mac, error)) << error;
        uint64_t bytes = 0;
        for (const Json::Value &volume : mac["containers"][0]["volumes"]) {
            const std::string role = volume["roles"][0].asString();
            if (role == "System" || role == "Data") {
                bytes += volume["dataSize"].asUInt64();
            }
        }
        return bytes;
    }

    // Image bytes the server received in writes.
    uint64_t bytesWritten() {
        uint64_t bytes = 0;
        for (const PObject &message : m_server.imageStore().messages()) {
            if (message["type"].asString() == "send" && message["action"].asUInt64() == 1) {
                bytes += message["length"].asUInt64();
            }
        }
        return bytes;
    }
};

TEST_F(BackupProgressTest, TheTotalProgressRisesWithTheBytesCopied) {
    const uint64_t copied = bootGroupData();
    ASSERT_GT(copied, 0u);
    link();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(startBackupNow(1)) << daemonLog();
    ASSERT_TRUE(completionChecked(1)) << daemonLog();

    const std::vector<ProgressReport> seen = reportedProgress();
    std::string shown;
    for (const ProgressReport &report : seen) {
        shown += report.progress.toString() + "\n";
    }
    ASSERT_GE(seen.size(), 2u) << shown;
    EXPECT_EQ(0, seen.front().progress["total_progress"].asInt64()) << shown;
    EXPECT_EQ(100, seen.back().progress["total_progress"].asInt64()) << shown;
    // The image's size is what its copy sends, so its share can reach the
    // whole by the bytes sent.
    EXPECT_EQ(copied, seen.front().progress["image_progress"][0]["used_size"].asUInt64()) << shown;
    EXPECT_GE(bytesWritten(), copied);
    std::string totals;
    long long previous = 0;
    for (const ProgressReport &report : seen) {
        const PObject &image = report.progress["image_progress"][0];
        const long long total = report.progress["total_progress"].asInt64();
        EXPECT_GE(total, previous) << shown;
        previous = total;
        totals += " " + std::to_string(total);
        if (!image.hasMember("completed")) {
            const double share =
                std::min(1.0, double(image["transfer"].asUInt64()) / double(copied));
            EXPECT_EQ(static_cast<long long>(share * 90), total) << shown;
        }
    }
    std::cout << "total_progress reported:" << totals << std::endl;
    // Sending that lasted longer than two report periods was reported on in
    // between, with the share of it sent by then. It is timed from the last
    // report that still saw nothing sent: on a loaded machine the copy may
    // spend periods before its first byte goes out.
    auto unsent = seen.begin();
    for (auto it = seen.begin(); it != seen.end(); ++it) {
        const PObject &image = it->progress["image_progress"][0];
        if (!image.hasMember("completed") && image["transfer"].asUInt64() == 0) {
            unsent = it;
        }
    }
    if (seen.back().at - unsent->at > 2 * kProgressReportPeriod) {
        EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const ProgressReport &report) {
            const long long total = report.progress["total_progress"].asInt64();
            return total > 0 && total < 100;
        })) << shown;
    }
}

} // namespace
