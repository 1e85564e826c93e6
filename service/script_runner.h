#pragma once

#include <string>

// The runner of a task's pre- and post-backup scripts. The scripts come from
// the server, and the daemon runs them as root: only a regular file that
// belongs to the daemon's user (root on the Mac) and that nobody else may
// change is run, from folders under the same rule, reached without following
// a link. The checks are made on the opened file, and that very file is run.

// Results of executeBlockingScript besides 0 (ran to its end).
constexpr int kScriptNotRun = -1;
constexpr int kScriptTimedOut = -2;
// The file or a folder above it failed the checks: nothing ran.
constexpr int kScriptRefused = -3;
// Stopped because the abort callback asked for it.
constexpr int kScriptAborted = -4;

// Opens the script (a Mac path) for running: the descriptor (close-on-exec),
// or -1 with `why` set when it is missing or fails the checks (ENOENT in errno
// when it is missing).
int openTrustedScript(const std::string &script, std::string &why);
