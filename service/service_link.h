#pragma once

// The start-up's part of the server link (after the device information, the
// task settings and the export of the trusted certificates): the CA bundle
// every later link verifies against, the device identifier and the stored
// link, with which the server session starts again (token login). Registers
// the connection monitor with the thread manager. Failures are logged;
// start-up goes on. Always 0.
int restoreStoredLink();
