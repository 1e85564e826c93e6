#include "service-handlers/refusal_log.h"

#include "macsim/clock.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;

LocalCaller refusedCaller(uid_t uid) {
    LocalCaller caller;
    caller.known = true;
    caller.uid = uid;
    caller.pid = 77;
    return caller;
}

// A user other than root and the daemon's own.
uid_t refusedOtherUser(int n) {
    return static_cast<uid_t>(::geteuid() == 0 ? 600 + n : ::geteuid() + 1 + n);
}

// A caller's first refusal is written; those within the next second are
// counted, and the first line after it tells how many were left out.
TEST(RefusalLogTest, ACallerGetsOneLineASecondWithTheCountOfTheOnesLeftOut) {
    macsim::ScopedFakeClock clock;
    RefusalLog log;
    const LocalCaller caller = refusedCaller(refusedOtherUser(0));
    unsigned long long leftOut = 99;
    EXPECT_TRUE(log.admit(caller, leftOut));
    EXPECT_EQ(leftOut, 0u);
    for (int i = 0; i < 500; ++i) {
        clock->advance(1ms);
        EXPECT_FALSE(log.admit(caller, leftOut)) << i;
    }
    clock->advance(500ms);
    EXPECT_TRUE(log.admit(caller, leftOut));
    EXPECT_EQ(leftOut, 500u);
    EXPECT_EQ(RefusalLog::leftOutNote(leftOut),
              " (500 more refused requests of this caller left out of the log)");
    clock->advance(999ms);
    EXPECT_FALSE(log.admit(caller, leftOut));
    clock->advance(1ms);
    EXPECT_TRUE(log.admit(caller, leftOut));
    EXPECT_EQ(leftOut, 1u);
    EXPECT_EQ(RefusalLog::leftOutNote(0), "");
}

// Each caller has a second of its own; callers the kernel could not name
// share one; root and the daemon's own user are never held back.
TEST(RefusalLogTest, CallersAreCountedApartAndRootIsNotHeldBack) {
    macsim::ScopedFakeClock clock;
    RefusalLog log;
    unsigned long long leftOut = 0;
    ASSERT_TRUE(log.admit(refusedCaller(refusedOtherUser(0)), leftOut));
    EXPECT_TRUE(log.admit(refusedCaller(refusedOtherUser(1)), leftOut));
    EXPECT_FALSE(log.admit(refusedCaller(refusedOtherUser(1)), leftOut));

    EXPECT_TRUE(log.admit(LocalCaller(), leftOut));
    LocalCaller unnamedElsewhere;
    unnamedElsewhere.pid = 4242;
    EXPECT_FALSE(log.admit(unnamedElsewhere, leftOut));

    for (const uid_t privileged : {uid_t(0), ::geteuid()}) {
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(log.admit(refusedCaller(privileged), leftOut)) << privileged;
            EXPECT_EQ(leftOut, 0u);
        }
    }
}

} // namespace
