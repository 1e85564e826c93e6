/*
 * Exercises the process-wide upload queue through its public calls. Each test fills the
 * result-detail and activity queues with LogData built by small helpers, takes batches back out,
 * and checks three things: which logs are passed on, which stay queued and which are dropped. It
 * also checks which warnings a captured log shows. The fixture drains both queues before and after
 * every test because the singleton keeps its state from one test to the next. The cases cover the
 * batch limit, the running-task and task-id rules, giving a batch back, lookup by id, the
 * uploading flag, concurrent writers and the queue cap.
 */
#include "log/upload_log_manager.h"
#include "testing/support/log_capture.h"

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <thread>
#include <vector>

namespace {

// Builds a log with only the fields the manager and its warnings read. The int type is cast
// straight to LogType, so tests can use plain numbers such as 6001 and read them back in warning
// text.
LogData logWith(const std::string &event, bool force = false, int32_t type = 1000,
                uint64_t time = 0) {
    LogData log;
    log.event = event;
    log.force_upload = force;
    log.type = static_cast<vanenvk::LogType>(type);
    log.time = time;
    return log;
}

// Counts occurrences of `part`, including overlapping ones, because each search restarts one
// character after the last hit. For example, "aaa" holds "aa" twice.
size_t countOf(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Reduces a batch to its event texts, in order, so whole batches can be compared with one
// EXPECT_EQ.
std::vector<std::string> eventsOf(const std::list<LogData> &logs) {
    std::vector<std::string> events;
    for (const LogData &log : logs)
        events.push_back(log.event);
    return events;
}

// The manager lives for the whole process: every test starts and ends with
// both queues empty and no upload under way.
class UploadLogManagerTest : public ::testing::Test {
protected:
    // Draining in SetUp also reports and resets any drop counts left behind, so their warnings
    // cannot reach a LogCapture opened later in the test.
    void SetUp() override { drain(); }
    void TearDown() override { drain(); }

    static void drain() {
        UploadLogManager *manager = UploadLogManager::getInstance();
        // Two passes are needed because each get call sets the uploading flag from its own output
        // list. After a first pass that moved logs, the flag can still be true. On the second pass
        // both lists come back empty and it turns false.
        for (int pass = 0; pass < 2; ++pass) {
            std::list<LogData> ignored;
            // A max of 1 << 30 is large enough to take the whole result-detail queue, which holds
            // at most kMaxQueuedLogs.
            manager->getUploadResultDetailLog(ignored, 1 << 30);
            std::list<LogData> none;
            manager->getUploadActivityLog(none);
        }
        ASSERT_FALSE(manager->isUploading());
    }

    // The singleton pointer is the same for every fixture, so tests share one queue state and rely
    // on drain() between them.
    UploadLogManager *m = UploadLogManager::getInstance();
};

} // namespace

TEST_F(UploadLogManagerTest, ResultDetailBatchTakesAcceptableLogsUpToTheLimit) {
    const std::vector<std::string> queued = {
        R"({"running_task_id": 7, "id": 1})",           // taken
        R"({"running_task_id": 0, "path": "/secret"})", // dropped
        R"({"running_task_id": 8, "id": 2})",           // taken, reaches the limit
        R"({"running_task_id": "9", "id": 9})",         // stays: after the limit
        R"({"running_task_id": 9, "id": 3})",           // stays
    };
    // Log i gets type 6000 + i and time 100 + i, so the second log (i = 1) is reported as type
    // 6001 at time 101.
    for (size_t i = 0; i < queued.size(); ++i)
        m->insertResultDetailLog(logWith(queued[i], false, 6000 + static_cast<int>(i), 100 + i));

    vanetest::LogCapture log;
    std::list<LogData> batch;
    // Trace with max 2: id 1 is taken, the log with id 0 is erased, and id 2 is taken. That makes
    // two taken, so the loop stops before the string-valued running task id and the last log.
    m->getUploadResultDetailLog(batch, 2);
    EXPECT_EQ(eventsOf(batch), (std::vector<std::string>{queued[0], queued[2]}));
    // What is dropped for good is named, without its event text; nothing else is.
    std::string text = log.text();
    // Only the erased log warns. Logs left in the queue, or moved out later by
    // getCachedResultDetailLog, produce no warning.
    EXPECT_EQ(countOf(text, "[WARNING] "), 1u) << text;
    EXPECT_NE(text.find("log of type 6001 at time 101 is dropped: no running task id"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("/secret"), std::string::npos) << text;

    // The log after the limit was not looked at: it is still queued.
    std::list<LogData> stayed;
    // queued[3] has a string running_task_id but an integer "id" of 9, so the lookup by id moves
    // it out even though a batch would refuse it.
    m->getCachedResultDetailLog(stayed, 9);
    EXPECT_EQ(eventsOf(stayed), (std::vector<std::string>{queued[3]}));

    batch.clear();
    m->getUploadResultDetailLog(batch, 10000);
    EXPECT_EQ(eventsOf(batch), (std::vector<std::string>{queued[4]}));
    // The remaining log has a positive id, so this second batch adds no warning.
    EXPECT_EQ(countOf(log.text(), "[WARNING] "), 1u);
}

TEST_F(UploadLogManagerTest, WhatCountsAsARunningTask) {
    struct Case {
        const char *event;
        bool taken;
    };
    const Case cases[] = {
        {R"({"running_task_id": 1})", true},
        {R"(// a comment
            {"running_task_id": 12})",
         true},
        {R"({"running_task_id": 0})", false},
        {R"({"running_task_id": -4})", false},
        {R"({"running_task_id": 1.5})", false},
        {R"({"running_task_id": "3"})", false},
        {R"({"id": 3})", false},
        {R"([1, 2])", false},
        {"not json", false},
        {"", false},
    };
    // Each case stands alone: one log in, a batch of at most 1, then a second batch. A refused log
    // is erased by the first call even though nothing was taken, because the loop continues while
    // taken is still 0.
    for (const Case &c : cases) {
        m->insertResultDetailLog(logWith(c.event));
        std::list<LogData> batch;
        m->getUploadResultDetailLog(batch, 1);
        EXPECT_EQ(batch.size(), c.taken ? 1u : 0u) << c.event;
        std::list<LogData> rest;
        m->getUploadResultDetailLog(rest, 1);
        EXPECT_TRUE(rest.empty()) << "a refused log is dropped: " << c.event;
    }
}

// Of the six logs, the two that are not forced and have no task id of at least 1 are dropped
// (types 1108 and 1110). The forced ones pass even with task_id 0 or text that is not JSON.
TEST_F(UploadLogManagerTest, ActivityBatchTakesTaskLogsAndForcedOnes) {
    m->insertActivityLog(logWith(R"({"task_id": 3})"));
    m->insertActivityLog(logWith(R"({"task_id": 0})", false, 1108, 7));
    m->insertActivityLog(logWith(R"({"task_id": 0})", true));
    m->insertActivityLog(logWith("not json", true));
    m->insertActivityLog(logWith("not json", false, 1110, 8));
    m->insertActivityLog(logWith(R"({"task_id": 1})"));

    vanetest::LogCapture log;
    std::list<LogData> batch;
    m->getUploadActivityLog(batch);
    EXPECT_EQ(eventsOf(batch), (std::vector<std::string>{R"({"task_id": 3})", R"({"task_id": 0})",
                                                         "not json", R"({"task_id": 1})"}));
    const std::string text = log.text();
    EXPECT_EQ(countOf(text, "[WARNING] "), 2u) << text;
    for (const char *dropped : {"log of type 1108 at time 7 is dropped: no task id",
                                "log of type 1110 at time 8 is dropped: no task id"}) {
        EXPECT_NE(text.find(dropped), std::string::npos) << dropped << " in\n" << text;
    }
    std::list<LogData> again;
    m->getUploadActivityLog(again);
    EXPECT_TRUE(again.empty());
}

TEST_F(UploadLogManagerTest, GivenBackBatchReturnsToTheHeadInOrder) {
    m->insertResultDetailLog(logWith(R"({"running_task_id": 1, "id": 10})"));
    m->insertResultDetailLog(logWith(R"({"running_task_id": 1, "id": 11})"));
    std::list<LogData> batch;
    m->getUploadResultDetailLog(batch, 10000);
    ASSERT_EQ(batch.size(), 2u);
    // This log arrives while the first two are out for upload, so it sits behind where they will
    // return.
    m->insertResultDetailLog(logWith(R"({"running_task_id": 1, "id": 12})"));

    // Giving back from last to first means each push_front puts an earlier log ahead of the one
    // returned before it. The result is 10, 11, then 12.
    for (auto it = batch.rbegin(); it != batch.rend(); ++it)
        m->returnResultDetailLog(*it);
    std::list<LogData> resent;
    m->getUploadResultDetailLog(resent, 10000);
    EXPECT_EQ(eventsOf(resent), (std::vector<std::string>{R"({"running_task_id": 1, "id": 10})",
                                                          R"({"running_task_id": 1, "id": 11})",
                                                          R"({"running_task_id": 1, "id": 12})"}));
}

TEST_F(UploadLogManagerTest, CachedLogsOfOneRunningTask) {
    const std::vector<std::string> queued = {
        R"({"running_task_id": 1, "id": 5})",         R"({"running_task_id": 2, "id": 6})",
        R"({"running_task_id": 1, "id": 5, "n": 2})", R"({"id": "5"})",
        R"({"running_task_id": 3, "id": 7})",
    };
    for (const std::string &event : queued)
        m->insertResultDetailLog(logWith(event));

    std::list<LogData> none;
    // No event holds "id" 99, so nothing moves and the queue is left untouched for the next
    // lookup.
    m->getCachedResultDetailLog(none, 99);
    EXPECT_TRUE(none.empty());

    std::list<LogData> cached;
    m->getCachedResultDetailLog(cached, 5);
    // Only integer "id" values match. The string "5" in queued[3] does not, and the extra "n" key
    // does not matter.
    EXPECT_EQ(eventsOf(cached), (std::vector<std::string>{queued[0], queued[2]}));

    std::list<LogData> rest;
    // queued[3] has no running_task_id, so this batch erases it rather than returning it.
    m->getUploadResultDetailLog(rest, 10000);
    EXPECT_EQ(eventsOf(rest), (std::vector<std::string>{queued[1], queued[4]}));
}

TEST_F(UploadLogManagerTest, UploadingFlag) {
    EXPECT_FALSE(m->isUploading());
    m->insertActivityLog(logWith(R"({"task_id": 2})"));
    EXPECT_TRUE(m->isUploading());

    // Max 0 takes nothing but still looks at the activity queue.
    std::list<LogData> batch;
    // With max 0 the loop is skipped, but the flag is still set from the activity queue, which is
    // not empty.
    m->getUploadResultDetailLog(batch, 0);
    EXPECT_TRUE(batch.empty());
    m->getUploadActivityLog(batch);
    EXPECT_EQ(batch.size(), 1u);
    EXPECT_TRUE(m->isUploading()) << "the last activity batch was not empty";

    // The first call sees an empty activity queue and clears the flag. The second sees an empty
    // result-detail queue and leaves it clear.
    std::list<LogData> empty;
    m->getUploadResultDetailLog(empty, 10000);
    m->getUploadActivityLog(empty);
    EXPECT_FALSE(m->isUploading());

    // isUploading also looks at the queues themselves, so a freshly queued log counts even though
    // m_uploading was last set false.
    m->insertResultDetailLog(logWith(R"({"running_task_id": 4})"));
    EXPECT_TRUE(m->isUploading());
    m->getUploadActivityLog(empty);
    EXPECT_TRUE(m->isUploading()) << "result-detail logs are still queued";
}

TEST_F(UploadLogManagerTest, ConcurrentWritersLoseNothing) {
    const int threads = 4;
    const int each = 500;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([this, t] {
            for (int i = 0; i < each; ++i) {
                m->insertResultDetailLog(
                    logWith("{\"running_task_id\": " + std::to_string(t * each + i + 1) + "}"));
                m->insertActivityLog(logWith(R"({"task_id": 1})"));
            }
        });
    }
    std::list<LogData> details;
    std::list<LogData> activities;
    // Readers take batches while the writers are still inserting. This mixes gets and inserts
    // under the lock, and logs must be neither lost nor duplicated.
    for (int pass = 0; pass < 50; ++pass) {
        m->getUploadResultDetailLog(details, 100);
        m->getUploadActivityLog(activities);
    }
    for (std::thread &writer : writers)
        writer.join();
    m->getUploadResultDetailLog(details, 1 << 30);
    m->getUploadActivityLog(activities);
    EXPECT_EQ(details.size(), static_cast<size_t>(threads * each));
    EXPECT_EQ(activities.size(), static_cast<size_t>(threads * each));
}

TEST_F(UploadLogManagerTest, FullQueuesDropTheOldestAndCountThem) {
    vanetest::LogCapture log;
    const size_t extra = 5;
    // Five more logs than the cap go into each queue. The first five (n = 0 to 4) are pushed out,
    // so n = 5 is at the front.
    for (size_t i = 0; i < UploadLogManager::kMaxQueuedLogs + extra; ++i) {
        const std::string event = R"({"task_id": 1, "running_task_id": 1, "n": )" +
                                  std::to_string(i) + "}";
        m->insertActivityLog(logWith(event));
        m->insertResultDetailLog(logWith(event));
    }
    std::list<LogData> details;
    m->getUploadResultDetailLog(details, 1 << 30);
    std::list<LogData> activities;
    m->getUploadActivityLog(activities);
    for (const std::list<LogData> *queue : {&details, &activities}) {
        ASSERT_EQ(queue->size(), UploadLogManager::kMaxQueuedLogs);
        EXPECT_EQ(queue->front().event, R"({"task_id": 1, "running_task_id": 1, "n": 5})");
    }
    const std::string text = log.text();
    // The "queue is full" warning is written only for the first drop after a report, so it appears
    // once per queue, not five times.
    EXPECT_EQ(countOf(text, "the upload queue is full"), 2u) << "one warning per queue when it fills";
    EXPECT_EQ(countOf(text, "5 oldest logs were dropped"), 2u);

    // The count starts again after it was reported.
    m->insertActivityLog(logWith(R"({"task_id": 1})"));
    activities.clear();
    m->getUploadActivityLog(activities);
    // The get after the report finds a drop count of zero, so no further drop message appears.
    EXPECT_EQ(countOf(log.text(), "oldest logs were dropped"), 2u);
}
