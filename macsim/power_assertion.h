#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Power assertions of the Mac: while one is held, the system does not go to
// sleep for the reason its type names. Here the system is simulated: the
// assertions are kept in memory, where tests can see them and make the next
// calls fail.

typedef uint32_t IOPMAssertionID;
typedef uint32_t IOPMAssertionLevel;
typedef int IOReturn;

const IOReturn kIOReturnSuccess = 0;
const IOReturn kIOReturnError = static_cast<IOReturn>(0xE00002BC);
const IOReturn kIOReturnBadArgument = static_cast<IOReturn>(0xE00002C2);
const IOReturn kIOReturnNotFound = static_cast<IOReturn>(0xE00002F0);

const IOPMAssertionLevel kIOPMAssertionLevelOff = 0;
const IOPMAssertionLevel kIOPMAssertionLevelOn = 255;

// Keeps the network-facing work of the machine going (no idle sleep).
#define kIOPMAssertNetworkClientActive "NetworkClientActive"

// Creates an assertion; *id receives its number (never 0) on success.
IOReturn IOPMAssertionCreateWithName(const char *type, IOPMAssertionLevel level, const char *name,
                                     IOPMAssertionID *id);
// Releases an assertion; kIOReturnNotFound for an id that is not held.
IOReturn IOPMAssertionRelease(IOPMAssertionID id);

namespace macsim {

struct PowerAssertion {
    IOPMAssertionID id = 0;
    std::string type;
    IOPMAssertionLevel level = kIOPMAssertionLevelOff;
    std::string name;
};

// The assertions held now, oldest first.
std::vector<PowerAssertion> activePowerAssertions();
// Makes the next `count` creations (or releases) fail with kIOReturnError.
void failPowerAssertionCreates(int count);
void failPowerAssertionReleases(int count);
// Forgets every assertion and injected failure.
void resetPowerAssertions();

} // namespace macsim
