#pragma once

// chflags of the Mac: Linux files carry no such flags, so the simulated Mac
// records the flags set on a path of its volumes (the "fileFlags" of its
// state). Same contract: 0, or -1 with errno (ENOENT for a path that does
// not exist, EIO when macsimd cannot be asked).

#ifndef UF_IMMUTABLE
#define UF_IMMUTABLE 0x00000002u
#endif
#ifndef SF_IMMUTABLE
#define SF_IMMUTABLE 0x00020000u
#endif

int chflags(const char *path, unsigned int flags);
