// The snapshot calls and the mount-table views against macsimd.
#include "macsim/tests/sim_support.h"
#include "testing/sandbox/mac_sim_test.h"

#include "macsim/apfs_snapshot.h"
#include "macsim/host_root.h"
#include "macsim/mount_table.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>
#include <vector>

using simtest::plistOf;

namespace {

// A descriptor of a folder of the simulated Mac, as the daemon opens a
// volume's mount point.
class MacFolder {
public:
    // Opens the folder under the sandbox's root that stands for macPath; fd() is negative when the
    // open failed, and the destructor closes only a valid descriptor.
    explicit MacFolder(const std::string &macPath)
        : m_fd(::open(macsim::hostPath(macPath).c_str(), O_RDONLY | O_DIRECTORY)) {}
    ~MacFolder() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// Names of a volume's snapshots in the order diskutil lists them, empty when the listing has none.
std::vector<std::string> snapshotNames(const std::string &volume) {
    std::vector<std::string> names;
    const PropertyList list = plistOf("diskutil apfs listSnapshots -plist '" + volume + "'");
    for (unsigned long i = 0; i < list["Snapshots"].getSize(); ++i) {
        names.push_back(list["Snapshots"][i]["SnapshotName"].asString());
    }
    return names;
}

// One entry as the daemon's snapshot listing reads it back.
struct Listed {
    std::string name;
    // The ATTR_CMN_ERROR value for this entry; stays 0 when the entry returned none.
    uint32_t error = 0;
    bool operator==(const Listed &other) const {
        return name == other.name && error == other.error;
    }
};

// Reads the listing in batches of `bufferSize` bytes, walking each entry by
// its length, the returned set, the error, then the name reference.
std::vector<Listed> listSnapshots(int fd, size_t bufferSize, int &batches) {
    attrlist attributes{};
    attributes.bitmapcount = ATTR_BIT_MAP_COUNT;
    // ATTR_CMN_RETURNED_ATTRS makes each entry state which attributes it actually carries, so an
    // entry without a name or an error can still be walked.
    attributes.commonattr =
        ATTR_CMN_NAME | ATTR_CMN_OBJTYPE | ATTR_CMN_ERROR | ATTR_CMN_RETURNED_ATTRS;
    std::vector<char> buffer(bufferSize);
    std::vector<Listed> listed;
    batches = 0;
    for (;;) {
        // Cleared on each call so bytes left from an earlier batch cannot pass for entries of this
        // one.
        std::memset(buffer.data(), 0, buffer.size());
        // Each call on the same descriptor continues where the previous one stopped; zero ends the
        // listing, and a negative count fails the test with errno's text before returning what was
        // read.
        const int count = fs_snapshot_list(fd, &attributes, buffer.data(), buffer.size(), 0);
        if (count <= 0) {
            EXPECT_EQ(count, 0) << std::strerror(errno);
            return listed;
        }
        // Only calls that returned entries are counted, so the final call that returns zero is not
        // a batch.
        ++batches;
        const char *entry = buffer.data();
        for (int i = 0; i < count; ++i) {
            uint32_t length;
            // memcpy instead of casts, since an entry sits at whatever offset the earlier lengths
            // lead to.
            std::memcpy(&length, entry, 4);
            const char *field = entry + 4;
            attribute_set_t returned;
            std::memcpy(&returned, field, sizeof returned);
            field += sizeof returned;
            Listed item;
            if (returned.commonattr & ATTR_CMN_ERROR) {
                std::memcpy(&item.error, field, 4);
                field += 4;
            }
            if (returned.commonattr & ATTR_CMN_NAME) {
                attrreference_t reference;
                std::memcpy(&reference, field, sizeof reference);
                // attr_dataoffset counts from the reference itself, so the name lies at field plus
                // that offset and is read up to its terminating NUL.
                item.name = field + reference.attr_dataoffset;
            }
            listed.push_back(item);
            // Stepping by the entry's own length skips any padding or fields the walk does not
            // read.
            entry += length;
        }
    }
}

class AppleSiliconSnapshots : public vanetest::MacSimTest {};

// The Apple silicon Mac with listing quirks on its data volume's snapshots
// and a volume whose file system does not use 4096-byte fragments.
class QuirkySnapshots : public vanetest::MacSimTest {
protected:
    // The base class loads the fixture from this path, which SetUp writes before it calls the base
    // SetUp.
    std::string fixtureName() const override { return m_fixture.file("quirky.json"); }

    void SetUp() override {
        std::ifstream in(vanetest::MacSandbox::fixturePath("apple-silicon"));
        Json::Value mac;
        Json::CharReaderBuilder reader;
        std::string errors;
        ASSERT_TRUE(Json::parseFromStream(reader, in, &mac, &errors)) << errors;
        // The volume that /System/Volumes/Data lists gets five snapshots: the second reports EIO
        // in the listing, the third has an empty name and the fourth returns no name at all.
        Json::Value &data = mac["containers"][1]["volumes"][4];
        const char *names[] = {"first", "broken", "", "nameless", "last"};
        for (int i = 0; i < 5; ++i) {
            Json::Value snapshot;
            snapshot["name"] = names[i];
            // Distinct values per snapshot: uuids "00000000" to "00000004" and xids 100 to 104.
            snapshot["uuid"] = "0000000" + std::to_string(i);
            snapshot["xid"] = 100 + i;
            if (i == 1) {
                snapshot["listError"] = "EIO";
            }
            if (i == 3) {
                snapshot["listName"] = false;
            }
            data["snapshots"].append(snapshot);
        }
        // A 512-byte fragment size for the fourth volume of the same container, which statvfs
        // later reports for /System/Volumes/Update.
        mac["containers"][1]["volumes"][3]["fragmentSize"] = 512;
        std::ofstream(m_fixture.file("quirky.json"))
            << Json::writeString(Json::StreamWriterBuilder(), mac);
        // Called last so the base setup reads the edited file.
        vanetest::MacSimTest::SetUp();
    }

private:
    vanetest::TempDir m_fixture;
};

} // namespace

TEST_F(AppleSiliconSnapshots, CreateRenameAndDeleteShowInTheListing) {
    MacFolder data("/System/Volumes/Data");
    ASSERT_GE(data.fd(), 0);
    // A snapshot created through the Data folder's descriptor appears in the listing of disk3s5,
    // with its UUID in the 36-character text form.
    ASSERT_EQ(fs_snapshot_create(data.fd(), "com.norvane.halcyra.AbCd1234", 0), 0)
        << std::strerror(errno);
    EXPECT_EQ(snapshotNames("disk3s5"), std::vector<std::string>{"com.norvane.halcyra.AbCd1234"});
    const PropertyList listed = plistOf("diskutil apfs listSnapshots -plist 'disk3s5'");
    EXPECT_EQ(listed["Snapshots"][0ul]["SnapshotUUID"].asString().size(), 36u);

    // errno is zeroed so the check sees the value this call sets.
    errno = 0;
    EXPECT_EQ(fs_snapshot_create(data.fd(), "com.norvane.halcyra.AbCd1234", 0), -1);
    EXPECT_EQ(errno, EEXIST);

    // Renaming frees the old name: a second rename from it fails with ENOENT, and so does a second
    // delete.
    ASSERT_EQ(fs_snapshot_rename(data.fd(), "com.norvane.halcyra.AbCd1234", "renamed", 0), 0);
    EXPECT_EQ(snapshotNames("disk3s5"), std::vector<std::string>{"renamed"});
    EXPECT_EQ(fs_snapshot_rename(data.fd(), "com.norvane.halcyra.AbCd1234", "again", 0), -1);
    EXPECT_EQ(errno, ENOENT);

    ASSERT_EQ(fs_snapshot_delete(data.fd(), "renamed", 0), 0);
    EXPECT_TRUE(snapshotNames("disk3s5").empty());
    EXPECT_EQ(fs_snapshot_delete(data.fd(), "renamed", 0), -1);
    EXPECT_EQ(errno, ENOENT);

    // The sealed system volume takes no new snapshots.
    MacFolder root("/");
    EXPECT_EQ(fs_snapshot_create(root.fd(), "refused", 0), -1);
    EXPECT_EQ(errno, EPERM);
    // An empty snapshot name is refused with EINVAL.
    EXPECT_EQ(fs_snapshot_create(data.fd(), "", 0), -1);
    EXPECT_EQ(errno, EINVAL);

    // A folder outside the simulated Mac is no volume of it.
    const int hostFd = ::open("/", O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(fs_snapshot_create(hostFd, "x", 0), -1);
    EXPECT_EQ(errno, ENOTSUP);
    ::close(hostFd);
}

TEST_F(AppleSiliconSnapshots, InjectedErrnoSequenceReachesTheCaller) {
    // The next two creates fail with EBUSY and the third goes through; the failed calls leave no
    // snapshot behind, so only one "busy" is listed.
    simtest::inject(macsim::errnoSequence("fs_snapshot_create", {"EBUSY", "EBUSY"}));
    MacFolder data("/System/Volumes/Data");
    for (int i = 0; i < 2; ++i) {
        errno = 0;
        EXPECT_EQ(fs_snapshot_create(data.fd(), "busy", 0), -1);
        EXPECT_EQ(errno, EBUSY);
    }
    EXPECT_EQ(fs_snapshot_create(data.fd(), "busy", 0), 0) << std::strerror(errno);
    EXPECT_EQ(snapshotNames("disk3s5"), std::vector<std::string>{"busy"});

    // A sequence of one error fails only the next delete.
    simtest::inject(macsim::errnoSequence("fs_snapshot_delete", {"EPERM"}));
    EXPECT_EQ(fs_snapshot_delete(data.fd(), "busy", 0), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(fs_snapshot_delete(data.fd(), "busy", 0), 0);
}

TEST_F(QuirkySnapshots, ListingCarriesErrorsAndNamelessEntriesInBatches) {
    MacFolder data("/System/Volumes/Data");
    const std::vector<Listed> expected = {
        {"first", 0}, {"broken", EIO}, {"", 0}, {"", 0}, {"last", 0}};
    int batches = 0;
    // 8192 bytes hold all five entries, so a single call returns them.
    EXPECT_EQ(listSnapshots(data.fd(), 8192, batches), expected);
    EXPECT_EQ(batches, 1);
    // A buffer for about two entries takes several calls on one descriptor.
    EXPECT_EQ(listSnapshots(data.fd(), 100, batches), expected);
    // With 100 bytes, three calls return entries before a fourth returns zero.
    EXPECT_EQ(batches, 3);

    attrlist wrong{};
    // A bitmap count other than ATTR_BIT_MAP_COUNT is refused with EINVAL.
    wrong.bitmapcount = 3;
    wrong.commonattr = ATTR_CMN_NAME | ATTR_CMN_RETURNED_ATTRS;
    char buffer[256];
    EXPECT_EQ(fs_snapshot_list(data.fd(), &wrong, buffer, sizeof buffer, 0), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(AppleSiliconSnapshots, FsctlFindsTheBlessedSnapshotOfTheSystemVolume) {
    const Json::Value mac = simtest::state();
    unsigned char record[APFS_SNAP_LOOKUP_SIZE];
    // For "/" the lookup fills the record with a nonzero 64-bit value at byte 24 and, from byte
    // 32, a NUL-terminated name equal to the fixture's blessed snapshot of the system volume.
    ASSERT_EQ(fsctl("/", APFSIOC_SNAP_LOOKUP, record, 0), 0);
    uint64_t found = 0;
    std::memcpy(&found, record + 24, sizeof found);
    EXPECT_NE(found, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(record + 32)),
              mac["containers"][1]["volumes"][0]["blessedSnapshot"].asString());

    // Filling the record with 0xff first shows that the lookup on the Data volume writes the zero
    // itself instead of leaving an old value.
    std::memset(record, 0xff, sizeof record);
    ASSERT_EQ(fsctl("/System/Volumes/Data", APFSIOC_SNAP_LOOKUP, record, 0), 0);
    std::memcpy(&found, record + 24, sizeof found);
    EXPECT_EQ(found, 0u);

    // An unknown request code gives ENOTTY, and a path absent from the Mac gives ENOENT.
    EXPECT_EQ(fsctl("/", 0x1234, record, 0), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(fsctl("/Volumes/Nothing", APFSIOC_SNAP_LOOKUP, record, 0), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(QuirkySnapshots, MountTableAndStatvfsViews) {
    struct macsim::statfs *mounts = nullptr;
    // Nine mounts, led by the system volume's sealed snapshot mounted read-only on "/".
    const int count = macsim::getmntinfo(&mounts, macsim::MNT_WAIT);
    ASSERT_EQ(count, 9);
    EXPECT_STREQ(mounts[0].f_mntfromname, "/dev/disk3s1s1");
    EXPECT_STREQ(mounts[0].f_mntonname, "/");
    EXPECT_NE(mounts[0].f_flags & macsim::MNT_RDONLY, 0u);
    bool sawData = false;
    for (int i = 0; i < count; ++i) {
        if (std::string(mounts[i].f_mntfromname) == "/dev/disk3s5") {
            sawData = true;
            EXPECT_STREQ(mounts[i].f_mntonname, "/System/Volumes/Data");
            EXPECT_STREQ(mounts[i].f_fstypename, "apfs");
        }
    }
    EXPECT_TRUE(sawData);

    struct ::statvfs info;
    ASSERT_EQ(macsim::statvfs("/System/Volumes/Data", &info), 0);
    EXPECT_EQ(info.f_frsize, 4096u);
    // 494384795648 bytes in 4096-byte fragments make exactly 120699413 blocks.
    EXPECT_EQ(info.f_blocks, 494384795648ull / 4096);
    ASSERT_EQ(macsim::statvfs("/System/Volumes/Update", &info), 0);
    // 512 comes from the fragment size SetUp wrote for this volume.
    EXPECT_EQ(info.f_frsize, 512u);
    // A path already under the root means the same.
    ASSERT_EQ(macsim::statvfs(macsim::hostPath("/System/Volumes/Update").c_str(), &info), 0);
    EXPECT_EQ(info.f_frsize, 512u);
    EXPECT_EQ(macsim::statvfs("/Volumes/Nothing", &info), -1);
    EXPECT_EQ(errno, ENOENT);
}
