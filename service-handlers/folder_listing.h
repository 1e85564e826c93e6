#pragma once

#include <cstddef>
#include <string>

class PObject;

// Most entries one listing returns: a folder with more is cut short there, so
// a huge folder cannot grow the answer (and the daemon) without bound.
constexpr size_t kMaxFolderEntries = 10000;

// Appends one map {"name", "path", "is_dir"} per entry of the Mac's folder
// `path` to `entries` (made an array first unless it is one), in the order the
// folder yields them; "." and ".." are left out, and with `foldersOnly` every
// entry that is neither a folder nor a symbolic link. "is_dir" is true for
// folders and symbolic links. 0 when the folder could be opened (also when
// reading it broke off, or the cap was reached), else the negative errno of
// opening it; -EXDEV when a symbolic link on the way leads onto another
// volume, which is not followed.
int listFolder(const std::string &path, bool foldersOnly, PObject &entries);
