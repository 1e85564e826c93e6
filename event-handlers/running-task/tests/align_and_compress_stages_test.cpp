/*
 * Runs the align stage and the compress stage of the image pipeline one at a time through the test
 * harness and records what each passes on. The align cases feed PObject blocks and markers, then
 * compare offset, length, image and bytes with the context's status. The compress cases feed
 * RWRequest batches of merged reads and writes, then check lengths and compressed lengths, and
 * check that LZ4 restores every write. They also check the statuses reported to an owner double.
 * Helpers build the inputs, and the deleters free them to match how they were allocated.
 */
#include "event-handlers/running-task/backup_align_worker.h"
#include "event-handlers/running-task/backup_mac_compress_worker.h"
#include "event-handlers/running-task/image_pipeline_owner.h"
#include "event-handlers/running-task/rw_request.h"
#include "event-handlers/running-task/tests/pipeline_harness.h"

#include "lib/protocol/pobject.h"
#include "system-db/backup_context.h"
#include "system-db/system-db-data.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

namespace {

// The harness's deleter for blocks and markers, both made with new PObject.
void deleteBlock(void *object) {
    delete static_cast<PObject *>(object);
}

// A block of an image whose bytes all are `fill`.
PObject *block(uint64_t offset, uint64_t length, const char *image, char fill) {
    auto *object = new PObject;
    (*object)["offset"] = static_cast<unsigned long long>(offset);
    (*object)["length"] = static_cast<unsigned long long>(length);
    (*object)["image_name"] = image;
    (*object)["used"] = true;
    (*object)["changed"] = true;
    // Every byte equals fill, so the bytes of a joined output show which inputs went into it and
    // in what order.
    const std::string bytes(length, fill);
    PObject::buffer_type buffer;
    buffer.assign(bytes.data(), static_cast<unsigned>(bytes.size()));
    (*object)["buffer"] = buffer;
    return object;
}

// Has no "offset" member, so seen reports it as the "marker" entry.
PObject *marker() {
    auto *object = new PObject;
    (*object)["init_interval"] = true;
    return object;
}

// A comparable summary of one output object, so a whole run can be checked with one EXPECT_EQ.
struct Out {
    uint64_t offset;
    uint64_t length;
    std::string image;
    std::string bytes;
    bool operator==(const Out &o) const {
        return std::tie(offset, length, image, bytes) ==
               std::tie(o.offset, o.length, o.image, o.bytes);
    }
};

std::ostream &operator<<(std::ostream &out, const Out &o) {
    // Prints only the byte count, which keeps failure messages short for blocks of thousands of
    // bytes.
    return out << o.image << "@" << o.offset << "+" << o.length << "(" << o.bytes.size() << ")";
}

Out seen(const PObject &object) {
    if (!object.hasMember("offset")) {
        return {0, 0, "marker", ""};
    }
    const PObject::buffer_type &buffer = object["buffer"].asBuffer();
    return {object["offset"].asUInt64(), object["length"].asUInt64(),
            object["image_name"].asString(), std::string(buffer.data, buffer.size)};
}

std::string fill(size_t n, char c) {
    return std::string(n, c);
}

TEST(BackupAlignWorkerTest, UnalignedBlocksAreHeldUntilJoinedToWholeUnits) {
    const struct {
        const char *name;
        std::function<std::vector<PObject *>()> input;
        std::vector<Out> output;
        const char *status;
    } cases[] = {
        {"joined, then another image sends the held block on unchanged",
         [] {
             // Trace: 0+6144 is not a whole number of 4096 units, so it is held and the marker
             // goes out first. 6144+2048 follows it, giving 0+8192, which is two whole units and
             // goes out. 8192+1000 is held, then goes out unchanged when image B's block arrives,
             // ahead of it.
             return std::vector<PObject *>{block(0, 6144, "A", 'a'), marker(),
                                           block(6144, 2048, "A", 'b'), block(8192, 1000, "A", 'c'),
                                           block(0, 4096, "B", 'd')};
         },
         {{0, 0, "marker", ""},
          {0, 8192, "A", fill(6144, 'a') + fill(2048, 'b')},
          {8192, 1000, "A", fill(1000, 'c')},
          {0, 4096, "B", fill(4096, 'd')}},
         ""},
        {"still unaligned after a join, whole after the next; the end sends a held block",
         [] {
             // 0+1000 joined with 1000+1000 gives 0+2000, which is still unaligned. Adding
             // 2000+2096 gives 0+4096, which is whole. 4096+8192 goes out as it is, and 12288+512
             // stays held until the input ends.
             return std::vector<PObject *>{block(0, 1000, "A", 'a'), block(1000, 1000, "A", 'b'),
                                           block(2000, 2096, "A", 'c'), block(4096, 8192, "A", 'd'),
                                           block(12288, 512, "A", 'e')};
         },
         {{0, 4096, "A", fill(1000, 'a') + fill(1000, 'b') + fill(2096, 'c')},
          {4096, 8192, "A", fill(8192, 'd')},
          {12288, 512, "A", fill(512, 'e')}},
         ""},
        {"a first block off a boundary fails the stage",
         [] {
             // Offset 1000 is off a 4096 boundary, so the stage sets an error and passes nothing
             // on.
             return std::vector<PObject *>{block(1000, 3096, "A", 'a'),
                                           block(4096, 4096, "A", 'b')};
         },
         {},
         "error"},
        {"a block of the same image that does not follow fails the join",
         [] {
             // 4096+100 is held. 8192 does not follow 4196, so the stage fails, and only the first
             // whole block has gone out.
             return std::vector<PObject *>{block(0, 4096, "A", 'a'), block(4096, 100, "A", 'b'),
                                           block(8192, 4096, "A", 'c')};
         },
         {{0, 4096, "A", fill(4096, 'a')}},
         "error"},
        {"after another image, an unaligned start fails as a first block does",
         [] {
             // The held A block goes out when B arrives. B's start at 100 is off a boundary, so
             // the stage then fails.
             return std::vector<PObject *>{block(0, 100, "A", 'a'), block(100, 3996, "B", 'b')};
         },
         {{0, 100, "A", fill(100, 'a')}},
         "error"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh context and worker for each case, so neither a status nor a held block carries
        // over to the next case.
        BackupContext context;
        BackupAlignWorker worker(&context);
        std::vector<Out> output;
        vanetest::runThrough<PObject>(worker, c.input(), &deleteBlock,
                                      [&](PObject &object) { output.push_back(seen(object)); });
        EXPECT_EQ(output, c.output);
        EXPECT_EQ(context.getStatus(), c.status);
    }
}

// The controller's side as the compress stage sees it.
class OwnerDouble : public ImagePipelineOwner {
public:
    // Keeps every status set; getPipelineStatus reports the latest, or 0 before any, so a test can
    // check the full sequence.
    void setPipelineStatus(int status) override { statuses.push_back(status); }
    int getPipelineStatus() override { return statuses.empty() ? 0 : statuses.back(); }
    void setErrorReason(int) override {}
    int getBackupStatus() override { return 1; }
    DedupEngine::API::StreamHelper *getStream() override { return nullptr; }
    void setStream(DedupEngine::API::StreamHelper *) override {}
    SnapshotInfo getSnapshotInfo() override { return SnapshotInfo(); }
    bool isFullBackupImage(const std::string &) override { return false; }
    std::map<std::string, int> getTargetPartitionMap() override { return {}; }
    void getBackupProgress(PObject &) override {}
    void setDisconnected(bool) override {}
    void increaseImageTransferByte(uint64_t) override {}

    std::vector<int> statuses;
};

// Frees with free() because merged() and the batch buffer use malloc.
void deleteBatch(void *object) {
    auto *request = static_cast<RWRequest *>(object);
    for (MergedRequest &merged : request->merged) {
        std::free(merged.data);
    }
    std::free(request->batch);
    delete request;
}

// Device 1 throughout. Empty bytes leave data null, as a read has.
MergedRequest merged(uint32_t type, uint64_t offset, const std::string &bytes) {
    MergedRequest request;
    request.device_id = 1;
    request.type = type;
    request.offset = offset;
    request.length = bytes.size();
    if (!bytes.empty()) {
        request.data = static_cast<char *>(std::malloc(bytes.size()));
        std::memcpy(request.data, bytes.data(), bytes.size());
    }
    return request;
}

// Compressible, but not trivially so.
std::string imageBytes(size_t n, unsigned seed) {
    // In each 64-byte run, the bytes vary only when (i/64 + seed) % 7 is 0; the others are 'z'.
    // With seed 1, bytes 384..447 vary while bytes 0..63 are all 'z'.
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        out[i] = static_cast<char>((i / 64 + seed) % 7 == 0 ? (i * 31 + seed) & 0xFF : 'z');
    }
    return out;
}

struct Seen {
    uint32_t type;
    uint64_t offset;
    uint64_t length;
    uint64_t compressedLength;
    std::string data;
};

// Records each merged request of every batch in output order. It copies compressed_length bytes
// when that is nonzero and length bytes otherwise, so a compressed write is seen as its compressed
// bytes.
std::vector<Seen> compressThrough(bool compress, std::vector<RWRequest *> batches,
                                  OwnerDouble &owner) {
    BackupMacCompressWorker worker(&owner, compress);
    std::vector<Seen> out;
    vanetest::runThrough<RWRequest>(
        worker, std::move(batches), &deleteBatch, [&](RWRequest &batch) {
            for (const MergedRequest &m : batch.merged) {
                const size_t stored = m.compressed_length != 0 ? m.compressed_length : m.length;
                out.push_back({m.type, m.offset, m.length, m.compressed_length,
                               m.data != nullptr ? std::string(m.data, stored) : std::string()});
            }
        });
    return out;
}

TEST(BackupMacCompressWorkerTest, WritesAreCompressedToTheirOriginalBytesReadsNever) {
    const std::string first = imageBytes(1 << 20, 1);
    const std::string second = imageBytes(4096, 2);
    const std::string readData = imageBytes(8192, 3);
    // Builds new objects on each call, because the run of each compress setting consumes and frees
    // its own batches.
    const auto batches = [&] {
        auto *one = new RWRequest;
        one->merged.push_back(merged(RequestType::kWrite, 0, first));
        one->merged.push_back(merged(RequestType::kRead, 1 << 20, ""));
        // Even a read that carries bytes is left as it is.
        one->merged.push_back(merged(RequestType::kRead, 2 << 20, readData));
        auto *two = new RWRequest;
        two->merged.push_back(merged(RequestType::kWrite, 3 << 20, second));
        two->merged.push_back(merged(RequestType::kWrite, 4 << 20, ""));
        auto *none = new RWRequest;
        // The empty batch between the others yields no entries, so the 5 expected entries are 3
        // from one and 2 from two.
        return std::vector<RWRequest *>{one, none, two};
    };

    for (const bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "compression on" : "compression off");
        OwnerDouble owner;
        const std::vector<Seen> out = compressThrough(compress, batches(), owner);
        ASSERT_EQ(out.size(), 5u);
        EXPECT_TRUE(owner.statuses.empty());
        const std::string *writes[] = {&first, &second};
        int write = 0;
        for (const Seen &s : out) {
            SCOPED_TRACE(s.offset);
            // Reads and empty writes get no compressed length and keep their data as it was, which
            // is readData for the read at 2 MiB.
            if (s.type == RequestType::kRead || s.length == 0) {
                EXPECT_EQ(s.compressedLength, 0u);
                EXPECT_EQ(s.data, s.offset == (2u << 20) ? readData : "");
                continue;
            }
            // Non-empty writes come out in input order, first and then second, which lets a
            // counter pick the expected original.
            const std::string &original = *writes[write++];
            EXPECT_EQ(s.length, original.size());
            if (!compress) {
                EXPECT_EQ(s.compressedLength, 0u);
                EXPECT_EQ(s.data, original);
                continue;
            }
            EXPECT_GT(s.compressedLength, 0u);
            EXPECT_LT(s.compressedLength, original.size());
            std::string restored(original.size(), '\0');
            // Decompresses with the compressed size as the input size; a full-length result shows
            // the compressed bytes hold the original data.
            EXPECT_EQ(LZ4_decompress_safe(s.data.data(), &restored[0],
                                          static_cast<int>(s.data.size()),
                                          static_cast<int>(restored.size())),
                      static_cast<int>(original.size()));
            EXPECT_EQ(restored, original);
        }
        EXPECT_EQ(write, 2);
    }
}

TEST(BackupMacCompressWorkerTest, AWriteThatCannotBeCompressedStopsTheStageWithAnError) {
    auto *tooLarge = new RWRequest;
    tooLarge->merged.push_back(merged(RequestType::kWrite, 0, "bytes"));
    // Beyond what LZ4 takes in one call.
    tooLarge->merged.back().length = static_cast<uint64_t>(LZ4_MAX_INPUT_SIZE) + 1;
    auto *later = new RWRequest;
    later->merged.push_back(merged(RequestType::kWrite, 4096, imageBytes(4096, 4)));

    OwnerDouble owner;
    const std::vector<Seen> out = compressThrough(true, {tooLarge, later}, owner);
    // Neither batch comes out, not even the later valid one, and exactly one error status was set.
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(owner.statuses, std::vector<int>{PIPELINE_STATUS_ERROR});
}

} // namespace
