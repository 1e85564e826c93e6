#pragma once

#include <string>

class Executor;

// Moves the generations of the log at `path` one up before a new file starts:
// path_4.gz and beyond go, uncompressed leftovers path_0 to path_3 are
// compressed, path_n.gz becomes path_(n+1).gz, and the current file becomes
// path_0.gz. Problems are logged and skipped.
void rotateLogGenerations(const std::string &path, Executor &executor);
