#pragma once

// The start-up's part of the server link (after the task settings are
// loaded): the trusted certificates, the device identifier and the stored link, with which the
// server session starts again (token login). Registers the connection monitor with the thread
// manager. Failures are logged; start-up goes on. Always 0.
int restoreStoredLink();
