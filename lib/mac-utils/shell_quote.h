#pragma once

#include <string>

namespace shell {

// One shell word whose value is exactly `text`: left bare when it holds only
// characters the shell never treats specially, otherwise in single quotes
// (an embedded single quote becomes '\''). The empty text gives ''.
std::string quote(const std::string &text);

// The command line with every program path that starts a simple command
// (the first word, and the first word after |, ||, &&, ;, &, ( or a line
// break, past leading NAME=value assignments and words such as "exec")
// mapped through macsim::hostPath, so that under HALCYRA_ROOT a sandbox runs
// its own tools. Only absolute paths given literally are touched; words with
// expansions or globs are left as they are, and scanning stops at constructs
// it does not follow ($(, `, ${, here-documents), so nothing but those program
// paths ever changes. With HALCYRA_ROOT unset the line comes back unchanged.
std::string rootProgramPaths(const std::string &line);

} // namespace shell
