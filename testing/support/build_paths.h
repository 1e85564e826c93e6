#pragma once

#include <string>
#include <vector>

namespace vanetest {

// The folders of this source tree and of its build. Log lines name source
// files by their own names, so no log written by a test may hold either.
std::vector<std::string> buildPaths();

// The folder the programs under test were built in: VANE_BUILD_DIR, else the
// folder of the test program.
std::string buildDir();

// Adds a test failure for each build path found in the text; `where` names
// the log in the message.
void expectNoBuildPaths(const std::string &text, const std::string &where);

// The same for every log file (a name ending in ".log" or ".txt") below the folder.
void expectNoBuildPathsInLogs(const std::string &folder);

} // namespace vanetest
