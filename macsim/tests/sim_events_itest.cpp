// The simulated Mac's power management as a process in the sandbox sees it.

#include "macsim/power_assertion.h"
#include "macsim/power_events.h"
#include "macsim/sim_events.h"
#include "testing/sandbox/mac_sim_test.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace {

// Clears any power assertions a test leaves held, such as the second one of
// AssertionsAreRecordedByTheMac, before the sandbox's own teardown runs.
class SimEventsTest : public vanetest::MacSimTest {
protected:
    void TearDown() override {
        macsim::resetPowerAssertions();
        MacSimTest::TearDown();
    }
};

std::string providingSource() {
    CFTypeRef info = IOPSCopyPowerSourcesInfo();
    if (info == nullptr) {
        return "<none>";
    }
    char type[256] = {};
    // The returned string belongs to info, so it is copied into the local buffer before info is
    // released.
    const bool read = CFStringGetCString(IOPSGetProvidingPowerSourceType(info), type, sizeof type,
                                         kCFStringEncodingUTF8);
    CFRelease(info);
    return read ? type : "<unreadable>";
}

TEST_F(SimEventsTest, PowerSourceIsTheMacsAndSurvivesARestartOfTheSimulator) {
    EXPECT_EQ(providingSource(), kIOPMACPowerKey) << "a Mac without a battery entry is plugged in";
    std::string error;
    for (const char *source : {kIOPMBatteryPowerKey, kIOPMUPSPowerKey, ""}) {
        ASSERT_TRUE(macsim::setSimPowerSource(source, error)) << error;
        EXPECT_EQ(providingSource(), *source ? source : "<none>");
    }
    // The Mac's setting is kept across a stop and a start of the sandbox, so the battery seen
    // before the restart is still seen after it.
    ASSERT_TRUE(macsim::setSimPowerSource(kIOPMBatteryPowerKey, error)) << error;
    ASSERT_TRUE(sandbox().stop(error)) << error;
    ASSERT_TRUE(sandbox().start("", error)) << error;
    EXPECT_EQ(providingSource(), kIOPMBatteryPowerKey);

    // A test's own setting goes before the Mac's.
    macsim::setLocalPowerSource(kIOPMACPowerKey);
    EXPECT_EQ(providingSource(), kIOPMACPowerKey);
    // Cleared before the test ends so the local override does not outlast it.
    macsim::clearLocalPowerSource();
}

TEST_F(SimEventsTest, AssertionsAreRecordedByTheMac) {
    IOPMAssertionID first = 0;
    IOPMAssertionID second = 0;
    ASSERT_EQ(IOPMAssertionCreateWithName(kIOPMAssertNetworkClientActive, kIOPMAssertionLevelOn,
                                          "backup running", &first),
              kIOReturnSuccess);
    ASSERT_EQ(IOPMAssertionCreateWithName(kIOPMAssertNetworkClientActive, kIOPMAssertionLevelOn,
                                          "restore running", &second),
              kIOReturnSuccess);
    // Two assertions created and one released: created counts both, while the record lists only
    // the one still held.
    ASSERT_EQ(IOPMAssertionRelease(first), kIOReturnSuccess);

    Json::Value record;
    std::string error;
    ASSERT_TRUE(macsim::readSimPowerRecord(record, error)) << error;
    EXPECT_EQ(record["created"].asUInt(), 2u);
    ASSERT_EQ(record["assertions"].size(), 1u) << record.toStyledString();
    const Json::Value &held = record["assertions"][0];
    // A held assertion is attributed to the process that created it, here this test's pid.
    EXPECT_EQ(held["pid"].asInt(), static_cast<int>(::getpid()));
    EXPECT_EQ(held["id"].asUInt(), second);
    EXPECT_EQ(held["type"].asString(), kIOPMAssertNetworkClientActive);
    EXPECT_EQ(held["name"].asString(), "restore running");
}

TEST_F(SimEventsTest, UnknownEventsAreRefusedAndNobodyListensYet) {
    std::string error;
    EXPECT_FALSE(macsim::injectSimEvent("earthquake", error));
    EXPECT_NE(error.find("unknown event \"earthquake\""), std::string::npos) << error;
    int listeners = -1;
    ASSERT_TRUE(macsim::simEventListeners(listeners, error)) << error;
    EXPECT_EQ(listeners, 0);
    // With no listener, a known event is accepted and dropped; only an unknown name is an error.
    EXPECT_TRUE(macsim::injectSimEvent("screenLock", error)) << "dropped, not an error";
}

} // namespace
