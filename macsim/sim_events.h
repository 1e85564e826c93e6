#pragma once

#include <json/value.h>

#include <string>

// System events of the simulated Mac. macsimd plays the login window and the
// power management: a test injects "screenLock", "logOff", "sleep", "wake",
// "powerOff", "restart" or "logOffCancelled" (or a single notification or
// power message), and macsimd passes it to every process that listens. A
// process listens once it registers for notifications or power messages:
// one thread then holds a connection to macsimd and posts what arrives to
// the process's own registrations.
namespace macsim {

// Starts the listening thread unless it runs or no simulated Mac is there.
void startSimEventBridge();

// The simulated Mac's providing power source ("AC Power", "Battery Power",
// "UPS Power", or "" when it has none). False when macsimd cannot be asked.
bool simPowerSource(std::string &type);

// Test side: each returns false with `error` set when macsimd cannot be asked
// or refuses (an unknown event name).
bool injectSimEvent(const std::string &event, std::string &error);
bool injectSimNotification(const std::string &name, std::string &error);
bool injectSimPowerMessage(uint32_t message, std::string &error);
// "" for a Mac without any power source.
bool setSimPowerSource(const std::string &type, std::string &error);
// How many processes listen now.
bool simEventListeners(int &count, std::string &error);
// What the Mac's power management has seen: {"assertions": [{"pid", "id",
// "type", "name"}...] held now, "created": count so far}.
bool readSimPowerRecord(Json::Value &record, std::string &error);

} // namespace macsim
