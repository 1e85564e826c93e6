/*
 * Tests the mutex and condition-variable wrappers between threads. Lock serialises updates from
 * several threads, Broadcast releases every waiter, and Signal with Wait passes items one at a
 * time between two threads. Each waiter re-checks its condition in a loop, so a spurious or early
 * wake-up changes nothing.
 */
#include "pipeline/std/condition_variable_wrapper.h"
#include "pipeline/std/mutex_lock_wrapper.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(MutexLockWrapper, SerialisesIncrementsFromManyThreads) {
    MutexLockWrapper mutex;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                EXPECT_EQ(mutex.Lock(), 0);
                ++counter;
                mutex.UnLock();
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    // Four threads each add 20000, so any lost update would leave the total below 80000.
    EXPECT_EQ(counter, 80000);
}

// Waiters hold the mutex again when Wait returns, so each can update shared
// state without a second Lock; Broadcast reaches all of them.
TEST(ConditionVariableWrapper, BroadcastWakesEveryWaiterWithTheMutexHeld) {
    MutexLockWrapper mutex;
    ConditionVariableWrapper cond;
    bool go = false;
    int woken = 0;
    std::vector<std::thread> waiters;
    for (int t = 0; t < 3; ++t) {
        waiters.emplace_back([&] {
            mutex.Lock();
            while (!go) {
                // Wait accepts either the underlying mutex from ReturnMutex() or the wrapper
                // itself, as used further down.
                EXPECT_EQ(cond.Wait(mutex.ReturnMutex()), 0);
            }
            ++woken;
            mutex.UnLock();
        });
    }
    mutex.Lock();
    go = true;
    EXPECT_EQ(cond.Broadcast(), 0);
    mutex.UnLock();
    for (std::thread &waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(woken, 3);
}

TEST(ConditionVariableWrapper, SignalHandsOverOneItemAtATime) {
    MutexLockWrapper mutex;
    ConditionVariableWrapper cond;
    int item = 0;
    std::vector<int> received;
    std::thread consumer([&] {
        mutex.Lock();
        // One condition serves both directions, and item 0 means the slot is empty: the consumer
        // signals after clearing the slot so that the producer can post the next value.
        while (received.size() < 3) {
            while (item == 0) {
                cond.Wait(mutex);
            }
            received.push_back(item);
            item = 0;
            cond.Signal();
        }
        mutex.UnLock();
    });
    for (int value = 1; value <= 3; ++value) {
        mutex.Lock();
        while (item != 0) {
            cond.Wait(mutex);
        }
        item = value;
        EXPECT_EQ(cond.Signal(), 0);
        mutex.UnLock();
    }
    consumer.join();
    EXPECT_EQ(received, (std::vector<int>{1, 2, 3}));
}
