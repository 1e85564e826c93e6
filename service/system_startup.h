#pragma once

// Steps of the service start-up that bring back what the schedules need:
// the task settings, the server's calendar and the fresh-boot trigger.

// Loads the stored task settings into the service state: 0, or -1.
int initTaskInfos();
// Loads the server's time-zone offset and clock difference: 0, or -1 when
// either is not stored yet.
int initServerTimeOffset();
// Hands a start-up trigger to the schedules when the Mac booted since the
// daemon last started, and remembers the boot time.
void checkSystemStartup();
