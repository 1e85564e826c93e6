#pragma once

#include <cstdint>
#include <sys/statvfs.h>

// The Mac's view of its mounted file systems, answered by the simulated Mac:
// the mount table (getmntinfo) and the per-mount sizes (statfs, statvfs).
// Paths are the Mac's ("/Volumes/Work"); a path already under HALCYRA_ROOT is
// accepted too. Failures return -1 (getmntinfo: 0) with errno set.
namespace macsim {

constexpr int MFSTYPENAMELEN = 16;
constexpr int MAXPATHLEN = 1024;
constexpr int MNT_WAIT = 1;
constexpr int MNT_NOWAIT = 2;
constexpr uint32_t MNT_RDONLY = 0x00000001;
constexpr uint32_t MNT_LOCAL = 0x00001000;

// The Mac's record of one mounted file system.
struct statfs {
    uint32_t f_bsize;
    int32_t f_iosize;
    uint64_t f_blocks;
    uint64_t f_bfree;
    uint64_t f_bavail;
    uint64_t f_files;
    uint64_t f_ffree;
    uint32_t f_owner;
    uint32_t f_type;
    uint32_t f_flags;
    char f_fstypename[MFSTYPENAMELEN];
    char f_mntonname[MAXPATHLEN];
    char f_mntfromname[MAXPATHLEN];
};

// Points *entries at a table owned by this layer (valid until the next call
// from the same thread) and returns its length; 0 on failure.
int getmntinfo(struct statfs **entries, int mode);
// The mounted file system that holds the path.
int statfs(const char *path, struct statfs *buffer);
int statvfs(const char *path, struct ::statvfs *buffer);

} // namespace macsim
