/*
 * Tests BlockingQueue's first-in-first-out order, its pop time-outs, its abort behaviour and its
 * use by many threads at once. A time-out of -1 waits for an object or a wake-up, a positive one
 * waits a bounded time, and zero or other negative values return at once. A wake-up without an
 * object makes pop return null, so waiting callers loop.
 */
#include "pipeline/std/blocking_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <thread>
#include <vector>

namespace {

// Turns a number into a distinct non-null pointer that is only compared, never dereferenced.
void *tag(long n) {
    return reinterpret_cast<void *>(n);
}

// Wakes the queue until the thread has finished; a wake-up sent before the
// thread sleeps would be lost, so keep sending.
void notifyUntil(BlockingQueue &queue, const std::atomic<bool> &done) {
    while (!done.load()) {
        queue.notify();
        std::this_thread::yield();
    }
}

} // namespace

TEST(BlockingQueue, PopsInPushOrderAndNeverWaitsForZeroOrOddTimeouts) {
    BlockingQueue queue;
    int a = 0;
    int b = 0;
    queue.push(&a);
    queue.push(&b);
    EXPECT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue.pop(0), &a);
    EXPECT_EQ(queue.pop(-1), &b);
    EXPECT_EQ(queue.size(), 0u);
    // Zero and negative values other than -1, down to INT_MIN, never block, even on an empty
    // queue.
    for (int timeout : {0, -2, INT_MIN}) {
        EXPECT_EQ(queue.pop(timeout), nullptr) << timeout;
    }
}

TEST(BlockingQueue, TimedPopGivesUpOnAnEmptyQueue) {
    BlockingQueue queue;
    // On an empty queue, a short time-out ends with null.
    EXPECT_EQ(queue.pop(1), nullptr);
    // Nothing is consumed or left behind by the time-out.
    int a = 0;
    queue.push(&a);
    EXPECT_EQ(queue.pop(1), &a);
}

TEST(BlockingQueue, TimedPopReturnsAnObjectPushedWhileItWaits) {
    // Covers a short time-out, which expires before the push at 20 ms and loops until the object
    // arrives, and the largest int time-out.
    for (int timeout : {5, INT_MAX}) {
        BlockingQueue queue;
        int a = 0;
        std::thread pusher([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            queue.push(&a);
        });
        // A wake-up without the object (spurious) gives null; the caller retries.
        void *got = nullptr;
        while (got == nullptr) {
            got = queue.pop(timeout);
        }
        pusher.join();
        EXPECT_EQ(got, &a) << timeout;
    }
}

TEST(BlockingQueue, AbortStillHandsOutQueuedObjectsButEndsAWait) {
    BlockingQueue queue;
    int a = 0;
    int b = 0;
    queue.push(&a);
    queue.push(&b);
    // Abort keeps queued objects: the two pushed before it still come out in order.
    queue.abort();
    EXPECT_TRUE(queue.isAborted());
    EXPECT_EQ(queue.pop(-1), &a);
    EXPECT_EQ(queue.pop(-1), &b);

    std::atomic<bool> done{false};
    // A non-null starting value lets the check tell that pop really returned null.
    void *got = tag(1);
    std::thread popper([&] {
        got = queue.pop(-1);
        done = true;
    });
    // On an aborted, empty queue, a waiting pop ends at the next wake-up and returns null instead
    // of waiting again.
    notifyUntil(queue, done);
    popper.join();
    EXPECT_EQ(got, nullptr);
}

TEST(BlockingQueue, ManyProducersAndConsumersLoseAndRepeatNothing) {
    constexpr int kProducers = 4;
    constexpr int kConsumers = 4;
    // Ids run from 1 to 20000, and producer p owns p*5000+1 to (p+1)*5000, so (value-1)/5000
    // recovers p; for example, 5000 gives 0 and 5001 gives 1.
    constexpr long kPerProducer = 5000;
    BlockingQueue queue;
    int stop = 0;
    std::vector<std::vector<long>> received(kConsumers);
    std::vector<std::thread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
        consumers.emplace_back([&, c] {
            for (;;) {
                void *object = queue.pop(-1);
                // Each consumer returns after taking one stop marker, so one marker per consumer
                // ends all four.
                if (object == &stop) {
                    return;
                }
                // Null is a wake-up without an object and is skipped.
                if (object != nullptr) {
                    received[c].push_back(reinterpret_cast<long>(object));
                }
            }
        });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (long i = 1; i <= kPerProducer; ++i) {
                queue.push(tag(p * kPerProducer + i));
            }
        });
    }
    for (std::thread &producer : producers) {
        producer.join();
    }
    for (int c = 0; c < kConsumers; ++c) {
        queue.push(&stop);
    }
    for (std::thread &consumer : consumers) {
        consumer.join();
    }
    std::vector<long> all;
    for (const auto &part : received) {
        // Each consumer sees one producer's objects in push order.
        for (int p = 0; p < kProducers; ++p) {
            long last = 0;
            for (long value : part) {
                if ((value - 1) / kPerProducer == p) {
                    EXPECT_GT(value, last);
                    last = value;
                }
            }
        }
        all.insert(all.end(), part.begin(), part.end());
    }
    // Once sorted, the merged ids must be exactly 1 to 20000: none lost and none repeated.
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<size_t>(kProducers * kPerProducer));
    for (size_t i = 0; i < all.size(); ++i) {
        ASSERT_EQ(all[i], static_cast<long>(i + 1));
    }
    EXPECT_EQ(queue.size(), 0u);
}
