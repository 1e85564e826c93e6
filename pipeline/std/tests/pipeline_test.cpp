#include "core/lib/log/logger.h"
#include "pipeline/std/byte_budget.h"
#include "pipeline/std/pipeline_manager.h"
#include "pipeline/std/pipeline_worker.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Counts, per object id, how often the deleter ran.
struct Tracker {
    explicit Tracker(int n) : freed(n) {}
    std::vector<std::atomic<int>> freed;
    std::atomic<int> created{0};
    bool eachFreedOnce(int n) const {
        for (int i = 0; i < n; ++i) {
            if (freed[i].load() != 1) {
                return false;
            }
        }
        return true;
    }
};

struct Item {
    Tracker *tracker;
    int id;
};

void freeItem(void *object) {
    Item *item = static_cast<Item *>(object);
    item->tracker->freed[item->id].fetch_add(1);
    delete item;
}

// A second deleter, to tell which one ran.
std::atomic<int> g_otherDeleterRuns{0};
void freeItemOther(void *object) {
    g_otherDeleterRuns.fetch_add(1);
    freeItem(object);
}

Item *newItem(Tracker &tracker, int id) {
    tracker.created.fetch_add(1);
    return new Item{&tracker, id};
}

using vanetest::waitUntil;

// Records the order in which stages end.
struct EndOrder {
    std::atomic<int> next{0};
    int take() { return next.fetch_add(1); }
};

class Producer : public PipelineWorker {
public:
    Producer(Tracker &tracker, int count, EndOrder *order = nullptr)
        : m_tracker(tracker), m_count(count), m_order(order) {}
    // Each object asks for the bytes of its index.
    Producer(Tracker &tracker, std::vector<uint64_t> bytes)
        : m_tracker(tracker), m_count(static_cast<int>(bytes.size())), m_order(nullptr),
          m_bytes(std::move(bytes)) {}
    void run() override {
        for (int i = 0; i < m_count && !m_manager->isAbort(); ++i) {
            Item *item = newItem(m_tracker, i);
            requested.store(i + 1);
            const uint64_t bytes = m_bytes.empty() ? 0 : m_bytes[static_cast<size_t>(i)];
            if (m_manager->requestNewObject(item, &freeItem, bytes) != 0) {
                declined.fetch_add(1);
                freeItem(item);
                break;
            }
            granted.store(i + 1);
            handoverObject(item);
        }
        if (m_order != nullptr) {
            endTicket = m_order->take();
        }
    }
    std::atomic<int> requested{0};
    std::atomic<int> granted{0};
    std::atomic<int> declined{0};
    int endTicket = -1;

private:
    Tracker &m_tracker;
    int m_count;
    EndOrder *m_order;
    std::vector<uint64_t> m_bytes;
};

// Passes objects on; waits on its queue without limit, so it ends only when the
// supervisor wakes it.
class Relay : public PipelineWorker {
public:
    explicit Relay(EndOrder *order = nullptr) : m_order(order) {}
    void run() override {
        while (!m_manager->isAbort() && !noMoreIncomingObject()) {
            void *object = m_queue.pop(-1);
            if (object != nullptr) {
                seen.push_back(static_cast<Item *>(object)->id);
                handoverObject(object);
            }
        }
        if (m_order != nullptr) {
            endTicket = m_order->take();
        }
    }
    std::vector<int> seen;
    int endTicket = -1;

private:
    EndOrder *m_order;
};

// A last stage that holds each object until the test lets it go.
class Gate : public PipelineWorker {
public:
    void run() override {
        while (!m_manager->isAbort() && !noMoreIncomingObject()) {
            void *object = m_queue.pop(5);
            if (object == nullptr) {
                continue;
            }
            std::unique_lock<std::mutex> lock(m_mutex);
            holding = true;
            while (m_permits == 0 && !m_manager->isAbort()) {
                m_cond.wait_for(lock, std::chrono::milliseconds(5));
            }
            holding = false;
            if (m_permits == 0) {
                return; // aborted; the object stays in flight
            }
            --m_permits;
            lock.unlock();
            handoverObject(object);
        }
    }
    void open(int n) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_permits += n;
        m_cond.notify_all();
    }
    std::atomic<bool> holding{false};

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    int m_permits = 0;
};

// Hands over a null object, then one real one.
class NullSender : public PipelineWorker {
public:
    explicit NullSender(Tracker &tracker) : m_tracker(tracker) {}
    void run() override {
        handoverObject(nullptr);
        Item *item = newItem(m_tracker, 0);
        if (m_manager->requestNewObject(item, &freeItem) == 0) {
            handoverObject(item);
        } else {
            freeItem(item);
        }
    }

private:
    Tracker &m_tracker;
};

// Records every queued pointer, null ones included, and passes it on.
class Collector : public PipelineWorker {
public:
    void run() override {
        while (!m_manager->isAbort() && !noMoreIncomingObject()) {
            if (m_queue.size() == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            void *object = m_queue.pop(0);
            seen.push_back(object);
            handoverObject(object);
        }
    }
    std::vector<void *> seen;
};

size_t inFlight(PipelineManager &manager) {
    std::list<std::shared_ptr<void>> objects;
    manager.getProcessingObject(objects);
    return objects.size();
}

} // namespace

// With the last stage holding everything, the producer gets exactly as many
// objects as the cap allows; each object the last stage frees admits one more.
TEST(PipelineManager, CapHoldsProducerUntilTheLastStageFreesAnObject) {
    constexpr int kCount = 4;
    for (int cap : {1, 2, -1}) {
        SCOPED_TRACE("cap " + std::to_string(cap));
        Tracker tracker(kCount);
        Producer producer(tracker, kCount);
        Gate gate;
        {
            PipelineManager manager;
            manager.pushWorker(&producer);
            manager.pushWorker(&gate);
            manager.setProcessingObjectMax(cap);
            manager.process();

            const int admitted = cap == -1 ? kCount : cap;
            ASSERT_TRUE(waitUntil([&] { return producer.granted.load() == admitted; }));
            if (admitted < kCount) {
                // The producer is inside its next request and stays there.
                ASSERT_TRUE(waitUntil([&] { return producer.requested.load() == admitted + 1; }));
                for (int i = 0; i < 50; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    ASSERT_EQ(producer.granted.load(), admitted);
                }
                EXPECT_EQ(inFlight(manager), static_cast<size_t>(admitted));
                gate.open(1);
                ASSERT_TRUE(waitUntil([&] { return producer.granted.load() == admitted + 1; }));
                EXPECT_EQ(tracker.freed[0].load(), 1);
            }
            gate.open(kCount);
            ASSERT_TRUE(waitUntil([&] { return manager.isFinished(); }));
            EXPECT_EQ(inFlight(manager), 0u);
            EXPECT_EQ(producer.declined.load(), 0);
        }
        EXPECT_TRUE(tracker.eachFreedOnce(kCount));
    }
}

// A producer waiting at the cap and a stage waiting on its queue without limit
// both return on abort; whatever is still in flight is freed with the manager,
// and the object the producer could not register is freed by the producer.
TEST(PipelineManager, AbortReleasesWaitingProducersAndStages) {
    Tracker tracker(5);
    Producer producer(tracker, 5);
    Relay relay;
    Gate gate;
    {
        PipelineManager manager;
        manager.pushWorker(&producer);
        manager.pushWorker(&relay);
        manager.pushWorker(&gate);
        manager.setProcessingObjectMax(1);
        manager.process();
        ASSERT_TRUE(waitUntil([&] { return producer.requested.load() == 2 && gate.holding; }));

        manager.setAbort();
        EXPECT_TRUE(manager.isAbort());
        ASSERT_TRUE(waitUntil([&] { return manager.isFinished(); }));
        EXPECT_EQ(producer.granted.load(), 1);
        EXPECT_EQ(producer.declined.load(), 1);
        EXPECT_EQ(tracker.freed[0].load(), 0) << "still in flight";
        EXPECT_EQ(tracker.freed[1].load(), 1) << "freed by the producer";
    }
    EXPECT_EQ(tracker.created.load(), 2);
    EXPECT_TRUE(tracker.eachFreedOnce(2));
}

// The end moves down the chain: each stage ends after the one before it, after
// passing on everything it received; the manager finishes after the last.
TEST(PipelineManager, EndRipplesDownAThreeStageChain) {
    for (int count : {0, 25}) {
        SCOPED_TRACE("objects " + std::to_string(count));
        Tracker tracker(count);
        EndOrder order;
        Producer producer(tracker, count, &order);
        Relay middle(&order);
        Relay last(&order);
        PipelineManager manager;
        manager.pushWorker(&producer);
        manager.pushWorker(&middle);
        manager.pushWorker(&last);
        manager.setProcessingObjectMax(3);
        manager.process();
        ASSERT_TRUE(waitUntil([&] { return manager.isFinished(); }));

        EXPECT_TRUE(producer.isThreadDone() && middle.isThreadDone() && last.isThreadDone());
        EXPECT_EQ(producer.endTicket, 0);
        EXPECT_EQ(middle.endTicket, 1);
        EXPECT_EQ(last.endTicket, 2);
        std::vector<int> expected;
        for (int i = 0; i < count; ++i) {
            expected.push_back(i);
        }
        EXPECT_EQ(middle.seen, expected);
        EXPECT_EQ(last.seen, expected);
        EXPECT_TRUE(tracker.eachFreedOnce(count)) << "freed by the last stage";
        EXPECT_EQ(inFlight(manager), 0u);
    }
}

// Admission without threads: declining, foreign objects and shared entries.
TEST(PipelineManager, AdmissionAndFreeingKeepTheCountHonest) {
    for (bool useAbort : {true, false}) {
        SCOPED_TRACE(useAbort ? "abort" : "error");
        Tracker tracker(3);
        PipelineManager manager;
        manager.setProcessingObjectMax(1);
        Item *a = newItem(tracker, 0);
        ASSERT_EQ(manager.requestNewObject(a, &freeItem), 0);

        int stranger = 0;
        manager.freeObject(&stranger);
        manager.freeObject(nullptr);
        useAbort ? manager.setAbort() : manager.setError();

        // Still at the cap, so the request is declined at once, not registered.
        Item *b = newItem(tracker, 1);
        EXPECT_NE(manager.requestNewObject(b, &freeItem), 0);
        EXPECT_EQ(inFlight(manager), 1u);

        manager.freeObject(a);
        EXPECT_EQ(tracker.freed[0].load(), 1);
        manager.freeObject(a);
        EXPECT_EQ(tracker.freed[0].load(), 1);
        // With room again, registration works even after the flag.
        EXPECT_EQ(manager.requestNewObject(b, &freeItem), 0);
        manager.freeObject(b);
        EXPECT_TRUE(tracker.eachFreedOnce(2));
    }
}

TEST(PipelineManager, ObjectsAreFreedOnceThroughTheirOwnDeleter) {
    Tracker tracker(6);
    g_otherDeleterRuns = 0;
    {
        PipelineManager manager;
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(
                manager.requestNewObject(newItem(tracker, i), i % 2 ? &freeItemOther : &freeItem),
                0);
        }
        // Registered twice: one owner, freed when the last entry goes.
        Item *twice = newItem(tracker, 4);
        ASSERT_EQ(manager.requestNewObject(twice, &freeItem), 0);
        ASSERT_EQ(manager.requestNewObject(twice, &freeItem), 0);
        manager.freeObject(twice);
        EXPECT_EQ(tracker.freed[4].load(), 0);
        manager.freeObject(twice);
        EXPECT_EQ(tracker.freed[4].load(), 1);

        // A copy of the list keeps its objects alive past freeObject.
        Item *kept = newItem(tracker, 5);
        ASSERT_EQ(manager.requestNewObject(kept, &freeItem), 0);
        std::list<std::shared_ptr<void>> copy;
        manager.getProcessingObject(copy);
        manager.freeObject(kept);
        EXPECT_EQ(tracker.freed[5].load(), 0);
        copy.clear();
        EXPECT_EQ(tracker.freed[5].load(), 1);
        EXPECT_EQ(inFlight(manager), 4u);
    }
    EXPECT_TRUE(tracker.eachFreedOnce(6));
    EXPECT_EQ(g_otherDeleterRuns.load(), 2);
}

// A saved set of objects goes back into the middle of a chain, in order.
TEST(PipelineManager, SetProcessingObjectRequeuesSavedObjects) {
    Tracker tracker(3);
    Relay first;
    Relay second;
    {
        PipelineManager manager;
        manager.pushWorker(&first);
        manager.pushWorker(&second);
        std::vector<Item *> items;
        for (int i = 0; i < 3; ++i) {
            items.push_back(newItem(tracker, i));
            ASSERT_EQ(manager.requestNewObject(items.back(), &freeItem), 0);
        }
        std::list<std::shared_ptr<void>> saved;
        manager.getProcessingObject(saved);

        manager.setProcessingObject(saved, 2);
        EXPECT_EQ(second.getQueue().size(), 0u) << "no worker at index 2";
        manager.setProcessingObject(saved, 1);
        saved.clear();
        EXPECT_EQ(first.getQueue().size(), 0u);
        ASSERT_EQ(second.getQueue().size(), 3u);
        for (Item *item : items) {
            EXPECT_EQ(second.getQueue().pop(0), item);
        }
        EXPECT_EQ(inFlight(manager), 3u);
        EXPECT_EQ(tracker.freed[0].load(), 0);
    }
    EXPECT_TRUE(tracker.eachFreedOnce(3));
}

TEST(PipelineWorker, NullHandoverIsLoggedAndPassedOn) {
    vanetest::TempDir dir;
    ASSERT_EQ(Logger::Initialize(Logger::TYPE_FILE, dir.file("log.txt"), "", "", 70, 1), 0);
    Tracker tracker(1);
    NullSender sender(tracker);
    Collector collector;
    {
        PipelineManager manager;
        manager.pushWorker(&sender);
        manager.pushWorker(&collector);
        manager.setProcessingObjectMax(1);
        manager.process();
        ASSERT_TRUE(waitUntil([&] { return manager.isFinished(); }));
        ASSERT_EQ(collector.seen.size(), 2u);
        EXPECT_EQ(collector.seen[0], nullptr);
        EXPECT_NE(collector.seen[1], nullptr);
        EXPECT_EQ(tracker.freed[0].load(), 1);
    }
    Logger::Destroy();
    const std::string log = vanetest::readFile(dir.file("log.txt"));
    size_t count = 0;
    for (size_t at = log.find("handover a null object"); at != std::string::npos;
         at = log.find("handover a null object", at + 1)) {
        ++count;
    }
    // Once by the sender, once more when the last stage hands the null back.
    EXPECT_EQ(count, 2u) << log;
}

namespace {

// The producer has asked for object `n` and stays inside that request.
void expectProducerHeldAt(Producer &producer, int admitted) {
    ASSERT_TRUE(waitUntil([&] { return producer.requested.load() == admitted + 1; }));
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(producer.granted.load(), admitted);
    }
}

} // namespace

// A last stage that stalls: the producer waits for room, so the bytes held
// never pass the budget; each object freed lets the next one in, and every
// byte is given back at the end.
TEST(PipelineByteBudget, ProducerWaitsForRoomWhileTheLastStageStalls) {
    constexpr int kCount = 6;
    const auto budget = std::make_shared<ByteBudget>(9500);
    Tracker tracker(kCount);
    Producer producer(tracker, std::vector<uint64_t>(kCount, 4000));
    Relay relay;
    Gate gate;
    {
        PipelineManager manager;
        manager.pushWorker(&producer);
        manager.pushWorker(&relay);
        manager.pushWorker(&gate);
        manager.setProcessingObjectMax(50);
        manager.setByteBudget(budget);
        EXPECT_EQ(manager.byteBudget(), budget);
        manager.process();

        ASSERT_TRUE(waitUntil([&] { return producer.granted.load() == 2; }));
        expectProducerHeldAt(producer, 2);
        EXPECT_EQ(budget->used(), 8000u);
        gate.open(1);
        ASSERT_TRUE(waitUntil([&] { return producer.granted.load() == 3; }));
        expectProducerHeldAt(producer, 3);
        EXPECT_EQ(budget->used(), 8000u);
        gate.open(kCount);
        ASSERT_TRUE(waitUntil([&] { return manager.isFinished(); }));
        EXPECT_EQ(producer.declined.load(), 0);
    }
    EXPECT_TRUE(tracker.eachFreedOnce(kCount));
    EXPECT_EQ(budget->peak(), 8000u);
    EXPECT_EQ(budget->used(), 0u);
}

// An object larger than what is left, or than the whole budget, waits only
// while other objects are in flight: alone it goes past the limit, also when
// holders outside the pipeline have taken everything. Nothing deadlocks.
TEST(PipelineByteBudget, AnObjectTooLargeForTheRoomPassesWhenNothingElseIsInFlight) {
    struct Case {
        const char *name;
        uint64_t heldOutside;
        std::vector<uint64_t> objects;
    };
    const std::vector<Case> cases = {
        {"larger than the budget", 0, {50000, 1000, 50000}},
        {"budget taken outside", 10000, {1000, 1000, 1000}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto budget = std::make_shared<ByteBudget>(10000);
        budget->take(c.heldOutside);
        const int count = static_cast<int>(c.objects.size());
        Tracker tracker(count);
        Producer producer(tracker, c.objects);
        Gate gate;
        {
            PipelineManager manager;
            manager.pushWorker(&producer);
            manager.pushWorker(&gate);
            manager.setProcessingObjectMax(50);
            manager.setByteBudget(budget);
            manager.process();
            for (int i = 0; i < count; ++i) {
                // One at a time: each waits until the one before is freed.
                ASSERT_TRUE(waitUntil([&] { return producer.granted.load() == i + 1; }));
                if (i + 1 < count) {
                    expectProducerHeldAt(producer, i + 1);
                }
                EXPECT_EQ(budget->used(), c.heldOutside + c.objects[i]);
                gate.open(1);
            }
            ASSERT_TRUE(waitUntil([&] { return manager.isFinished(); }));
        }
        EXPECT_TRUE(tracker.eachFreedOnce(count));
        EXPECT_EQ(budget->used(), c.heldOutside);
    }
}

// Growing waits only behind older objects: the oldest one in flight grows
// at once, past the limit if need be; shrinking gives room back at once;
// an abort ends a wait for room without taking any.
TEST(PipelineByteBudget, GrowingWaitsOnlyBehindOlderObjects) {
    const auto budget = std::make_shared<ByteBudget>(4000);
    Tracker tracker(3);
    Relay relay;
    PipelineManager manager;
    manager.pushWorker(&relay);
    manager.setByteBudget(budget);
    Item *older = newItem(tracker, 0);
    Item *younger = newItem(tracker, 1);
    ASSERT_EQ(manager.requestNewObject(older, &freeItem, 1000), 0);
    ASSERT_EQ(manager.requestNewObject(younger, &freeItem, 1000), 0);

    EXPECT_EQ(manager.resizeObject(older, 9000), 0);
    EXPECT_EQ(budget->used(), 10000u);
    std::atomic<int> grew{-2};
    std::thread growing([&] { grew = manager.resizeObject(younger, 3000); });
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(grew.load(), -2);
    }
    manager.freeObject(older);
    growing.join();
    EXPECT_EQ(grew.load(), 0);
    EXPECT_EQ(budget->used(), 3000u);
    EXPECT_EQ(manager.resizeObject(younger, 500), 0);
    EXPECT_EQ(budget->used(), 500u);
    int stranger = 0;
    EXPECT_EQ(manager.resizeObject(&stranger, 10), -1);

    // The younger one is now the oldest: a new object waits behind it, and
    // the abort (with the supervisor's wake-up) sends it away empty-handed.
    budget->take(3500);
    Item *late = newItem(tracker, 2);
    std::atomic<int> admitted{-2};
    std::thread requesting([&] { admitted = manager.requestNewObject(late, &freeItem, 1000); });
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(admitted.load(), -2);
    }
    manager.setAbort();
    manager.process();
    requesting.join();
    EXPECT_NE(admitted.load(), 0);
    freeItem(late);
    budget->give(3500);
    ASSERT_TRUE(waitUntil([&] { return manager.isFinished(); }));
    manager.freeObject(younger);
    EXPECT_EQ(budget->used(), 0u);
    EXPECT_TRUE(tracker.eachFreedOnce(3));
}

TEST(ByteBudget, TakesAreCountedAndTryTakeKeepsTheAskedRoomFree) {
    ByteBudget budget(1000);
    EXPECT_TRUE(budget.tryTake(600, 400));
    EXPECT_FALSE(budget.tryTake(1, 400));
    EXPECT_TRUE(budget.tryTake(400));
    EXPECT_FALSE(budget.tryTake(1));
    budget.take(500);
    EXPECT_EQ(budget.used(), 1500u);
    EXPECT_FALSE(budget.tryTake(0)) << "nothing fits past the limit";
    budget.give(2000);
    EXPECT_EQ(budget.used(), 0u);
    EXPECT_EQ(budget.peak(), 1500u);
    bool stop = false;
    EXPECT_TRUE(budget.waitTake(1000, nullptr, [&] { return stop; }));
    stop = true;
    EXPECT_FALSE(budget.waitTake(1, nullptr, [&] { return stop; }));
    EXPECT_TRUE(budget.waitTake(
        1, [] { return true; }, [&] { return stop; }));
    EXPECT_EQ(budget.used(), 1001u);
}
