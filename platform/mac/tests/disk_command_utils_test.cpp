#include "platform/mac/disk_command_utils.h"

#include "macsim/apfs_snapshot.h"

#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using vanetest::LogCapture;
using vanetest::ScopedEnv;
using vanetest::TempDir;

namespace {

const uint64_t kGiB = 1073741824ull;
const uint64_t kTiB = 1024 * kGiB;
const char kPrivacyDatabase[] = "/Library/Application Support/com.apple.TCC/TCC.db";
const uid_t kNobody = 65534;

size_t occurrences(const std::string &text, const std::string &part) {
    size_t found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
    }
    return found;
}

} // namespace

TEST(DiskIdentifierTest, ParseTakesTheFirstTwoRunsOfDigits) {
    struct Case {
        const char *text;
        int disk;
        int partition;
    };
    // Both outputs preset to -1, as callers do.
    const Case cases[] = {
        {"disk7s3", 7, 3},
        {"disk7", 7, -1},
        {"no digits", 0, -1},
        {"", 0, -1},
        {"disk12s10", 12, 10},
        {"/dev/disk5s2", 5, 2},
        {"Disk from APFS operation: disk3s7", 3, 7},
        {"disk1s2s3", 1, 2},
        // A run too large for an int leaves its output alone.
        {"disk99999999999s4", -1, 4},
    };
    for (const Case &c : cases) {
        int disk = -1;
        int partition = -1;
        parseIdentifier(c.text, disk, partition);
        EXPECT_EQ(c.disk, disk) << c.text;
        EXPECT_EQ(c.partition, partition) << c.text;
    }
}

TEST(DiskIdentifierTest, FormattingAndTheFormToolsAreGiven) {
    EXPECT_EQ("disk4", getIdentifier(4, -1));
    EXPECT_EQ("disk4s0", getIdentifier(4, 0));
    EXPECT_EQ("disk12s10", getIdentifier(12, 10));
    EXPECT_EQ("/dev/disk1s5", getDevicePath(1, 5));
    EXPECT_EQ("/dev/disk1", getDevicePath(1, -1));

    for (const char *good : {"disk0", "disk3s1", "disk12s10", "disk3s1s1"}) {
        EXPECT_TRUE(isDiskIdentifier(good)) << good;
    }
    for (const char *bad : {"", "disk", "disks1", "disk3s", "disk3s1 ", "/dev/disk3", "Disk3",
                            "disk3;reboot", "disk-1", "disk3s-1", "disk3\n", "disk3x1"}) {
        EXPECT_FALSE(isDiskIdentifier(bad)) << bad;
    }
}

TEST(SizeClassTest, EachContainerGetsTheFirstClassItFits) {
    struct Case {
        uint64_t size;
        uint64_t disk;
    };
    const Case cases[] = {
        {0, 153 * kGiB},
        {128 * kGiB, 153 * kGiB},
        {128 * kGiB + 1, 307 * kGiB},
        {256 * kGiB, 307 * kGiB},
        {512 * kGiB, 614 * kGiB},
        {1 * kTiB, 1228 * kGiB},
        {2 * kTiB, 2457 * kGiB},
        {4 * kTiB, 4915 * kGiB},
        {8 * kTiB, 9830 * kGiB},
        {8 * kTiB + 1, 39321 * kGiB},
        {9 * kTiB, 39321 * kGiB},
        {39321 * kGiB, 39321 * kGiB},
        // Larger than the largest virtual disk: refused, not squeezed.
        {39321 * kGiB + 1, 0},
        {100 * kTiB, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.disk, containerSizeToDiskSize(c.size)) << c.size;
    }
    EXPECT_EQ(164282499072ull, containerSizeToDiskSize(1));
    EXPECT_EQ(42220602261504ull, containerSizeToDiskSize(9 * kTiB));
}

TEST(RemoveFolderContentsTest, EmptiesTheFolderAndKeepsIt) {
    TempDir dir;
    const std::string folder = dir.file("cache");
    std::filesystem::create_directories(folder + "/image/lru_data_folder");
    ASSERT_TRUE(vanetest::writeFile(folder + "/image/lru_index", "x"));
    ASSERT_TRUE(vanetest::writeFile(folder + "/file", "y"));
    // A link goes, what it points to stays.
    const std::string outside = dir.file("outside");
    std::filesystem::create_directories(outside);
    ASSERT_TRUE(vanetest::writeFile(outside + "/keep", "z"));
    std::filesystem::create_directory_symlink(outside, folder + "/link");

    EXPECT_EQ(0, rmDirContents(folder));
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    EXPECT_TRUE(std::filesystem::exists(outside + "/keep"));
    EXPECT_EQ(0, rmDirContents(folder));

    LogCapture log;
    EXPECT_EQ(-1, rmDirContents(dir.file("missing")));
    EXPECT_EQ(1u, occurrences(log.text(), "[ERROR] cmd-utils ("));
    EXPECT_EQ(1u, occurrences(log.text(), "remove folder error "));
}

class FullDiskAccessTest : public ::testing::Test {
protected:
    FullDiskAccessTest() : m_env("HALCYRA_ROOT", m_root.path()) {}

    std::string database() const { return m_root.path() + kPrivacyDatabase; }
    void installDatabase() {
        std::filesystem::create_directories(std::filesystem::path(database()).parent_path());
        ASSERT_TRUE(vanetest::writeFile(database(), "SQLite format 3"));
    }

    TempDir m_root;
    ScopedEnv m_env;
};

TEST_F(FullDiskAccessTest, AMissingDatabaseIsUnknownNeverGranted) {
    LogCapture log;
    EXPECT_EQ(FullDiskAccess::Unknown, probeFullDiskAccess());
    EXPECT_FALSE(checkFullDiskAccess());
    EXPECT_NE(std::string::npos,
              log.text().find(std::string("WTF cannot access file '") + kPrivacyDatabase + "'"));
    // Only a refused read stops a backup.
    EXPECT_FALSE(needAllowFullDiskAccess(4));
    EXPECT_FALSE(needAllowFullDiskAccess(5));

    installDatabase();
    EXPECT_EQ(FullDiskAccess::Granted, probeFullDiskAccess());
    EXPECT_TRUE(checkFullDiskAccess());
    EXPECT_FALSE(needAllowFullDiskAccess(5));
}

// Mode 0 makes the file unreadable only to a process that is not root, hence the fork. Each check
// in the child exits with its own status from 10 to 14, so a nonzero status names the check that
// failed. _exit skips atexit handlers and stdio flushing, so the forked copy of the test runner
// does not run them a second time.
TEST_F(FullDiskAccessTest, ARefusedReadIsMissingAccessFromMacOS13On) {
    installDatabase();
    ASSERT_EQ(0, ::chmod(database().c_str(), 0));
    // Root reads the database whatever its mode: the probe runs in a child
    // that has given up root, as a daemon without the permission would.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && ::setuid(kNobody) != 0) {
            ::_exit(10);
        }
        if (probeFullDiskAccess() != FullDiskAccess::Denied) {
            ::_exit(11);
        }
        if (checkFullDiskAccess()) {
            ::_exit(12);
        }
        // Generations 1 to 3 (macOS 10 to 12) and 0 (any other, e.g. 15) never need it.
        for (uint32_t generation : {0u, 1u, 2u, 3u}) {
            if (needAllowFullDiskAccess(generation)) {
                ::_exit(13);
            }
        }
        ::_exit(needAllowFullDiskAccess(4) && needAllowFullDiskAccess(5) ? 0 : 14);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST_F(FullDiskAccessTest, OlderAndUnknownGenerationsDoNotProbe) {
    LogCapture log;
    // macOS 12 is generation 3; macOS 15 has no generation (0).
    EXPECT_FALSE(needAllowFullDiskAccess(3));
    EXPECT_FALSE(needAllowFullDiskAccess(0));
    EXPECT_EQ(std::string::npos, log.text().find("WTF cannot access file"));
}

namespace {

// Builds fs_snapshot_list entries byte by byte, as the listing lays them out.
class Batch {
public:
    static constexpr int32_t kNextToFields = INT32_MIN;

    // An entry with the given returned attributes, error and name; the name
    // reference points just past the fixed fields unless told otherwise.
    Batch &entry(uint32_t returned, uint32_t error, const std::string &name,
                 int32_t nameOffset = kNextToFields, uint32_t nameLength = 0,
                 int32_t lengthDelta = 0) {
        std::vector<unsigned char> bytes(4 + 20, 0);
        put(bytes, 4, returned);
        if (returned & ATTR_CMN_ERROR) {
            append(bytes, error);
        }
        size_t referenceAt = 0;
        if (returned & ATTR_CMN_NAME) {
            referenceAt = bytes.size();
            bytes.resize(bytes.size() + 8);
        }
        const size_t nameAt = bytes.size();
        bytes.insert(bytes.end(), name.begin(), name.end());
        bytes.push_back(0);
        if (returned & ATTR_CMN_NAME) {
            put(bytes, referenceAt,
                static_cast<uint32_t>(nameOffset != kNextToFields ? nameOffset
                                                                  : nameAt - referenceAt));
            put(bytes, referenceAt + 4,
                nameLength != 0 ? nameLength : static_cast<uint32_t>(name.size() + 1));
        }
        bytes.resize((bytes.size() + 7) & ~size_t(7));
        put(bytes, 0, static_cast<uint32_t>(static_cast<int32_t>(bytes.size()) + lengthDelta));
        m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
        return *this;
    }

    bool read(int count, std::vector<SnapshotListEntry> &entries) const {
        return readSnapshotListBatch(m_bytes.data(), m_bytes.size(), count, entries);
    }

private:
    static void put(std::vector<unsigned char> &bytes, size_t at, uint32_t value) {
        std::memcpy(bytes.data() + at, &value, 4);
    }
    static void append(std::vector<unsigned char> &bytes, uint32_t value) {
        bytes.resize(bytes.size() + 4);
        put(bytes, bytes.size() - 4, value);
    }

    std::vector<unsigned char> m_bytes;
};

const uint32_t kNamed = ATTR_CMN_RETURNED_ATTRS | ATTR_CMN_NAME;
const uint32_t kNamedWithError = kNamed | ATTR_CMN_ERROR;

std::vector<std::string> namesOf(const std::vector<SnapshotListEntry> &entries) {
    std::vector<std::string> names;
    for (const SnapshotListEntry &entry : entries) {
        names.push_back(entry.name);
    }
    return names;
}

} // namespace

TEST(SnapshotListBatchTest, WellFormedEntries) {
    Batch batch;
    batch.entry(kNamed, 0, "first")
        .entry(kNamedWithError, EIO, "broken")
        .entry(ATTR_CMN_RETURNED_ATTRS, 0, "")
        .entry(kNamed, 0, "last");
    std::vector<SnapshotListEntry> entries;
    ASSERT_TRUE(batch.read(4, entries));
    EXPECT_EQ(namesOf(entries), (std::vector<std::string>{"first", "broken", "", "last"}));
    EXPECT_EQ(entries[1].error, static_cast<uint32_t>(EIO));
    EXPECT_EQ(entries[0].error, 0u);

    // Fewer entries than the buffer holds: only those are read.
    entries.clear();
    ASSERT_TRUE(batch.read(1, entries));
    EXPECT_EQ(namesOf(entries), std::vector<std::string>{"first"});
}

TEST(SnapshotListBatchTest, EntriesOutsideTheirBoundsStopTheRead) {
    struct Case {
        const char *why;
        Batch batch;
        int count;
    };
    const std::string name = "com.norvane.halcyra.AbCd1234";
    std::vector<Case> cases;
    cases.push_back({"more entries claimed than written", Batch().entry(kNamed, 0, name), 2});
    cases.push_back({"entry longer than the buffer",
                     Batch().entry(kNamed, 0, name, Batch::kNextToFields, 0, 8), 1});
    cases.push_back({"entry shorter than its fixed fields",
                     Batch().entry(kNamed, 0, name, Batch::kNextToFields, 0, -56), 1});
    cases.push_back(
        {"zero length", Batch().entry(kNamed, 0, name, Batch::kNextToFields, 0, -64), 1});
    cases.push_back({"error field past its entry",
                     Batch().entry(kNamedWithError, EIO, "", Batch::kNextToFields, 0, -16), 1});
    cases.push_back({"name reference past the entry", Batch().entry(kNamed, 0, name, 4000), 1});
    cases.push_back({"name reference before the entry",
                     Batch().entry(kNamed, 0, name, static_cast<int32_t>(-64)), 1});
    for (Case &c : cases) {
        std::vector<SnapshotListEntry> entries;
        EXPECT_FALSE(c.batch.read(c.count, entries)) << c.why;
    }

    // The good entry before a bad one is kept.
    Batch mixed;
    mixed.entry(kNamed, 0, "good").entry(kNamed, 0, name, 4000);
    std::vector<SnapshotListEntry> entries;
    EXPECT_FALSE(mixed.read(2, entries));
    EXPECT_EQ(namesOf(entries), std::vector<std::string>{"good"});
}

TEST(SnapshotListBatchTest, NameEndsAtItsLengthOrItsEntry) {
    // A reference length shorter than the text cuts it.
    Batch shortName;
    shortName.entry(kNamed, 0, "abcdef", Batch::kNextToFields, 3);
    std::vector<SnapshotListEntry> entries;
    ASSERT_TRUE(shortName.read(1, entries));
    EXPECT_EQ(entries[0].name, "abc");

    // A claimed length past the entry is held to the entry.
    Batch longClaim;
    longClaim.entry(kNamed, 0, "abcdef", Batch::kNextToFields, 100000);
    entries.clear();
    ASSERT_TRUE(longClaim.read(1, entries));
    EXPECT_EQ(entries[0].name, "abcdef");
}
