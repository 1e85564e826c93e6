// The used-block bitmap of an incremental image, from the server double's
// "get_device_used_bitmap", with the upload link kept alive meanwhile.

#include "event-handlers/running-task/tests/upload_link_rig.h"

#include "kext/io_connect.h"
#include "platform/mac/disk_command_utils.h"
#include "testing/support/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace jobtest {
namespace {

// The image name is passed unchanged to getDeviceUsedBitmap, and the request check below expects
// it back as image_name.
const char kImage[] = "C0FFEE00-0000-4000-8000-000000000001_9A42F917.img";
// Offset in BitmapInfo::buffer where the block bits begin. total counts these leading bytes plus
// the bitmap bytes, and every byte before this offset must stay zero.
constexpr uint64_t kHeaderEnd = 4108;

// Bits are read least significant first within each byte. For example, block 11 is byte kHeaderEnd
// + 1, bit 3.
bool bitSet(const BitmapInfo &bitmap, uint64_t block) {
    return (bitmap.buffer[kHeaderEnd + block / 8] >> (block % 8)) & 1;
}

// Counts set bits from kHeaderEnd up to total only, so header bytes never add to the count. The
// unsigned char cast keeps a negative char from sign-extending into extra bits.
uint64_t setBits(const BitmapInfo &bitmap) {
    uint64_t count = 0;
    for (uint64_t i = kHeaderEnd; i < bitmap.total; ++i) {
        count +=
            static_cast<uint64_t>(__builtin_popcount(static_cast<unsigned char>(bitmap.buffer[i])));
    }
    return count;
}

// One interval of the reply's list, given in bytes; both fields are widened to unsigned long long
// for PObject.
PObject extent(uint64_t offset, uint64_t length) {
    PObject map;
    map["offset"] = static_cast<unsigned long long>(offset);
    map["length"] = static_cast<unsigned long long>(length);
    return map;
}

// Puts the given extents under used_bitmap_interval_list, the answer key the job reads the used
// intervals from.
vanetest::ServerDouble::Reply extentsReply(const std::vector<PObject> &extents) {
    vanetest::ServerDouble::Reply reply;
    PObject list;
    list.asArray();
    for (const PObject &e : extents) {
        list.asArray().push_back(e);
    }
    reply.answer["used_bitmap_interval_list"] = list;
    return reply;
}

// job, context, m_server, linkMessages and smallContainer all come from UploadLinkTest; this
// fixture adds nothing.
class UsedBitmapTest : public UploadLinkTest {};

// Passing false builds an empty bitmap without asking the server: the journal holds no request,
// the link carries no keep-alive, and no bit is set. The size is disk size / bytesPerBit / 8, e.g.
// 2638183661568 / 4096 = 644087808 bits = 80510976 bytes. The largest disk switches to 16384 bytes
// per bit: 5277441064960 / 16384 / 8 = 40263680 bytes.
TEST_F(UsedBitmapTest, SizesFollowTheDiskClassAndAFullImageAsksNothing) {
    struct Case {
        uint64_t containerSize;
        uint64_t disk;
        uint64_t bytesPerBit;
        uint64_t bitmapBytes;
    };
    const std::vector<Case> cases = {
        {100 * kGiB, kSmallDisk, 4096, 5013504},
        {2000 * kGiB, 2638183661568ULL, 4096, 80510976},
        {4000 * kGiB, 5277441064960ULL, 16384, 40263680},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.disk);
        APFSContainer container = smallContainer();
        container.total_size = c.containerSize;
        // containerSizeToDiskSize must give the case's disk size, else the expected bitmap sizes
        // would be checked against the wrong disk.
        ASSERT_EQ(c.disk, containerSizeToDiskSize(c.containerSize));
        BitmapInfo bitmap;
        ASSERT_EQ(0, job.getDeviceUsedBitmap(false, &context, kImage, container, bitmap));
        EXPECT_EQ(c.bytesPerBit, bitmap.bytesPerBit);
        EXPECT_EQ(kHeaderEnd + c.bitmapBytes, bitmap.total);
        ASSERT_TRUE(bitmap.storage);
        // buffer points into the owned storage rather than into separate memory.
        EXPECT_EQ(bitmap.storage.get(), bitmap.buffer);
        EXPECT_EQ(0u, setBits(bitmap));
    }
    for (const auto &received : m_server.journal()) {
        EXPECT_NE("get_device_used_bitmap", received.request["action"].asString());
    }
    EXPECT_TRUE(linkMessages("alive").empty());
}

// The first extent starts 100 bytes into block 10 and ends at byte 45155, inside block 11, so both
// bits are set. A zero length marks nothing. The 1 MiB extent at the last block is clipped at the
// disk end. The last extent's end overflows 64 bits, yet blocks 30 through the end are still
// marked. That gives 2 + (blocks - 30) bits, since the last block lies inside that run.
TEST_F(UsedBitmapTest, ExtentsMarkEveryBlockTheyTouchClippedAtTheDiskEnd) {
    // The small disk uses 4096 bytes per bit, as the size cases show.
    const uint64_t blocks = kSmallDisk / 4096;
    m_server.setReply("get_device_used_bitmap",
                      extentsReply({
                          extent(10 * 4096 + 100, 4096),        // blocks 10 and 11
                          extent(20 * 4096, 0),                 // nothing
                          extent(kSmallDisk - 4096, 1048576),   // the last block only
                          extent(30 * 4096, UINT64_MAX - 4096), // ends past 2^64
                      }));
    BitmapInfo bitmap;
    ASSERT_EQ(0, job.getDeviceUsedBitmap(true, &context, kImage, smallContainer(), bitmap));
    // An empty status means success left the context untouched.
    EXPECT_EQ("", context.getStatus());
    EXPECT_FALSE(bitSet(bitmap, 9));
    EXPECT_TRUE(bitSet(bitmap, 10));
    EXPECT_TRUE(bitSet(bitmap, 11));
    EXPECT_FALSE(bitSet(bitmap, 12));
    EXPECT_FALSE(bitSet(bitmap, 20));
    EXPECT_FALSE(bitSet(bitmap, 29));
    EXPECT_TRUE(bitSet(bitmap, 30));
    EXPECT_TRUE(bitSet(bitmap, blocks - 1));
    EXPECT_EQ(2 + (blocks - 30), setBits(bitmap));
    for (uint64_t i = 0; i < kHeaderEnd; ++i) {
        ASSERT_EQ(0, bitmap.buffer[i]) << "byte " << i << " before the bitmap";
    }

    // The link's own messages (its close, a keep-alive) may land after the
    // request, so the request is looked for, not taken as the last entry.
    std::vector<vanetest::ServerDouble::Received> asked;
    for (const auto &received : m_server.journal()) {
        if (received.request["action"].asString() == "get_device_used_bitmap") {
            asked.push_back(received);
        }
    }
    // Exactly one bitmap request is sent, whatever else the link carries meanwhile.
    ASSERT_EQ(1u, asked.size());
    const PObject &request = asked.front().request;
    EXPECT_EQ(7001u, request["running_task_id"].asUInt64());
    EXPECT_EQ(kImage, request["image_name"].asString());
    // tls records that the request reached the double over a TLS connection.
    EXPECT_TRUE(asked.front().tls);
}

// No reply is set here, so the double answers from its image store with the committed base image's
// written ranges. 3 * 4096 bytes at block 8 cover blocks 8 to 10, and 10 bytes at 1000 * 4096 + 5
// lie inside block 1000: four bits in all.
TEST_F(UsedBitmapTest, TheBaseImagesUsedExtentsComeFromTheStore) {
    // A committed base image with two written ranges.
    DedupEngine::API::StreamHelper base;
    base.open(
        &context, [] {}, false, kImage, kSmallDisk, 4, 0, 1);
    const std::string data(3 * 4096, 'd');
    base.write(8 * 4096, data.size(), data.data());
    base.write(1000 * 4096 + 5, 10, data.data());
    base.checkpoint(kSmallDisk, {}, false);
    base.close();
    // The image must be committed in the store before the bitmap is asked for.
    ASSERT_TRUE(m_server.imageStore().committed(kImage));

    BitmapInfo bitmap;
    ASSERT_EQ(0, job.getDeviceUsedBitmap(true, &context, kImage, smallContainer(), bitmap));
    EXPECT_TRUE(bitSet(bitmap, 8) && bitSet(bitmap, 9) && bitSet(bitmap, 10));
    EXPECT_TRUE(bitSet(bitmap, 1000));
    EXPECT_EQ(4u, setBits(bitmap));
}

// A 3500 ms reply must be covered by three to five keep-alives; the range allows for timing.
// Waiting more than a period after the call returns must bring no further keep-alive, so the
// keep-alives stop with the request.
TEST_F(UsedBitmapTest, ASlowReplyIsCoveredByKeepAlivesOnTheUploadLinkThatStopWithIt) {
    vanetest::ServerDouble::Reply slow;
    slow.delay = std::chrono::milliseconds(3500);
    m_server.setReply("get_device_used_bitmap", slow);
    BitmapInfo bitmap;
    ASSERT_EQ(0, job.getDeviceUsedBitmap(true, &context, kImage, smallContainer(), bitmap));
    const size_t alive = linkMessages("alive").size();
    EXPECT_GE(alive, 3u);
    EXPECT_LE(alive, 5u);
    // More than a keep-alive period.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(alive, linkMessages("alive").size()) << "a keep-alive after the step returned";
}

// Dropping the link makes the keep-alive sends fail, which is logged as "Alive thread failed". The
// request still gets its answer: the call returns 0, block 0 is set and the status stays empty.
TEST_F(UsedBitmapTest, AnUploadLinkLostDuringTheRequestEndsTheKeepAlivesNotTheRequest) {
    vanetest::ServerDouble::Reply slow;
    slow.delay = std::chrono::milliseconds(2500);
    slow.answer["used_bitmap_interval_list"] = PObject::array_type();
    slow.answer["used_bitmap_interval_list"].asArray().push_back(extent(0, 4096));
    m_server.setReply("get_device_used_bitmap", slow);
    // The upload link drops at the first keep-alive; the sends after it fail.
    m_server.imageStore().dropAfterMessages(0);
    vanetest::LogCapture log;
    BitmapInfo bitmap;
    ASSERT_EQ(0, job.getDeviceUsedBitmap(true, &context, kImage, smallContainer(), bitmap));
    EXPECT_TRUE(bitSet(bitmap, 0));
    EXPECT_EQ("", context.getStatus());
    EXPECT_NE(std::string::npos, log.text().find("Alive thread failed"));
}

// An error answer and an interval list that is not an array both set status "error". A hang-up
// sets "disconnected". Each case returns -1 and logs its own line.
TEST_F(UsedBitmapTest, ARefusalIsAnErrorALostLinkIsADisconnection) {
    struct Case {
        const char *name;
        vanetest::ServerDouble::Reply reply;
        std::string status;
        const char *logged;
    };
    vanetest::ServerDouble::Reply hangUp;
    hangUp.hangUp = true;
    vanetest::ServerDouble::Reply refused;
    refused.answer = vanetest::ServerDouble::errorAnswer(8193, "no base image");
    vanetest::ServerDouble::Reply notAList;
    notAList.answer["used_bitmap_interval_list"] = "all of it";
    const std::vector<Case> cases = {
        {"refused", refused, "error", "get bitmap failed (8193: 'no base image')"},
        {"lost link", hangUp, "disconnected", "Failed to requestServer"},
        {"malformed list", notAList, "error", "mark interval error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_server.setReply("get_device_used_bitmap", c.reply);
        // Status and the disconnected flag are reset for each case, so one case's outcome cannot
        // carry into the next.
        context.setStatus("");
        BackupDataManager::getInstance()->setDisconnected(false);
        vanetest::LogCapture log;
        BitmapInfo bitmap;
        EXPECT_EQ(-1, job.getDeviceUsedBitmap(true, &context, kImage, smallContainer(), bitmap));
        EXPECT_EQ(c.status, context.getStatus());
        EXPECT_NE(std::string::npos, log.text().find(c.logged)) << log.text();
    }
}

} // namespace
} // namespace jobtest
