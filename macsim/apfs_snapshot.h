#pragma once

#include <cstddef>
#include <cstdint>

// The Mac's APFS snapshot calls and the snapshot look-up through fsctl, with
// the same names and contracts. Each takes a descriptor (or path) of a
// folder on a mounted volume of the simulated Mac, below HALCYRA_ROOT, and
// asks macsimd; failures return -1 with errno set.

typedef uint32_t attrgroup_t;

struct attrlist {
    uint16_t bitmapcount; // must be ATTR_BIT_MAP_COUNT
    uint16_t reserved;
    attrgroup_t commonattr;
    attrgroup_t volattr;
    attrgroup_t dirattr;
    attrgroup_t fileattr;
    attrgroup_t forkattr;
};

struct attribute_set_t {
    attrgroup_t commonattr;
    attrgroup_t volattr;
    attrgroup_t dirattr;
    attrgroup_t fileattr;
    attrgroup_t forkattr;
};

// Where a variable-length attribute lies: its offset counts from the
// reference itself.
struct attrreference_t {
    int32_t attr_dataoffset;
    uint32_t attr_length;
};

constexpr uint16_t ATTR_BIT_MAP_COUNT = 5;
constexpr attrgroup_t ATTR_CMN_NAME = 0x00000001;
constexpr attrgroup_t ATTR_CMN_OBJTYPE = 0x00000008;
constexpr attrgroup_t ATTR_CMN_ERROR = 0x20000000;
constexpr attrgroup_t ATTR_CMN_RETURNED_ATTRS = 0x80000000;
// Object type of a snapshot entry (a directory).
constexpr uint32_t VDIR = 2;

// fsctl request that looks up the blessed snapshot of a volume. Its record
// is 288 bytes: a non-zero unsigned 64-bit value at offset 24 when the volume
// has one, and the NUL-terminated name from offset 32.
constexpr unsigned long APFSIOC_SNAP_LOOKUP = 0xC1204A43UL;
constexpr size_t APFS_SNAP_LOOKUP_SIZE = 288;

int fs_snapshot_create(int dirfd, const char *name, uint32_t flags);
int fs_snapshot_delete(int dirfd, const char *name, uint32_t flags);
int fs_snapshot_rename(int dirfd, const char *oldName, const char *newName, uint32_t flags);
// Packs the volume's snapshots into the buffer from where the previous call on
// the same descriptor stopped: the number of entries packed, 0 once all were
// listed, -1 on error. Each entry: its 32-bit length, the returned attribute
// set, the 32-bit error when ATTR_CMN_ERROR is returned, the name reference
// when ATTR_CMN_NAME is returned, the 32-bit object type when asked, then the
// NUL-terminated name.
int fs_snapshot_list(int dirfd, struct attrlist *attributes, void *buffer, size_t bufferSize,
                     uint32_t flags);
int fsctl(const char *path, unsigned long request, void *data, unsigned int options);
