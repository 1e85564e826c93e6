#pragma once

// Names every handler class of the daemon to the tables of the service, which
// know handlers by their interfaces only: the asynchronous commands' handlers,
// the backup and restore events' handlers, and the workers of an image's
// pipeline. Called once, before the service starts its threads; the daemon's
// entry point and the tests that run the whole daemon in process call it.
void installDaemonHandlers();
