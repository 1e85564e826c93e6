/*
 * Tests ThreadManager through process-wide singletons: the abort flag in BackupDataManager, the
 * command queue in AsyncEventList and handler factories swapped in with
 * AsyncHandlerTable::ScopedOverride. Handlers record each call in a mutex-guarded Seen, and the
 * test thread reads it after the command finishes or after polling. The fixture resets the shared
 * state around each test, because the manager outlives every test. The cases cover routing to a
 * worker, unknown types, failing and throwing handlers with and without retry, the start/stop
 * gates, fast restart cycles and a service stop racing a monitor that keeps restarting the
 * workers.
 */
#include "threads/thread_manager.h"

#include "core/lib/exception/exception.h"
#include "system-db/backup_data_manager.h"
#include "testing/support/log_capture.h"
#include "threads/async_event_list.h"
#include "threads/async_handler_table.h"
#include "threads/thread_communicator.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The singleton whose abort flag and reason decide whether startAll and stopAll close the manager.
BackupDataManager *managerState() {
    return BackupDataManager::getInstance();
}

// What a handler saw, for the test thread to read.
struct Seen {
    std::mutex mutex;
    int calls = 0;
    // Handlers deleted: the worker settles the command before.
    int deleted = 0;
    // Starts outside any worker index, so a handler that never ran fails the range checks.
    int workerId = -2;
    std::thread::id thread;
    std::string contentType;
};

// Records each call into a shared Seen and returns whatever the injected function gives, which may
// be a throw. Its destructor counts deletions, and the tests use that count to learn that a worker
// is done with a command.
class RecordingWorkerHandler : public AsyncHandler {
public:
    RecordingWorkerHandler(Seen &seen, std::function<int()> result)
        : m_seen(seen), m_result(std::move(result)) {}
    ~RecordingWorkerHandler() override {
        std::lock_guard<std::mutex> lock(m_seen.mutex);
        ++m_seen.deleted;
    }
    // The record is written and the lock released before m_result runs, so a throwing result still
    // leaves a complete record and never holds the mutex.
    int handle(const AsyncEvent &event) override {
        {
            std::lock_guard<std::mutex> lock(m_seen.mutex);
            ++m_seen.calls;
            m_seen.workerId = m_workerId;
            m_seen.thread = std::this_thread::get_id();
            m_seen.contentType = event.content["type"].asString();
        }
        return m_result();
    }

private:
    Seen &m_seen;
    std::function<int()> m_result;
};

// The command a local "redirect" makes of its request's content.
AsyncEvent redirected(const PObject &content) {
    AsyncEvent event;
    event.type = content["type"].asString();
    // With retry off, a failing handler finishes the command rather than deferring it.
    event.retry = false;
    event.unique = false;
    event.content = content;
    return event;
}

uint64_t queue(AsyncEvent event) {
    AsyncEventList::getInstance()->addEvent(event);
    ThreadCommunicator::getInstance()->notifyNewEvent();
    return event.id;
}

// Polls every millisecond. It returns false once the limit has passed with the condition still
// false, and the condition is not checked again after that.
bool waitUntil(const std::function<bool()> &condition, std::chrono::seconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class ThreadManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears the abort flag and the queue, and reopens the manager: startConnectionMonitor
        // clears the closed state even when no monitor is set.
        managerState()->setServiceAbort(false, ABORT_REASON_NONE);
        AsyncEventList::getInstance()->clearAllEvents();
        manager->startConnectionMonitor();
    }
    void TearDown() override {
        // The service-stop reason makes stopAll close the manager, which mirrors a real shutdown;
        // the flag and the queue are then reset for the next test.
        managerState()->setServiceAbort(true, ABORT_REASON_SERVICE_STOP);
        manager->stopAll();
        manager->stopConnectionMonitor();
        // A test's monitor may live on its stack, so the pointer must not outlive the test.
        manager->setConnectionMonitor(nullptr);
        managerState()->setServiceAbort(false, ABORT_REASON_NONE);
        AsyncEventList::getInstance()->clearAllEvents();
    }

    ThreadManager *manager = ThreadManager::getInstance();
};

TEST_F(ThreadManagerTest, ARedirectedShutdownReachesItsHandlerOnAWorker) {
    Seen seen;
    // The override lasts for this scope, so the "shutdown" type builds a recording handler instead
    // of the real one.
    AsyncHandlerTable::ScopedOverride shutdown("shutdown", [&] {
        return std::make_unique<RecordingWorkerHandler>(seen, [] { return 0; });
    });
    ASSERT_EQ(manager->startAll(), 0);

    PObject content;
    content["type"] = "shutdown";
    const uint64_t id = queue(redirected(content));
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(AsyncEventMonitor(id, 30s).monitor());

    // Taking the mutex orders these reads after the handler's writes on the worker thread.
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_GE(seen.workerId, 0);
    EXPECT_LT(seen.workerId, ThreadManager::kAsyncWorkerCount);
    EXPECT_NE(seen.thread, std::this_thread::get_id());
    EXPECT_EQ(seen.contentType, "shutdown");
}

TEST_F(ThreadManagerTest, HandledAndUnknownTypesLeaveTheQueue) {
    vanetest::LogCapture log;
    ASSERT_EQ(manager->startAll(), 0);
    PObject content;
    content["type"] = "update_cached_setting";
    const uint64_t known = queue(redirected(content));
    AsyncEvent unknown;
    unknown.type = "get_notification";
    const uint64_t unknownId = queue(unknown);

    ASSERT_TRUE(AsyncEventMonitor(known, 30s).monitor());
    ASSERT_TRUE(AsyncEventMonitor(unknownId, 30s).monitor());
    // Stopping first joins the workers, so every log line they write is in the capture before it
    // is read.
    manager->stopAll();
    const std::string text = log.text();
    EXPECT_NE(text.find("Cannot handle event of type 'get_notification'"), std::string::npos);
    // The worker logs the command's id, its type and its content.
    EXPECT_NE(text.find("get event '" + std::to_string(known) + ": update_cached_setting {"),
              std::string::npos)
        << text;
}

TEST_F(ThreadManagerTest, AFailingOrThrowingHandlerFailsItsCommandAndTheWorkersGoOn) {
    vanetest::LogCapture log;
    struct Case {
        const char *name;
        std::function<int()> result;
        const char *logged;
    };
    // Six ways a handler can fail: a non-zero return, a Json type error, invalid and out-of-range
    // text for std::stoi, the project's own exception and a thrown int. When `logged` is set, the
    // log must contain that text.
    const Case cases[] = {
        {"non-zero result", [] { return -1; }, nullptr},
        {"JSON access", [] { return Json::Value("text").asInt(); }, "exception"},
        {"number text", [] { return std::stoi("x"); }, "stoi"},
        {"number range", [] { return std::stoi("99999999999999999999"); }, "stoi"},
        {"core exception", []() -> int { throw vanenvk::exception::Exception("bad value %d", 7); },
         "bad value 7"},
        {"anything else", []() -> int { throw 42; }, "unknown exception"},
    };
    ASSERT_EQ(manager->startAll(), 0);
    AsyncEventList *list = AsyncEventList::getInstance();
    for (const Case &c : cases) {
        for (bool retry : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (retry ? ", retry on" : ", retry off"));
            Seen seen;
            // Built inside the loop, so each round's factory binds that round's Seen.
            AsyncHandlerTable::ScopedOverride failing("list_nodes", [&] {
                return std::make_unique<RecordingWorkerHandler>(seen, c.result);
            });
            AsyncEvent event;
            event.type = "list_nodes";
            event.retry = retry;
            const uint64_t id = queue(event);
            ASSERT_TRUE(waitUntil([&] {
                std::lock_guard<std::mutex> lock(seen.mutex);
                return seen.deleted == 1;
            }));
            // Give a returned command the chance to be handed out again too early.
            std::this_thread::sleep_for(50ms);
            // With retry off the failed command finishes; with retry on it stays in the list.
            EXPECT_EQ(list->doesEventFinish(id), !retry);
            if (retry) {
                EXPECT_FALSE(list->hasWaitingEvent()) << "deferred, not handed out again at once";
                // Removes the deferred command so it cannot come back in a later round and be
                // counted there.
                list->removeEvent(id);
            }
            std::lock_guard<std::mutex> lock(seen.mutex);
            EXPECT_EQ(seen.calls, 1);
        }
        if (c.logged != nullptr) {
            EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        }
    }

    // The workers are all still there.
    Seen after;
    AsyncHandlerTable::ScopedOverride ok("shutdown", [&] {
        return std::make_unique<RecordingWorkerHandler>(after, [] { return 0; });
    });
    std::vector<uint64_t> ids;
    // Thirty further commands must all finish, which needs the workers that saw the throws to
    // still be taking commands.
    for (int i = 0; i < 30; ++i) {
        AsyncEvent event;
        event.type = "shutdown";
        ids.push_back(queue(event));
    }
    for (uint64_t id : ids) {
        ASSERT_TRUE(AsyncEventMonitor(id, 30s).monitor());
    }
    EXPECT_EQ(after.calls, 30);
}

TEST_F(ThreadManagerTest, WorkersStartOnlyWhileTheServiceRuns) {
    managerState()->setServiceAbort(true, ABORT_REASON_CONN_CHANGE);
    // startAll refuses while the abort flag is set, whatever the reason.
    EXPECT_EQ(manager->startAll(), -1) << "abort flag set";
    managerState()->setServiceAbort(false, ABORT_REASON_NONE);
    ASSERT_EQ(manager->startAll(), 0);
    EXPECT_EQ(manager->startAll(), -1) << "already running";
    // stopConnectionMonitor closes the manager and ends with its own stopAll.
    manager->stopConnectionMonitor();
    EXPECT_FALSE(manager->isRunning()) << "the service stop takes the workers down";
    EXPECT_EQ(manager->startAll(), -1) << "closed until the service starts again";
    // Reopening clears the closed state, and even with no monitor set the workers can start again.
    manager->startConnectionMonitor();
    EXPECT_EQ(manager->startAll(), 0);
}

TEST_F(ThreadManagerTest, StartsAndStopsAThousandTimesWithoutWaitingForASleepingWorker) {
    Seen seen;
    AsyncHandlerTable::ScopedOverride ok("shutdown", [&] {
        return std::make_unique<RecordingWorkerHandler>(seen, [] { return 0; });
    });
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) {
        // Cleared before each start because startAll refuses while the flag is set. The
        // connection-change reason used to stop does not close the manager.
        managerState()->setServiceAbort(false, ABORT_REASON_NONE);
        ASSERT_EQ(manager->startAll(), 0) << i;
        if (i % 10 == 0) {
            AsyncEvent event;
            event.type = "shutdown";
            queue(event);
        }
        managerState()->setServiceAbort(true, ABORT_REASON_CONN_CHANGE);
        manager->stopAll();
        ASSERT_FALSE(manager->isRunning());
    }
    // A stop that missed the wake-up of a sleeping worker would wait out the
    // worker's second: a thousand of them would take a quarter of an hour.
    // (The bound leaves room for a loaded machine under ThreadSanitizer.)
    EXPECT_LT(std::chrono::steady_clock::now() - start, 600s);
}

// Restarts the workers for ever, as the connection monitor does on a change
// of link, clearing the abort flag between the stop and the start.
class RestartingMonitor : public ThreadManager::Monitor {
public:
    // Each pass stops and then restarts the workers. Once the manager is closed, startAll returns
    // -1, but the pass is still counted.
    void run() override {
        ThreadManager *manager = ThreadManager::getInstance();
        while (!m_abort) {
            managerState()->setServiceAbort(true, ABORT_REASON_CONN_CHANGE);
            manager->stopAll();
            managerState()->setServiceAbort(false, ABORT_REASON_NONE);
            manager->startAll();
            ++restarts;
        }
    }
    void abort() override { m_abort = true; }

    // Atomic because the test thread reads it while run() writes it.
    std::atomic<int> restarts{0};

private:
    std::atomic<bool> m_abort{false};
};

// A hundred rounds, each with a fresh stack monitor. Each round waits for one to three restarts (i
// % 3 + 1), so the stop lands at different points in the monitor's loop.
TEST_F(ThreadManagerTest, TheServiceStopNeverWaitsForAMonitorThatRestartsTheWorkers) {
    manager->stopConnectionMonitor();
    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE(i);
        RestartingMonitor monitor;
        manager->setConnectionMonitor(&monitor);
        managerState()->setServiceAbort(false, ABORT_REASON_NONE);
        manager->startConnectionMonitor();
        manager->startAll();
        ASSERT_TRUE(waitUntil([&] { return monitor.restarts > i % 3; }));

        // The service stop, as the service runs it.
        auto stop = std::async(std::launch::async, [&] {
            managerState()->setServiceAbort(true, ABORT_REASON_SERVICE_STOP);
            manager->stopAll();
            manager->stopConnectionMonitor();
        });
        ASSERT_EQ(stop.wait_for(60s), std::future_status::ready) << "the stop hangs";
        // stopConnectionMonitor joins the monitor and then stops the workers again, so whatever
        // the monitor started last is taken down.
        EXPECT_FALSE(manager->isRunning()) << "no worker outlives the service stop";
        manager->setConnectionMonitor(nullptr);
    }
}

} // namespace
