#pragma once

#include <cstdint>

// The Mac's copyfile(3) as far as the daemon uses it: copies a file or, with
// COPYFILE_RECURSIVE, a whole folder tree (a bundle) from one path to
// another. Symbolic links are copied as links, never followed. Clones are not
// made on this file system: COPYFILE_CLONE copies the data instead.

typedef uint32_t copyfile_flags_t;
typedef struct copyfile_state *copyfile_state_t;

constexpr copyfile_flags_t COPYFILE_XATTR = 1u << 2;
constexpr copyfile_flags_t COPYFILE_DATA = 1u << 3;
constexpr copyfile_flags_t COPYFILE_RECURSIVE = 1u << 15;
constexpr copyfile_flags_t COPYFILE_CLONE = 1u << 24;

copyfile_state_t copyfile_state_alloc();
int copyfile_state_free(copyfile_state_t state);

// 0, or -1 with errno set. Without COPYFILE_RECURSIVE a folder is refused
// (EISDIR); with it, the folder's tree is recreated at `to` (folders already
// there are kept, files replaced). COPYFILE_DATA copies contents,
// COPYFILE_XATTR the user extended attributes.
int copyfile(const char *from, const char *to, copyfile_state_t state, copyfile_flags_t flags);
