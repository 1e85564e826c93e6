#pragma once

#include "macsim/power_assertion.h"
#include "macsim/run_loop.h"

#include <cstdint>
#include <string>
#include <vector>

// System power messages and power sources. A registration receives each power
// message through a run-loop source; a sleep goes on once every registration
// allowed it (here: the allowances are recorded). The power source is the
// simulated Mac's (or one set in-process by a test).

typedef uint32_t io_object_t;
typedef io_object_t io_service_t;
typedef io_object_t io_connect_t;
typedef MacsimCF *IONotificationPortRef;
typedef void (*IOServiceInterestCallback)(void *refcon, io_service_t service, uint32_t messageType,
                                          void *messageArgument);

constexpr uint32_t kIOMessageCanSystemPowerOff = 0xE0000240u;
constexpr uint32_t kIOMessageSystemWillPowerOff = 0xE0000250u;
constexpr uint32_t kIOMessageSystemWillNotPowerOff = 0xE0000260u;
constexpr uint32_t kIOMessageCanSystemSleep = 0xE0000270u;
constexpr uint32_t kIOMessageSystemWillSleep = 0xE0000280u;
constexpr uint32_t kIOMessageSystemWillNotSleep = 0xE0000290u;
constexpr uint32_t kIOMessageSystemHasPoweredOn = 0xE0000300u;
constexpr uint32_t kIOMessageSystemWillRestart = 0xE0000310u;
constexpr uint32_t kIOMessageSystemWillPowerOn = 0xE0000320u;

#define kIOPMACPowerKey "AC Power"
#define kIOPMBatteryPowerKey "Battery Power"
#define kIOPMUPSPowerKey "UPS Power"

// 0 (MACH_PORT_NULL) on failure.
io_connect_t IORegisterForSystemPower(void *refcon, IONotificationPortRef *thePortRef,
                                      IOServiceInterestCallback callback, io_object_t *notifier);
IOReturn IODeregisterForSystemPower(io_object_t *notifier);
CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify);
void IONotificationPortDestroy(IONotificationPortRef notify);
IOReturn IOAllowPowerChange(io_connect_t kernelPort, intptr_t notificationID);
// Defined with the other IOKit calls (macsim/iokit), which hand a root port
// of these registrations back to isPowerRootPort.
IOReturn IOServiceClose(io_connect_t connect);

// The power sources now; null when none is known. CFRelease it.
CFTypeRef IOPSCopyPowerSourcesInfo();
// The source that powers the Mac ("AC Power", "Battery Power", "UPS Power");
// owned by the snapshot.
CFStringRef IOPSGetProvidingPowerSourceType(CFTypeRef snapshot);

namespace macsim {

// Where the names of power registrations start.
constexpr io_object_t kPowerObjectBase = 0x40000003;
// Whether `connect` is a root port that IORegisterForSystemPower handed out.
bool isPowerRootPort(io_connect_t connect);

// Sends a power message to every registration of this process.
void postPowerMessage(uint32_t message);
// The power source this process sees, set by a test: "" for none known.
// Without it the simulated Mac is asked.
void setLocalPowerSource(const std::string &type);
void clearLocalPowerSource();
// The messages that registrations allowed so far, oldest first.
std::vector<uint32_t> allowedPowerChanges();
// Makes the next `count` registrations fail.
void failPowerRegistrations(int count);
// Registrations held now.
int powerRegistrations();

} // namespace macsim
