/*
 * Tests the asynchronous command queue and the monitor that waits on it, using the one shared
 * AsyncEventList, which the fixture empties before and after each test. Most tests are tables of
 * cases or steps that drive the list by hand with add and next instead of workers. The fake clock
 * supplies the wall time compared with not_before and takes the monitor's sleeps.
 */
#include "threads/async_event_list.h"

#include "macsim/clock.h"
#include "system-db/backup_data_manager.h"
#include "testing/support/log_capture.h"
#include "threads/stop_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

AsyncEvent command(const std::string &type, bool unique = false, bool retry = true) {
    AsyncEvent event;
    event.type = type;
    event.unique = unique;
    event.retry = retry;
    return event;
}

// The subaction member is what tells a finish notice apart from other commands of its type.
AsyncEvent withSubaction(AsyncEvent event, const std::string &subaction) {
    event.content["subaction"] = subaction;
    return event;
}

class AsyncEventListTest : public ::testing::Test {
protected:
    void SetUp() override { list->clearAllEvents(); }
    void TearDown() override { list->clearAllEvents(); }

    // The id is reset first because addEvent leaves it untouched for a dropped command. The
    // returned id is then nonzero exactly when the command was queued, since local ids start at 1.
    uint64_t add(AsyncEvent event) {
        event.id = 0;
        list->addEvent(event);
        return event.id;
    }

    // Hands out the next command; its type, or "" when none may run.
    std::string next(AsyncEvent *out = nullptr) {
        AsyncEvent event;
        if (!list->getNextEvent(event)) {
            return "";
        }
        if (out != nullptr) {
            *out = event;
        }
        return event.type;
    }

    AsyncEventList *list = AsyncEventList::getInstance();
    macsim::ScopedFakeClock clock;
};

TEST_F(AsyncEventListTest, OnlyACommandAlreadyQueuedAsUniqueDropsANewOneOfItsType) {
    struct Case {
        const char *name;
        AsyncEvent queued;
        bool queuedRuns;
        AsyncEvent added;
        bool kept;
    };
    // In each case the first command is queued, and run when queuedRuns is set, before the second
    // is offered. A finish notice is compared only with waiting commands of the same type and
    // content; any other command is dropped only by a unique command of its type, waiting or
    // running.
    const Case cases[] = {
        {"unique loop running drops the re-queued copy", command("long_poll", true), true,
         command("long_poll", true), false},
        {"unique waiting drops a non-unique one", command("log_report", true), false,
         command("log_report"), false},
        {"non-unique waiting does not stop a unique one",
         withSubaction(command("update_agent"), "start"), false,
         withSubaction(command("update_agent", true), "start"), true},
        {"unique start running drops a pulled start",
         withSubaction(command("update_agent", true), "start"), true,
         withSubaction(command("update_agent", false, false), "start"), false},
        {"a finish notice gets past the unique start it ends",
         withSubaction(command("update_agent", true), "start"), true,
         withSubaction(command("update_agent"), "finish"), true},
        {"one waiting finish notice is enough", withSubaction(command("update_agent"), "finish"),
         false, withSubaction(command("update_agent"), "finish"), false},
        {"a finish notice beside a running one", withSubaction(command("update_agent"), "finish"),
         true, withSubaction(command("update_agent"), "finish"), true},
        {"other types are not affected", command("check_miss_schedule", true), false,
         command("check_going_to_backup", true), true},
        {"non-unique commands pile up", command("pull_event"), false, command("pull_event"), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        list->clearAllEvents();
        add(c.queued);
        if (c.queuedRuns) {
            ASSERT_EQ(next(), c.queued.type);
        }
        AsyncEvent added = c.added;
        list->addEvent(added);
        // added starts with id 0 from command, so a nonzero id means it was queued.
        EXPECT_EQ(added.id != 0, c.kept);
        if (c.queuedRuns) {
            // The queued command is running, so only the added one can be handed out, and only if
            // it was kept; none of these types is exclusive.
            EXPECT_EQ(next() == c.added.type, c.kept) << "the only one that may be waiting";
        }
    }
}

TEST_F(AsyncEventListTest, AtMostOneTaskUpdateOfEachKindRunsAtATime) {
    struct Case {
        const char *running;
        std::vector<const char *> waiting;
        const char *handedOut;
    };
    // Only update_task and update_running_task are exclusive. A waiting copy of the running type
    // is skipped in favour of the next command, so the third case hands out nothing.
    const Case cases[] = {
        {"update_task", {"update_task", "pull_event"}, "pull_event"},
        {"update_running_task", {"update_running_task", "update_task"}, "update_task"},
        {"update_task", {"update_task"}, ""},
        {"pull_event", {"pull_event"}, "pull_event"},
        {"list_nodes", {"update_running_task"}, "update_running_task"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.running) + " runs");
        list->clearAllEvents();
        AsyncEvent running;
        add(command(c.running));
        ASSERT_EQ(next(&running), c.running);
        for (const char *type : c.waiting) {
            add(command(type));
        }
        // hasWaitingEvent ignores exclusivity, so it stays true even when next finds nothing.
        EXPECT_TRUE(list->hasWaitingEvent()) << "the pump still sees a waiting command";
        EXPECT_EQ(next(), c.handedOut);
        list->removeEvent(running.id);
        if (std::string(c.handedOut).empty()) {
            EXPECT_EQ(next(), c.running) << "handed out once the first one is gone";
        }
    }
}

TEST_F(AsyncEventListTest, AFailedCommandWaitsBehindTheOthersNoSoonerThanItsBackOff) {
    struct Step {
        int failures;
        int delaySeconds;
    };
    // The delay starts at 3 s and doubles per failure after the first, so 7 failures give 3·2^6 =
    // 192 s. Eight failures would give 384 s and are capped at 300 s, as are 40.
    const Step steps[] = {{1, 3},  {2, 6},   {3, 12},  {4, 24},  {5, 48},
                          {6, 96}, {7, 192}, {8, 300}, {9, 300}, {40, 300}};
    for (const Step &s : steps) {
        EXPECT_EQ(AsyncEventList::retryDelay(s.failures), std::chrono::seconds(s.delaySeconds))
            << s.failures << " failures";
    }

    const uint64_t failing = add(command("get_running_task_result"));
    AsyncEvent taken;
    for (int failures = 1; failures <= 9; ++failures) {
        SCOPED_TRACE(failures);
        ASSERT_EQ(next(&taken), "get_running_task_result");
        EXPECT_EQ(taken.id, failing);
        EXPECT_EQ(taken.not_before, 0u);
        const uint64_t other = add(command("pull_event"));
        // Raises the failure count to the loop's count, sets not_before to now plus that count's
        // delay, and moves the command to the end of the waiting list.
        list->returnEvent(failing);
        EXPECT_EQ(next(&taken), "pull_event") << "the returned command goes to the end";
        list->removeEvent(other);

        const auto delay = AsyncEventList::retryDelay(failures);
        clock->advance(delay);
        // isDue needs not_before strictly before now, so after exactly the delay the command is
        // still held; one more second releases it.
        EXPECT_EQ(next(), "") << "not handed out at the end of its wait";
        EXPECT_FALSE(list->hasWaitingEvent());
        clock->advance(1s);
        EXPECT_TRUE(list->hasWaitingEvent());
    }
    ASSERT_EQ(next(&taken), "get_running_task_result");
    EXPECT_EQ(taken.id, failing) << "the local id survives every return";
}

TEST_F(AsyncEventListTest, ServerEventIdsLiveFromArrivalUntilTheServerAcknowledgesThem) {
    struct Step {
        const char *what;
        uint64_t add;  // server id to queue, 0 = none
        bool accepted; // for a queued one
        bool finish;   // hand out and remove the command of `add`'s last accepted id
        std::set<uint64_t> acknowledge;
        std::set<uint64_t> received;
        std::set<uint64_t> done;
        uint64_t last;
    };
    // In order: 7 is queued, a second 7 is refused, 5 is queued without lowering the last id, and
    // handling 7 marks it done. 7 is still refused while done; once acknowledged it leaves both
    // sets and can be queued again.
    const Step steps[] = {
        {"pulled", 7, true, false, {}, {7}, {}, 7},
        {"pulled again", 7, false, false, {}, {7}, {}, 7},
        {"a lower one", 5, true, false, {}, {5, 7}, {}, 7},
        {"7 handled", 0, false, true, {}, {5, 7}, {7}, 7},
        {"still not taken again", 7, false, false, {}, {5, 7}, {7}, 7},
        {"reported", 0, false, false, {7}, {5}, {}, 7},
        {"taken again once acknowledged", 7, true, false, {}, {5, 7}, {}, 7},
    };
    uint64_t localOf7 = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        if (s.add != 0) {
            AsyncEvent event = command("list_nodes");
            event.server_event_id = s.add;
            const uint64_t id = add(event);
            EXPECT_EQ(id != 0, s.accepted);
            if (id != 0 && s.add == 7) {
                localOf7 = id;
            }
        }
        if (s.finish) {
            AsyncEvent taken;
            // 7 was queued before 5, so the first command handed out is already the one for 7.
            while (list->getNextEvent(taken) && taken.id != localOf7) {
            }
            ASSERT_EQ(taken.id, localOf7);
            list->removeEvent(localOf7);
        }
        if (!s.acknowledge.empty()) {
            list->clearDoneServerIds(s.acknowledge);
        }
        std::set<uint64_t> received;
        // Preset to 99 to show that the getter overwrites the set rather than adding to it.
        std::set<uint64_t> done{99};
        list->getServerIds(received);
        list->getDoneServerIds(done);
        EXPECT_EQ(received, s.received);
        EXPECT_EQ(done, s.done);
        EXPECT_EQ(list->getLastServerEventId(), s.last);
    }

    // This command's server_event_id is 0, so removeEvent records nothing as done.
    const uint64_t local = add(command("shutdown"));
    list->removeEvent(local);
    std::set<uint64_t> done;
    list->getDoneServerIds(done);
    EXPECT_TRUE(done.empty()) << "a command made here has no server id to report";
}

TEST_F(AsyncEventListTest, ClearingEmptiesTheQueueButKeepsTheCounters) {
    AsyncEvent pulled = command("pull_event");
    pulled.server_event_id = 40;
    const uint64_t first = add(pulled);
    add(command("routine"));
    ASSERT_EQ(next(), "pull_event");
    const uint64_t last = add(command("long_poll", true));
    ASSERT_GT(first, 0u);

    list->clearAllEvents();

    EXPECT_EQ(next(), "");
    EXPECT_TRUE(list->doesEventFinish(first));
    EXPECT_FALSE(list->hasEventType("long_poll"));
    std::set<uint64_t> ids{1};
    list->getServerIds(ids);
    EXPECT_TRUE(ids.empty());
    // clearAllEvents resets neither the last server event id nor the next local id.
    EXPECT_EQ(list->getLastServerEventId(), 40u);
    EXPECT_EQ(add(command("long_poll", true)), last + 1) << "local ids are never reused";
    // add takes a copy, so pulled still carries server id 40, which the clear dropped from the
    // received set.
    EXPECT_NE(add(pulled), 0u) << "the received ids went with the queue";
}

TEST_F(AsyncEventListTest, ACommandDeferredToLaterIsHandedOutOnlyOnceItsTimeHasPassed) {
    AsyncEvent later = command("check_going_to_backup", true, false);
    later.not_before =
        static_cast<uint32_t>(std::chrono::system_clock::to_time_t(clock->wallNow()) + 10);
    add(later);
    // At exactly not_before the command is not yet due; a second later it is.
    clock->advance(10s);
    EXPECT_EQ(next(), "");
    EXPECT_FALSE(list->hasWaitingEvent());
    clock->advance(1s);
    AsyncEvent taken;
    EXPECT_EQ(next(&taken), "check_going_to_backup");
    EXPECT_EQ(taken.not_before, 0u);
    EXPECT_TRUE(list->hasEventType("check_going_to_backup")) << "running counts as queued";
}

class AsyncEventMonitorTest : public AsyncEventListTest {
protected:
    // Lowers the stop request and the service abort raised below, so these shared flags do not cut
    // short later tests' waits.
    void TearDown() override {
        vanenvk::ClearProcessStopRequest();
        BackupDataManager::getInstance()->setServiceAbort(false, ABORT_REASON_NONE);
        AsyncEventListTest::TearDown();
    }
};

TEST_F(AsyncEventMonitorTest, AWaitEndsWhenTheCommandLeavesOrIsGivenUp) {
    // Local ids start at 1, so id 0 is never queued and the wait ends at the first check.
    EXPECT_TRUE(AsyncEventMonitor(0).monitor()) << "never queued";
    AsyncEvent event = command("long_poll", true);
    AsyncEvent duplicate = event;
    add(event);
    list->addEvent(duplicate);
    // duplicate is dropped behind the waiting unique long_poll and keeps id 0, so it is reported
    // finished at once.
    EXPECT_TRUE(AsyncEventMonitor(duplicate.id).monitor()) << "a dropped duplicate";

    // A command that runs for the life of the session never leaves.
    const uint64_t endless = add(command("routine"));
    // The monitor sleeps one second on the fake clock between checks and gives up when the elapsed
    // steady time reaches the limit, so this wait ends after about 120 sleeps.
    EXPECT_FALSE(AsyncEventMonitor(endless, 120s).monitor());
    EXPECT_GE(clock->slept(), 120s);
    EXPECT_LE(clock->slept(), 121s);
    EXPECT_FALSE(AsyncEventMonitor(endless).monitor());
    EXPECT_GE(clock->slept(), 120s + AsyncEventMonitor::kDefaultLimit);

    const int sleepsBefore = clock->sleepCount();
    vanenvk::RequestProcessStop();
    EXPECT_FALSE(AsyncEventMonitor(endless).monitor()) << "a stop signal ends the wait";
    vanenvk::ClearProcessStopRequest();
    BackupDataManager::getInstance()->setServiceAbort(true, ABORT_REASON_SERVICE_STOP);
    EXPECT_FALSE(AsyncEventMonitor(endless).monitor()) << "so does the service stop";
    // Both stop checks come before the first sleep, so neither wait slept.
    EXPECT_EQ(clock->sleepCount(), sleepsBefore);

    // A restart of the workers after a change of link settles the command
    // before it ends: the wait goes on.
    BackupDataManager::getInstance()->setServiceAbort(true, ABORT_REASON_CONN_CHANGE);
    EXPECT_FALSE(AsyncEventMonitor(endless, 5s).monitor());
    // Only ABORT_REASON_SERVICE_STOP ends the wait, so a link-change abort runs to the 5 s limit
    // in five one-second sleeps.
    EXPECT_EQ(clock->sleepCount(), sleepsBefore + 5);
}

// Without the fixture the real clock runs, so the monitor really sleeps between polls while a
// second thread takes the command and removes it.
TEST(AsyncEventMonitorRealClockTest, ReturnsOnceAnotherThreadRemovesTheCommand) {
    AsyncEventList *list = AsyncEventList::getInstance();
    list->clearAllEvents();
    AsyncEvent event = command("auth", false, false);
    list->addEvent(event);
    std::thread worker([&] {
        AsyncEvent taken;
        while (!list->getNextEvent(taken)) {
            std::this_thread::yield();
        }
        list->removeEvent(taken.id);
    });
    EXPECT_TRUE(AsyncEventMonitor(event.id, 30s).monitor());
    worker.join();
}

TEST_F(AsyncEventListTest, DuplicatesAreLoggedByTypeOnly) {
    vanetest::LogCapture log("event_list=7\n");
    AsyncEvent first = command("done_event_report", true);
    add(first);
    // The second unique done_event_report is dropped, and the logged message names only its type.
    add(command("done_event_report", true));
    EXPECT_NE(log.text().find("Event (done_event_report) has already existed"), std::string::npos)
        << log.text();
}

} // namespace
