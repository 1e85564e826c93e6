#pragma once

#include <string>

namespace macsim {

// Stand-in for the Mac's system log: appends the line and a line feed (the
// record separator) to hostPath("/var/log/system.log"), creating its folders.
// The priority is accepted for the caller's sake and not recorded. Failures
// are ignored, as a lost system-log line is by the real facility.
void syslogWrite(int priority, const std::string &line);

} // namespace macsim
