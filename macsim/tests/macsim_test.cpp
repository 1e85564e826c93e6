/*
 * These tests check two helpers. hostPath maps absolute paths under the root folder named by the
 * environment. The clock layer's steadyNow and sleepFor follow a fake clock while a
 * ScopedFakeClock lives, and the real steady clock once it is gone.
 */
#include "macsim/clock.h"
#include "macsim/host_root.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(HostRoot, MapsAbsolutePathsUnderTheRootFolder) {
    struct Case {
        const char *root;
        const char *input;
        const char *expected;
    };
    // An empty or "/" root leaves paths alone, and relative or empty inputs are never mapped. A
    // path already under the root is kept, but a sibling that only shares the prefix (/sandboxed)
    // is mapped. A trailing slash on the root is not doubled.
    const Case cases[] = {
        {"", "/Library/Norvane/Halcyra", "/Library/Norvane/Halcyra"},
        {"/", "/tmp/x.sock", "/tmp/x.sock"},
        {"/sandbox", "/tmp/x.sock", "/sandbox/tmp/x.sock"},
        {"/sandbox/", "/usr/sbin/diskutil", "/sandbox/usr/sbin/diskutil"},
        {"/sandbox", "relative/file", "relative/file"},
        {"/sandbox", "/sandbox/tmp/x.sock", "/sandbox/tmp/x.sock"},
        {"/sandbox", "/sandboxed/file", "/sandbox/sandboxed/file"},
        {"/sandbox", "", ""},
    };
    for (const Case &c : cases) {
        // The variable is set inside the loop body, so each row sees only its own root.
        vanetest::ScopedEnv env("HALCYRA_ROOT", c.root);
        EXPECT_EQ(macsim::hostPath(c.input), c.expected)
            << "root=" << c.root << " input=" << c.input;
    }
}

TEST(Clock, FakeClockAdvancesOnlyBySleeps) {
    macsim::ScopedFakeClock fake;
    const auto before = macsim::steadyNow();
    macsim::sleepFor(500ms);
    macsim::sleepFor(500ms);
    // Two 500 ms sleeps move steadyNow by exactly 1 s, and the guard counts both calls and their
    // total.
    EXPECT_EQ(macsim::steadyNow() - before, 1s);
    EXPECT_EQ(fake->sleepCount(), 2);
    EXPECT_EQ(fake->slept(), 1s);
}

TEST(Clock, RealClockIsBackAfterTheGuard) {
    { macsim::ScopedFakeClock fake; }
    const auto before = std::chrono::steady_clock::now();
    macsim::sleepFor(10ms);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 5ms);
}
