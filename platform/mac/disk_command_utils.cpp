/*
 * Implements the disk helpers with system calls instead of disk tools. A table maps an APFS
 * container's byte size to a virtual disk size. The snapshot functions open the volume's mount
 * point through MountPoint and hand its descriptor to the snapshot calls. getBlessedSnapshotName
 * polls an fsctl look-up with pauses, and readSnapshotListBatch bounds-checks the packed records
 * of one list call. The full-disk-access checks all rest on probeFullDiskAccess, and every path of
 * the Mac passes through macsim::hostPath first.
 */
#include "platform/mac/disk_command_utils.h"

#include "core/lib/log/logger.h"
#include "macsim/apfs_snapshot.h"
#include "macsim/clock.h"
#include "macsim/host_root.h"
#include "platform/mac/device_info.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <system_error>
#include <unistd.h>

// Log lines of this unit carry the source name "cmd-utils".
#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "cmd-utils"

namespace {

const char kComponent[] = "default_component";

const uint64_t kGiB = 1073741824ull;

// A container of at most limit bytes gets a virtual disk of diskSize bytes; the table must stay in
// ascending limit order because the first class that fits wins.
struct SizeClass {
    uint64_t limit;
    uint64_t diskSize;
};

// Each bounded class is about 1.2 times its limit.
const SizeClass kSizeClasses[] = {
    {128 * kGiB, 153 * kGiB},   {256 * kGiB, 307 * kGiB},   {512 * kGiB, 614 * kGiB},
    {1024 * kGiB, 1228 * kGiB}, {2048 * kGiB, 2457 * kGiB}, {4096 * kGiB, 4915 * kGiB},
    {8192 * kGiB, 9830 * kGiB},
};
// Every container above 8 TiB gets one size, about 1.2 times 32 TiB.
const uint64_t kLargestDiskSize = 39321 * kGiB;

// The pause follows every fruitless try, the last one too, so a volume with no blessed snapshot
// costs about 50 s before false.
const int kBlessedLookups = 5;
const std::chrono::seconds kBlessedLookupPause(10);
// The look-up record: non-zero at 24 when a snapshot was found, its name at 32.
const size_t kBlessedFoundOffset = 24;
const size_t kBlessedNameOffset = 32;

const char kPrivacyDatabase[] = "/Library/Application Support/com.apple.TCC/TCC.db";
// Generation index of macOS 13, from which a volume backup needs full disk access.
const uint32_t kFirstGenerationNeedingAccess = 4;

// A mount point opened as the snapshot calls want it; closed on every path.
class MountPoint {
public:
    // A failed open leaves m_fd negative; callers check it through fd(), and the destructor then
    // closes nothing.
    explicit MountPoint(const std::string &mountPath)
        : m_fd(::open(macsim::hostPath(mountPath).c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~MountPoint() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    // Copies are refused so exactly one object closes the descriptor.
    MountPoint(const MountPoint &) = delete;
    MountPoint &operator=(const MountPoint &) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// memcpy lets at be unaligned, as offsets inside the packed list buffer may be.
uint32_t read32(const unsigned char *at) {
    uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

} // namespace

// Each entry begins with its total length and the returned attribute set. The error field is
// present only when ATTR_CMN_ERROR was returned, then the name reference only when ATTR_CMN_NAME
// was. offset advances by each entry's own length.
bool readSnapshotListBatch(const unsigned char *buffer, size_t size, int count,
                           std::vector<SnapshotListEntry> &entries) {
    const size_t fixedBytes = 4 + sizeof(attribute_set_t);
    size_t offset = 0;
    for (int i = 0; i < count; ++i) {
        // Written as size - offset so the test cannot overflow; offset never passes size because
        // every length was checked against the remaining room.
        if (size - offset < fixedBytes) {
            return false;
        }
        const uint32_t length = read32(buffer + offset);
        // A length below the fixed header would leave fields outside the entry, and 0 would keep
        // offset in place.
        if (length < fixedBytes || length > size - offset) {
            return false;
        }
        const unsigned char *entry = buffer + offset;
        const unsigned char *end = entry + length;
        attribute_set_t returned;
        std::memcpy(&returned, entry + 4, sizeof returned);
        const unsigned char *field = entry + fixedBytes;
        uint32_t error = 0;
        if (returned.commonattr & ATTR_CMN_ERROR) {
            if (end - field < 4) {
                return false;
            }
            error = read32(field);
            field += 4;
        }
        std::string name;
        if (returned.commonattr & ATTR_CMN_NAME) {
            if (end - field < static_cast<std::ptrdiff_t>(sizeof(attrreference_t))) {
                return false;
            }
            attrreference_t reference;
            std::memcpy(&reference, field, sizeof reference);
            // The data offset counts from the reference itself: a reference at entry byte 28 with
            // attr_dataoffset 12 puts the name at entry byte 40.
            const std::ptrdiff_t start = (field - entry) + reference.attr_dataoffset;
            if (start < 0 || start >= static_cast<std::ptrdiff_t>(length)) {
                return false;
            }
            // Up to the NUL, never past the reference's length or the entry.
            const size_t room =
                std::min<size_t>(length - static_cast<size_t>(start), reference.attr_length);
            const char *text = reinterpret_cast<const char *>(entry + start);
            name.assign(text, ::strnlen(text, room));
        }
        entries.push_back({name, error});
        offset += length;
    }
    return true;
}

// A 200 GiB container passes the 128 GiB class and gets 307 GiB, and exactly 256 GiB gets 307 GiB
// too, since limits are inclusive. Past 8 TiB, 10000 GiB gets 39321 GiB and 40000 GiB gets 0.
uint64_t containerSizeToDiskSize(uint64_t size) {
    for (const SizeClass &sizeClass : kSizeClasses) {
        if (size <= sizeClass.limit) {
            return sizeClass.diskSize;
        }
    }
    if (size > kLargestDiskSize) {
        // A smaller virtual disk could not hold the container's copy.
        VANE_LOG(ERROR, kComponent,
                 "container size %llu is larger than the largest virtual disk %llu",
                 static_cast<unsigned long long>(size),
                 static_cast<unsigned long long>(kLargestDiskSize));
        return 0;
    }
    return kLargestDiskSize;
}

int renameSnapshot(const std::string &oldName, const std::string &newName,
                   const std::string &mountPath) {
    MountPoint mount(mountPath);
    if (mount.fd() < 0) {
        VANE_LOG(ERROR, kComponent, "open '%s' failed with error %s", mountPath.c_str(),
                 std::strerror(errno));
        return -1;
    }
    VANE_LOG(INFO, kComponent,
             "fs_snapshot_rename mount_path: '%s', old snapshot name: '%s', new snapshot name: "
             "'%s'",
             mountPath.c_str(), oldName.c_str(), newName.c_str());
    if (fs_snapshot_rename(mount.fd(), oldName.c_str(), newName.c_str(), 0) != 0) {
        // errno is saved before logging; ENOENT becomes -2 so a missing old snapshot can be told
        // apart.
        const int error = errno;
        VANE_LOG(ERROR, kComponent,
                 "fs_snapshot_rename failed(%s). mount_path: '%s', old snapshot name: '%s', new "
                 "snapshot name: '%s'",
                 std::strerror(error), mountPath.c_str(), oldName.c_str(), newName.c_str());
        return error == ENOENT ? -2 : -1;
    }
    return 0;
}

int deleteSnapshot(const std::string &mountPath, const std::string &name) {
    MountPoint mount(mountPath);
    if (mount.fd() < 0) {
        VANE_LOG(ERROR, kComponent, "open '%s' failed", mountPath.c_str());
        return -1;
    }
    if (fs_snapshot_delete(mount.fd(), name.c_str(), 0) != 0) {
        VANE_LOG(ERROR, kComponent,
                 "fs_snapshot_delete failed(%s). mount_path: '%s', snapshot name: '%s'",
                 std::strerror(errno), mountPath.c_str(), name.c_str());
        return -1;
    }
    return 0;
}

bool getBlessedSnapshotName(const std::string &volumeLabel, const std::string &mountPath,
                            std::string &name) {
    const std::string path = macsim::hostPath(mountPath);
    for (int attempt = 1; attempt <= kBlessedLookups; ++attempt) {
        unsigned char record[APFS_SNAP_LOOKUP_SIZE];
        std::memset(record, 0, sizeof record);
        // A failed fsctl is logged at INFO and retried like an empty result; only running out of
        // tries is an error.
        if (fsctl(path.c_str(), APFSIOC_SNAP_LOOKUP, record, 0) != 0) {
            VANE_LOG(INFO, kComponent, "fsctl APFSIOC_SNAP_LOOKUP failed with %s in %d try",
                     std::strerror(errno), attempt);
        } else {
            uint64_t found = 0;
            std::memcpy(&found, record + kBlessedFoundOffset, sizeof found);
            if (found != 0) {
                // The name need not be terminated inside the record.
                const char *text = reinterpret_cast<const char *>(record + kBlessedNameOffset);
                name.assign(text, ::strnlen(text, sizeof record - kBlessedNameOffset));
                return true;
            }
            VANE_LOG(INFO, kComponent, "No blessed APFS snapshot for %s in %d try",
                     volumeLabel.c_str(), attempt);
        }
        macsim::sleepFor(kBlessedLookupPause);
    }
    VANE_LOG(ERROR, kComponent, "No blessed APFS snapshot for %s", volumeLabel.c_str());
    return false;
}

// The error_code overloads keep exceptions out. The loop ends at the first failure to open, remove
// or advance, and that error is logged once. A missing folder gives -1.
int rmDirContents(const std::string &path) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::directory_iterator entries(macsim::hostPath(path), error);
    const fs::directory_iterator end;
    while (!error && entries != end) {
        // remove_all takes a link itself, never what it points to.
        const fs::path entry = entries->path();
        fs::remove_all(entry, error);
        if (!error) {
            entries.increment(error);
        }
    }
    if (error) {
        VANE_LOG(ERROR, kComponent, "remove folder error %s", error.message().c_str());
        return -1;
    }
    return 0;
}

// First checks that the database exists at all: EACCES or EPERM from access still means it is
// there, and any other failure leaves the state unknown. An actual open then decides: success is
// Granted, EACCES or EPERM is Denied.
FullDiskAccess probeFullDiskAccess() {
    const std::string path = macsim::hostPath(kPrivacyDatabase);
    if (::access(path.c_str(), F_OK) != 0 && errno != EACCES && errno != EPERM) {
        VANE_LOG(ERROR, kComponent, "WTF cannot access file '%s'", kPrivacyDatabase);
        return FullDiskAccess::Unknown;
    }
    FILE *file = std::fopen(path.c_str(), "re");
    if (file != nullptr) {
        std::fclose(file);
        return FullDiskAccess::Granted;
    }
    const int error = errno;
    if (error == EACCES || error == EPERM) {
        return FullDiskAccess::Denied;
    }
    VANE_LOG(ERROR, kComponent, "cannot read '%s': %s, full disk access unknown", kPrivacyDatabase,
             std::strerror(error));
    return FullDiskAccess::Unknown;
}

bool checkFullDiskAccess() {
    return probeFullDiskAccess() == FullDiskAccess::Granted;
}

// Before DeviceInfo::initialize the index is 0, which asks for no access.
bool needAllowFullDiskAccess() {
    return needAllowFullDiskAccess(DeviceInfo::getInstance().getMajorVersion());
}

// Indexes below 4 skip the probe. From 4 on, only Denied returns true, so Granted and Unknown both
// let a backup go on.
bool needAllowFullDiskAccess(uint32_t majorVersion) {
    if (majorVersion < kFirstGenerationNeedingAccess) {
        return false;
    }
    if (probeFullDiskAccess() != FullDiskAccess::Denied) {
        return false;
    }
    VANE_LOG(INFO, kComponent, "volume backup need full disk access!! stop volume backup!!");
    return true;
}
