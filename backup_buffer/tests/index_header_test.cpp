/*
 * Tests IndexHeader and CacheMetaHeader. It checks the exact bytes output() produces, the version
 * rules the reading constructor applies for each OpenAction under an IndexVersion policy, and the
 * magic and checksum checks on bytes read back. It also checks the bounds of the writable body,
 * the raise-only rule of setMinor, and the error for a file shorter than a header. Headers are
 * built valid with the writing constructor, serialized by headerBytes, then fed back to the
 * reading constructor, sometimes after one byte is altered. output() also clears the dirty flag,
 * which the tests rely on before checking isDirty.
 */
#include "backup_buffer/index_header.h"
#include "backup_buffer/scoped_fd.h"
#include "core/lib/exception/exception.h"
#include "core/lib/path/path.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>
#include <string>

using namespace DedupEngine;
namespace ex = vanenvk::exception;

namespace {

// Lowercase hex, high nibble first, two characters per byte; for example byte 0xa5 gives "a5".
std::string hexOfBytes(const unsigned char *bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// A policy that handles major 0 and writes minor 2, so both write refusals show.
class MinorTwo : public IndexVersion {
public:
    uint16_t supportedMajor() const override { return 0; }
    // Returns 2 for whatever major is passed, so every minor limit in the version table below is
    // measured against 2.
    uint16_t supportedMinor(uint16_t) const override { return 2; }
};

// The header is freshly built, so its magic and checksum are valid; exactly IndexHeader::SIZE
// bytes are copied out of output().
std::string headerBytes(uint16_t major, uint16_t minor) {
    IndexHeader header(HEADER_MAGIC, major, minor);
    return std::string(reinterpret_cast<const char *>(header.output()), IndexHeader::SIZE);
}

} // namespace

TEST(IndexHeader, MetaHeaderForReferenceFiveAndVersionSixIsByteExact) {
    CacheMetaHeader header;
    header.setRefVersion(5);
    header.setNewVersion(6);
    // The versions 5 and 6 appear in the expected bytes as 8-byte big-endian fields, and the
    // records checksum follows them unchanged.
    header.setRecordsCrc(0x67cca66c);
    EXPECT_EQ(hexOfBytes(header.output(), IndexHeader::SIZE),
              "6744496d00000000"
              "0000000000000005"
              "0000000000000006"
              "67cca66c"
              "0000000000000000000000000000000000000000000000000000000000000000"
              "19d45272");
    // Serializing through output() leaves the header clean.
    EXPECT_FALSE(header.isDirty());
}

TEST(IndexHeader, VersionCheckByAction) {
    struct Case {
        uint16_t major;
        uint16_t minor;
        OpenAction action;
        const char *refusal; // exception class name, "" when accepted
        const char *text;
    };
    // With MinorTwo (major 0, minor 2): read takes any minor of major 0. Control and erase also
    // refuse minors above 2. Write takes only 0.2, naming a higher major or minor as newer and a
    // lower minor as older. An action outside the enum takes any version, here 7.9.
    const Case cases[] = {
        {0, 5, OPEN_ACTION_READ, "", ""},
        {0, 2, OPEN_ACTION_READ, "", ""},
        {1, 0, OPEN_ACTION_READ, "vanenvk::exception::NotSupportNewerVersion",
         "Version not support for action read[/cache/x.img.meta]"},
        {1, 2, OPEN_ACTION_CONTROL, "vanenvk::exception::NotSupportNewerVersion",
         "Version not support for control/erase[/cache/x.img.meta]"},
        {0, 3, OPEN_ACTION_ERASE, "vanenvk::exception::NotSupportNewerVersion",
         "Version not support for constrol/erase[/cache/x.img.meta]"},
        {0, 1, OPEN_ACTION_CONTROL, "", ""},
        {0, 2, OPEN_ACTION_WRITE, "", ""},
        {1, 2, OPEN_ACTION_WRITE, "vanenvk::exception::NotSupportNewerVersion",
         "Version not support for write[/cache/x.img.meta]"},
        {0, 5, OPEN_ACTION_WRITE, "vanenvk::exception::NotSupportNewerVersion",
         "Version not support for write[/cache/x.img.meta]"},
        {0, 1, OPEN_ACTION_WRITE, "vanenvk::exception::NotSupportOlderVersion",
         "Version not support for write[/cache/x.img.meta]"},
        {7, 9, static_cast<OpenAction>(9), "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.major << "." << c.minor << " action " << c.action);
        const std::string bytes = headerBytes(c.major, c.minor);
        try {
            // The doubled and trailing slashes in this path come back normalized as
            // /cache/x.img.meta in the messages.
            IndexHeader header(bytes.data(), "/cache//x.img.meta/", HEADER_MAGIC, MinorTwo(),
                               c.action);
            // Reaching this line means the header was accepted, which the case must expect; the
            // version read back must be the one written.
            EXPECT_STREQ(c.refusal, "");
            EXPECT_EQ(header.getVer(), std::make_pair(c.major, c.minor));
        } catch (const ex::Exception &error) {
            EXPECT_EQ(error.getExceptionName(), c.refusal);
            EXPECT_NE(std::string(error.what()).find(c.text), std::string::npos) << error.what();
            // Every refusal message begins with "[".
            EXPECT_EQ(std::string(error.what()).rfind("[", 0), 0u) << error.what();
        }
    }
    // The default policy reads 0.5 but refuses to write it.
    const std::string fivePointFive = headerBytes(0, 5);
    // DefaultVersion accepts minor 5 for reading, yet throws NotSupportNewerVersion when the same
    // header is opened for writing.
    EXPECT_NO_THROW(
        IndexHeader(fivePointFive.data(), "/m", HEADER_MAGIC, DefaultVersion(), OPEN_ACTION_READ));
    EXPECT_THROW(
        IndexHeader(fivePointFive.data(), "/m", HEADER_MAGIC, DefaultVersion(), OPEN_ACTION_WRITE),
        ex::NotSupportNewerVersion);
}

TEST(IndexHeader, AnyChangedByteFailsTheCrcAndAChangedMagicIsReportedFirst) {
    const std::string good = headerBytes(0, 0);
    // Flips the low bit of each of bytes 0 to 59 in turn. Every flip must throw DataCorrupt: bytes
    // 0 to 3 as a bad magic, which is checked before the checksum, and all later bytes as a bad
    // crc.
    for (size_t i = 0; i < 60; ++i) {
        std::string bad = good;
        bad[i] = static_cast<char>(bad[i] ^ 0x01);
        try {
            IndexHeader(bad.data(), "/c/x.meta", HEADER_MAGIC, DefaultVersion(), OPEN_ACTION_READ);
            ADD_FAILURE() << "byte " << i << " accepted";
        } catch (const ex::DataCorrupt &error) {
            const char *expected =
                i < 4 ? "Invalid header magic[/c/x.meta]" : "Invalid header crc[/c/x.meta]";
            EXPECT_NE(std::string(error.what()).find(expected), std::string::npos)
                << "byte " << i << ": " << error.what();
        }
    }
    // A null buffer is refused as InvalidArgument instead of being read.
    EXPECT_THROW(
        IndexHeader(nullptr, "/c/x.meta", HEADER_MAGIC, DefaultVersion(), OPEN_ACTION_READ),
        ex::InvalidArgument);
}

TEST(IndexHeader, BodyBoundsOfSetAndGet) {
    IndexHeader header(HEADER_MAGIC, 0, 0);
    const char body[60] = {};
    // set accepts only body ranges inside [8, 60). Offset 8 with 51 bytes ends at 59, but 52 bytes
    // would reach 60. Offset 7 is below the body, and offset 59 with one byte also reaches 60.
    EXPECT_THROW(header.set(8, body, 52), ex::InvalidArgument); // would end at 60
    EXPECT_NO_THROW(header.set(8, body, 51));                   // ends at 59
    EXPECT_THROW(header.set(7, body, 1), ex::InvalidArgument);
    // get refuses index 0 and 64 but takes 63.
    EXPECT_THROW(header.get(0), ex::InvalidArgument);
    EXPECT_THROW(header.get(64), ex::InvalidArgument);
    EXPECT_NO_THROW(header.get(63));
    try {
        header.set(59, body, 1);
        ADD_FAILURE();
    } catch (const ex::InvalidArgument &error) {
        EXPECT_NE(std::string(error.what()).find("offset out of range[59]"), std::string::npos);
    }
}

TEST(IndexHeader, SetMinorOnlyRaises) {
    IndexHeader header(HEADER_MAGIC, 0, 3);
    // output() clears the dirty flag first, so the isDirty checks below see only the effect of
    // setMinor.
    header.output();
    // An equal or lower minor throws and leaves the header clean; a higher one returns the
    // previous minor and marks the header dirty.
    EXPECT_THROW(header.setMinor(3), ex::DedupException);
    EXPECT_THROW(header.setMinor(2), ex::DedupException);
    EXPECT_FALSE(header.isDirty());
    EXPECT_EQ(header.setMinor(4), 3);
    EXPECT_TRUE(header.isDirty());
    EXPECT_EQ(header.getVer(), (std::pair<uint16_t, uint16_t>(0, 4)));
    try {
        header.setMinor(1);
        ADD_FAILURE();
    } catch (const ex::DedupException &error) {
        // The message shows the requested minor, then the current one.
        EXPECT_NE(std::string(error.what()).find("Invalid minor to set[1][4]"), std::string::npos);
    }
}

TEST(IndexHeader, ShortFileIsRefusedWithItsLength) {
    vanetest::TempDir dir;
    const std::string path = dir.file("short.meta");
    {
        // The inner scope closes the writer, so the 4 bytes are in the file before it is opened
        // again for reading.
        ScopedFd file(path, O_WRONLY | O_CREAT, 0600);
        file.write("gDIm", 4);
    }
    ScopedFd file(path, O_RDONLY, 0);
    try {
        CacheMetaHeader header(file, DefaultVersion(), OPEN_ACTION_READ);
        ADD_FAILURE();
    } catch (const ex::DataCorrupt &error) {
        // The message carries the path, the header size the read asked for and the byte count it
        // returned.
        EXPECT_NE(std::string(error.what())
                      .find("failed to read index header[" + path + "], buf_size[64], ret[4]"),
                  std::string::npos)
            << error.what();
    }
}
