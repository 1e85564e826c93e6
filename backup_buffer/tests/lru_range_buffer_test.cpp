/*
 * Tests LRURangeBuffer, which keeps at most RANGE_BUFFER_SEGMENTS segments of SEGDATA_SIZE bytes
 * in memory and moves the least recently used one to a private spill file under HALCYRA_ROOT/tmp.
 * Its dump sends written segments to a stream and into the ReadBuffer. The fixture points
 * HALCYRA_ROOT at a temporary directory and gives the ReadBuffer a fetch that counts calls, so
 * tests can prove that no fetch was needed. Expected bytes are recomputed, not stored:
 * patternBytes derives each byte from its offset and a generation, with generation 0 being the
 * server's copy.
 */
#include "backup_buffer/lru_range_buffer.h"
#include "backup_buffer/range_buffer.h"
#include "backup_buffer/read_buffer.h"
#include "backup_buffer/read_buffer_place_holder.h"
#include "backup_buffer/req_data.h"
#include "backup_buffer/tests/data_range_print.h"
#include "core/lib/exception/exception.h"
#include "core/lib/path/path.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace DedupEngine;
namespace ex = vanenvk::exception;

namespace {

// Memory bound of a range buffer, in segments; tests write one segment past it to force an
// eviction.
const size_t SEGMENTS = RANGE_BUFFER_SEGMENTS;

// Content by offset and generation, computed so that large images cost no memory.
uint64_t patternWord(uint64_t index, unsigned generation) {
    // Mixes the word index and the generation with multiplications and shifts, so neighbouring
    // words and generations differ; only determinism matters here.
    uint64_t x = (index + 1) * 0x9e3779b97f4a7c15ull ^ (generation + 1) * 0xc2b2ae3d27d4eb4full;
    x ^= x >> 31;
    x *= 0xff51afd7ed558ccdull;
    return x ^ (x >> 29);
}

// Byte k of word w lands at offset 8*w+k, so any slice is built on its own and slices join:
// patternBytes(a, n) followed by patternBytes(a + n, m) equals patternBytes(a, n + m). For offset
// 5 and length 5, bytes 5 to 7 of word 0 are taken, then bytes 0 and 1 of word 1.
std::string patternBytes(uint64_t offset, size_t length, unsigned generation) {
    std::string out(length, '\0');
    for (size_t i = 0; i < length;) {
        const uint64_t word = patternWord((offset + i) / 8, generation);
        for (unsigned byte = (offset + i) % 8; byte < 8 && i < length; ++byte, ++i) {
            out[i] = static_cast<char>(word >> (8 * byte));
        }
    }
    return out;
}

// The server's copy of the image (generation 0); counts the fetches.
struct Server {
    size_t calls = 0;
    FetchFunction fetch() {
        // The lambda holds this, so the Server must outlive the ReadBuffer. The fixture declares
        // m_server before m_readBuffer, so it is destroyed later. Each call serves the whole
        // request from generation 0 and reports it as one server range.
        return [this](uint64_t offset, char *buffer, size_t length) {
            ++calls;
            const std::string bytes = patternBytes(offset, length, 0);
            std::memcpy(buffer, bytes.data(), length);
            return ReadResult{length, DataRanges{{offset, length, DATA_SRC_SERVER}}};
        };
    }
};

struct Request {
    std::string imageName;
    unsigned long long offset;
    std::string bytes;
    bool compress;
    std::string baseImageName;
};

// Stands in for the stream: records each write request as the stream would get it.
struct RecordingStream {
    std::vector<Request> requests;
    void sendWriteRequest(std::string const &imageName, unsigned long long offset, char *data,
                          unsigned long long length, bool compress,
                          std::string const &baseImageName) {
        // Copies length bytes out of data, so they can still be checked after dump returns.
        requests.push_back({imageName, offset, std::string(data, length), compress, baseImageName});
    }
};

// Returns what() of any std::exception the action throws, or a marker text when it returns
// normally.
template <typename Action> std::string thrownText(Action action) {
    try {
        action();
    } catch (const std::exception &error) {
        return error.what();
    }
    return "(nothing thrown)";
}

off_t fileSize(const std::string &path) {
    struct stat info {};
    // Gives -1 when stat fails, as it does for a removed file.
    return ::stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

class LRURangeBufferTest : public ::testing::Test {
protected:
    // m_dir is declared before m_root, so the directory exists when HALCYRA_ROOT is set to it. tmp
    // is created because spill files are made inside it.
    LRURangeBufferTest() : m_root("HALCYRA_ROOT", m_dir.path()) {
        ::mkdir(m_dir.file("tmp").c_str(), 0700);
        m_readBuffer = std::make_shared<ReadBuffer>(vanenvk::Path::createPath(m_dir.path()),
                                                    "vol/disk.img", 2, 0, m_server.fetch());
        m_holder = std::make_shared<ReadBufferPlaceHolder>(m_readBuffer);
    }
    std::unique_ptr<LRURangeBuffer> make() {
        // Each call gives a new buffer over the same read buffer holder and recording stream.
        return std::make_unique<LRURangeBuffer>(m_holder, &m_stream);
    }
    // A whole segment of generation `generation`.
    static void writeSegment(RangeBuffer &buffer, uint64_t offset, unsigned generation) {
        const std::string bytes = patternBytes(offset, SEGDATA_SIZE, generation);
        buffer.write(offset, bytes.data(), bytes.size());
    }
    static std::string readBack(RangeBuffer &buffer, uint64_t offset, size_t length,
                                DataRanges *ranges = nullptr) {
        std::string out(length, '\0');
        // Expects the whole length to be read; when ranges is given, it receives the sources the
        // read reported.
        ReadResult got = buffer.read(offset, &out[0], length);
        EXPECT_EQ(got.first, length);
        if (ranges != nullptr) {
            *ranges = got.second;
        }
        return out;
    }

    vanetest::TempDir m_dir;
    vanetest::ScopedEnv m_root;
    Server m_server;
    RecordingStream m_stream;
    std::shared_ptr<ReadBuffer> m_readBuffer;
    std::shared_ptr<ReadBufferPlaceHolder> m_holder;
};

} // namespace

TEST_F(LRURangeBufferTest, SpillFileIsPrivateUnderTheRootAndGoesWithTheBuffer) {
    std::string path;
    {
        // The buffer lives only inside this block, so its destruction is what must remove the file
        // checked after the block.
        auto buffer = make();
        path = buffer->spillPath();
        EXPECT_EQ(path.rfind(m_dir.path() + "/tmp/", 0), 0u) << path;
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
        EXPECT_TRUE(S_ISREG(info.st_mode));
        // Only the owner may read or write the file, and it is empty because nothing has been
        // spilled yet.
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(info.st_size, 0);
        // Two images never share a spill file.
        EXPECT_NE(make()->spillPath(), path);
    }
    // access failing shows the file went with the buffer; the temporary from make() above was
    // already destroyed at the end of its statement.
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << path;
}

TEST_F(LRURangeBufferTest, EvictedSegmentComesBackFromItsSpillSlot) {
    auto lru = make();
    RangeBuffer &buffer = lru->rangeBuffer();
    const uint64_t S = 0;
    const std::string a(100, 'a');
    const std::string b(100, 'b');
    // Segment 0 gets only bytes 100 to 199. The loop then writes SEGMENTS more whole segments, one
    // past the bound, so segment 0, the least recently used, is evicted.
    buffer.write(S + 100, a.data(), a.size());
    for (uint64_t i = 1; i <= SEGMENTS; ++i) {
        writeSegment(buffer, i * SEGDATA_SIZE, 1);
    }
    // S was the least recently used: completed from the image and spilled.
    EXPECT_EQ(buffer.segmentCount(), SEGMENTS);
    EXPECT_EQ(fileSize(lru->spillPath()), static_cast<off_t>(SEGDATA_SIZE));
    // Eviction completed segment 0 from the image: 100 server bytes, the 100 written, then 3896
    // more, 4096 bytes in all, filling slot 0.
    const std::string firstS = patternBytes(0, 100, 0) + a + patternBytes(200, 3896, 0);
    EXPECT_EQ(vanetest::readFile(lru->spillPath()), firstS);

    // Reads of the spilled segment come from the spill file alone: with the
    // read cache gone, a read through the read buffer would fetch again.
    m_readBuffer->drop();
    // drop empties the read buffer's cache; an unchanged fetch count then proves the reads were
    // answered from the spill slot.
    const size_t fetches = m_server.calls;
    DataRanges ranges;
    EXPECT_EQ(readBack(buffer, S, SEGDATA_SIZE, &ranges), firstS);
    EXPECT_EQ(ranges, (DataRanges{{S, SEGDATA_SIZE, DATA_SRC_RANDOM_WRITE_BUFFER}}));
    EXPECT_EQ(readBack(buffer, S + 150, 100, &ranges), firstS.substr(150, 100));
    EXPECT_EQ(ranges, (DataRanges{{S + 150, 100, DATA_SRC_RANDOM_WRITE_BUFFER}}));
    EXPECT_EQ(m_server.calls, fetches);

    // Written again: reloaded first, so the earlier write survives.
    buffer.write(S + 300, b.data(), b.size());
    // Writing segment 0 brings it back into memory. The segment evicted to make room takes a
    // second slot, while slot 0 stays with segment 0.
    EXPECT_EQ(fileSize(lru->spillPath()), static_cast<off_t>(2 * SEGDATA_SIZE));
    const std::string secondS = firstS.substr(0, 300) + b + firstS.substr(400);
    EXPECT_EQ(readBack(buffer, S, SEGDATA_SIZE, &ranges), secondS);
    EXPECT_EQ(ranges, (DataRanges{{S, SEGDATA_SIZE, DATA_SRC_RANDOM_WRITE_BUFFER}}));
    EXPECT_EQ(m_server.calls, fetches);

    // Evicted once more, S goes back to its own slot; the file does not grow.
    for (uint64_t i = 2; i <= SEGMENTS; ++i) {
        // One-byte writes make segments 2 to SEGMENTS more recent than segment 0, so the new
        // segment SEGMENTS+1 evicts segment 0 again, back into slot 0.
        buffer.write(i * SEGDATA_SIZE, b.data(), 1);
    }
    writeSegment(buffer, (SEGMENTS + 1) * SEGDATA_SIZE, 1);
    EXPECT_EQ(fileSize(lru->spillPath()), static_cast<off_t>(2 * SEGDATA_SIZE));
    const std::string spill = vanetest::readFile(lru->spillPath());
    EXPECT_EQ(spill.substr(0, SEGDATA_SIZE), secondS);
    // Slot 1 holds segment 1 as the first loop wrote it; that is the segment evicted when segment
    // 0 was reloaded.
    EXPECT_EQ(spill.substr(SEGDATA_SIZE), patternBytes(SEGDATA_SIZE, SEGDATA_SIZE, 1));
    EXPECT_EQ(readBack(buffer, S, SEGDATA_SIZE), secondS);
    EXPECT_EQ(m_server.calls, fetches);
}

namespace {

struct DumpCase {
    const char *name;
    std::vector<uint64_t> segments;                      // written whole, in this order
    std::vector<std::pair<uint64_t, uint64_t>> requests; // offset, length
};

} // namespace

TEST_F(LRURangeBufferTest, DumpSendsContiguousRunsOfAtMost512Segments) {
    const uint64_t MiB = 1024 * 1024;
    std::vector<uint64_t> long_(1030);
    std::iota(long_.begin(), long_.end(), 0);
    for (uint64_t &segment : long_) {
        segment *= SEGDATA_SIZE;
    }
    // Runs form over sorted offsets whatever the write order. In gap, 0 and 4096 join and 16384
    // stands alone. In unordered, 0 to 12288 joins. long has 1030 segments from 0, sent as 512,
    // 512 and 6 segments, since 2 MiB is 512 segments of 4096 bytes. empty sends nothing.
    const std::vector<DumpCase> cases = {
        {"gap", {0, 4096, 16384}, {{0, 8192}, {16384, 4096}}},
        {"unordered", {8192, 0, 4096, 40960}, {{0, 12288}, {40960, 4096}}},
        {"long", long_, {{0, 2 * MiB}, {2 * MiB, 2 * MiB}, {4 * MiB, 6 * SEGDATA_SIZE}}},
        {"empty", {}, {}},
    };
    for (const DumpCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Requests from the previous case are cleared, so each case counts only its own.
        m_stream.requests.clear();
        auto lru = make();
        for (uint64_t segment : c.segments) {
            writeSegment(lru->rangeBuffer(), segment, 1);
        }
        // compress and both image names must reach every request unchanged.
        lru->dump(true, "disk.img", "disk_3.img", m_readBuffer.get());
        ASSERT_EQ(m_stream.requests.size(), c.requests.size());
        for (size_t i = 0; i < c.requests.size(); ++i) {
            const Request &sent = m_stream.requests[i];
            EXPECT_EQ(sent.offset, c.requests[i].first) << i;
            EXPECT_EQ(sent.bytes.size(), c.requests[i].second) << i;
            EXPECT_TRUE(sent.bytes == patternBytes(sent.offset, sent.bytes.size(), 1)) << i;
            EXPECT_EQ(sent.imageName, "disk.img");
            EXPECT_EQ(sent.baseImageName, "disk_3.img");
            EXPECT_TRUE(sent.compress);
        }
    }
}

TEST_F(LRURangeBufferTest, DumpCompletesSegmentsAndUpdatesReadBuffer) {
    // The read buffer holds the first block of the image, as after a read.
    std::string cached(SEGDATA_SIZE, '\0');
    // Reading at 16384 makes the read buffer fetch and cache generation 0 there. fetches is taken
    // after that read, so the dump must complete the partial segment from the cache.
    m_readBuffer->read(16384, &cached[0], cached.size());
    ASSERT_EQ(cached, patternBytes(16384, SEGDATA_SIZE, 0));
    const size_t fetches = m_server.calls;

    auto lru = make();
    const std::string w(100, 'w');
    writeSegment(lru->rangeBuffer(), 0, 1);
    writeSegment(lru->rangeBuffer(), 4096, 1);
    // Segment 16384 is written only at bytes 100 to 199. Offsets 8192 to 16383 stay unwritten, so
    // the dump sends two runs.
    lru->rangeBuffer().write(16384 + 100, w.data(), w.size());
    {
        // Captures the log under the given settings, so the dump's INFO line from
        // lru_range_buffer.cpp can be checked.
        vanetest::LogCapture log("ra_dedup_file=6\n");
        lru->dump(false, "disk.img", "", m_readBuffer.get());
        EXPECT_NE(log.text().find("[INFO] lru_range_buffer.cpp ("), std::string::npos)
            << log.text();
        EXPECT_NE(log.text().find("): [RADedup] start to dump lru buffer!!!\n"), std::string::npos)
            << log.text();
    }

    // The second request is the partial segment, completed from the cached generation 0 bytes
    // around the write.
    const std::string third = patternBytes(16384, 100, 0) + w + patternBytes(16584, 3896, 0);
    ASSERT_EQ(m_stream.requests.size(), 2u);
    EXPECT_EQ(m_stream.requests[0].offset, 0u);
    EXPECT_TRUE(m_stream.requests[0].bytes == patternBytes(0, 2 * SEGDATA_SIZE, 1));
    EXPECT_EQ(m_stream.requests[1].offset, 16384u);
    EXPECT_TRUE(m_stream.requests[1].bytes == third);
    EXPECT_FALSE(m_stream.requests[1].compress);
    EXPECT_EQ(m_stream.requests[1].baseImageName, "");
    // Later reads find the sent bytes locally.
    const std::vector<std::pair<uint64_t, std::string>> expected = {
        {0, patternBytes(0, SEGDATA_SIZE, 1)},
        {4096, patternBytes(4096, SEGDATA_SIZE, 1)},
        {16384, third},
    };
    // After the dump, every sent segment reads back as a read-cache hit, with no new fetch.
    for (const auto &e : expected) {
        std::string out(SEGDATA_SIZE, '\0');
        ReadResult got = m_readBuffer->read(e.first, &out[0], out.size());
        EXPECT_TRUE(out == e.second) << e.first;
        EXPECT_EQ(got.second, (DataRanges{{e.first, SEGDATA_SIZE, DATA_SRC_READ_CACHE}}));
    }
    EXPECT_EQ(m_server.calls, fetches);
}

TEST_F(LRURangeBufferTest, DumpNeedsReadBufferAndStream) {
    auto lru = make();
    writeSegment(lru->rangeBuffer(), 0, 1);
    // With a null read buffer, the dump throws before sending anything.
    const std::string text = thrownText([&] { lru->dump(false, "a.img", "", nullptr); });
    EXPECT_NE(text.find("read buffer can not be null"), std::string::npos) << text;
    EXPECT_THROW(lru->dump(false, "a.img", "", nullptr), ex::InvalidArgument);
    EXPECT_TRUE(m_stream.requests.empty());

    // nullptr is cast to RecordingStream* so the constructor gets a null pointer of the stream
    // type.
    LRURangeBuffer streamless(m_holder, static_cast<RecordingStream *>(nullptr));
    writeSegment(streamless.rangeBuffer(), 0, 1);
    EXPECT_THROW(streamless.dump(false, "a.img", "", m_readBuffer.get()), ex::InvalidArgument);
    std::vector<ReqData> none;
    // With no requests to merge, a missing stream is not an error.
    EXPECT_NO_THROW(streamless.sendMergedWriteRequest(false, "a.img", "", none));
}

namespace {

// Checks each request against the expected image as it arrives, keeping
// nothing, so that a dump of 256 MiB needs no copy of it.
struct CheckingStream {
    // Must be set before the dump; gives the expected bytes of the segment at an offset.
    std::function<std::string(uint64_t)> expectedSegment;
    // Where the next request must start for the runs to be contiguous; the first must start at 0.
    uint64_t next = 0;
    size_t requests = 0;
    size_t longest = 0;
    size_t mismatches = 0;
    void sendWriteRequest(std::string const &, unsigned long long offset, char *data,
                          unsigned long long length, bool, std::string const &) {
        ++requests;
        longest = std::max<size_t>(longest, length);
        // A gap, an overlap or a length that is not whole segments counts as a mismatch.
        if (offset != next || length % SEGDATA_SIZE != 0) {
            ++mismatches;
        }
        for (uint64_t done = 0; done < length; done += SEGDATA_SIZE) {
            const std::string expected = expectedSegment(offset + done);
            mismatches += std::memcmp(data + done, expected.data(), SEGDATA_SIZE) != 0;
        }
        next = offset + length;
    }
};

} // namespace

// 256 MiB of 4 KiB writes in random order, twice what the buffer keeps in
// memory, then partial rewrites of some segments: everything reads back as
// written and the final dump sends exactly that.
TEST_F(LRURangeBufferTest, RandomWritesOfTwiceTheMemoryBoundReadBackIntact) {
    // count is twice the memory bound, so half of the segments end up spilled.
    const size_t count = 2 * SEGMENTS;
    const size_t part = 512;
    std::vector<uint32_t> order(count);
    std::iota(order.begin(), order.end(), 0u);
    // The fixed seed gives the same order and the same rewrite places on every run.
    std::mt19937 random(40);
    std::shuffle(order.begin(), order.end(), random);

    CheckingStream stream;
    auto lru = std::make_unique<LRURangeBuffer>(m_holder, &stream);
    RangeBuffer &buffer = lru->rangeBuffer();
    // Whole segments need no completion, so the server is never asked; this is checked after the
    // reads.
    for (uint32_t index : order) {
        writeSegment(buffer, uint64_t(index) * SEGDATA_SIZE, 0);
    }
    EXPECT_EQ(buffer.segmentCount(), SEGMENTS);
    // Exactly the SEGMENTS segments that overflowed have been spilled, one slot each.
    EXPECT_EQ(fileSize(lru->spillPath()), static_cast<off_t>(SEGMENTS * SEGDATA_SIZE));

    // A sixteenth of the segments, in memory or spilled, get a partial rewrite.
    std::shuffle(order.begin(), order.end(), random);
    // Holds each rewrite's place inside its segment, or -1 for a segment left alone. Places run
    // from 0 to SEGDATA_SIZE - part, so each piece fits inside its segment.
    std::vector<int> rewritten(count, -1);
    std::uniform_int_distribution<int> anyPlace(0, SEGDATA_SIZE - part);
    for (size_t n = 0; n < count / 16; ++n) {
        const uint32_t index = order[n];
        rewritten[index] = anyPlace(random);
        const uint64_t offset = uint64_t(index) * SEGDATA_SIZE + rewritten[index];
        const std::string piece = patternBytes(offset, part, 2);
        buffer.write(offset, piece.data(), piece.size());
    }
    EXPECT_EQ(buffer.segmentCount(), SEGMENTS);
    // Expected content of a segment: generation 0, with the generation 2 piece spliced in at its
    // place.
    stream.expectedSegment = [&](uint64_t offset) {
        std::string expected = patternBytes(offset, SEGDATA_SIZE, 0);
        const int place = rewritten[offset / SEGDATA_SIZE];
        if (place >= 0) {
            expected.replace(place, part, patternBytes(offset + place, part, 2));
        }
        return expected;
    };

    const size_t chunk = 1024 * 1024;
    std::string out(chunk, '\0');
    size_t mismatches = 0;
    // Reads back the whole image in 1 MiB chunks, spanning both memory and spill slots.
    for (uint64_t offset = 0; offset < count * SEGDATA_SIZE; offset += chunk) {
        ReadResult got = buffer.read(offset, &out[0], chunk);
        ASSERT_EQ(got.first, chunk);
        for (uint64_t done = 0; done < chunk; done += SEGDATA_SIZE) {
            const std::string expected = stream.expectedSegment(offset + done);
            mismatches += std::memcmp(&out[done], expected.data(), SEGDATA_SIZE) != 0;
        }
    }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(m_server.calls, 0u);

    // The dump must cover the image from 0 to its end in contiguous runs of at most 512 segments,
    // count / 512 of them. Afterwards every segment has a slot of its own in the spill file.
    lru->dump(false, "disk.img", "", m_readBuffer.get());
    EXPECT_EQ(stream.mismatches, 0u);
    EXPECT_EQ(stream.next, count * SEGDATA_SIZE);
    EXPECT_EQ(stream.longest, 512 * SEGDATA_SIZE);
    EXPECT_EQ(stream.requests, count / 512);
    EXPECT_EQ(fileSize(lru->spillPath()), static_cast<off_t>(count * SEGDATA_SIZE));
    EXPECT_EQ(m_server.calls, 0u);
}
