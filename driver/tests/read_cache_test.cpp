/*
 * Drives the read cache through scripted cases. Each Case is a named list of Op steps, built with
 * small factory helpers, that run() replays against a fresh cache under a fake clock. Reads check
 * the returned result and, on a hit, every byte copied out. Other steps feed data in, change the
 * node limit, move the uptime or make kernel allocations fail, and checks compare node,
 * retired-range and heap-block counts. run() notes the heap blocks in use before the cache exists
 * and demands the same number once it is destroyed, so every case is also a leak check.
 */
#include "driver/com_norvane_halcyra_readcache_v2.h"
#include "driver/tests/kernel_buffer.h"
#include "macsim/clock.h"
#include "macsim/kernel/kernel_hooks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Cache = com_norvane_halcyra_readcache_v2;
using drivertest::kernelBlock;
using drivertest::KernelBuffer;

constexpr UInt64 KiB = 1024;
constexpr UInt64 MiB = 1024 * KiB;

// One step against a cache. Reads check the result and, on a hit, that every
// byte read is `fill`.
struct Op {
    // Selects the cache call or check run() performs; what offset, length, value and fill mean
    // depends on it, as the factory functions below show.
    enum Kind {
        Read,
        ReadWaiting,
        Write,
        Update,
        Append,
        SetMax,
        Count,
        Retired,
        Heap,
        Advance,
        FailAllocations
    } kind;
    // Used only by data and read steps; every other kind leaves them at zero.
    UInt64 offset = 0;
    UInt64 length = 0;
    int value = 0; // fill byte for data, expected result of a read, limit, count or heap blocks
    int fill = -1; // expected bytes of a hit
};

// The default fill of -1 turns the byte check off, since run() checks bytes only for a fill of
// zero or more.
Op read(UInt64 offset, UInt64 length, int result, int fill = -1) {
    return {Op::Read, offset, length, result, fill};
}
// Same as read but passes true as the last argument of Cache::read; the eviction cases use it when
// a reader that was answered pending or missed comes back.
Op readWaiting(UInt64 offset, UInt64 length, int result, int fill = -1) {
    return {Op::ReadWaiting, offset, length, result, fill};
}
// Write hands the cache a plain byte pointer, while update and append below hand over a kernel
// block of `length` bytes of `fill`.
Op write(UInt64 offset, UInt64 length, int fill) {
    return {Op::Write, offset, length, fill};
}
Op update(UInt64 offset, UInt64 length, int fill) {
    return {Op::Update, offset, length, fill};
}
Op append(UInt64 offset, UInt64 length, int fill) {
    return {Op::Append, offset, length, fill};
}
// Passed to setMaxNode unchanged; one case shows that 0 and -5 both act as a limit of 1.
Op setMax(int limit) {
    return {Op::SetMax, 0, 0, limit};
}
Op count(int nodes) {
    return {Op::Count, 0, 0, nodes};
}
// Offsets with requests still outstanding after their node left the list.
Op retired(int ranges) {
    return {Op::Retired, 0, 0, ranges};
}
// Kernel heap blocks held by the cache (nodes, data, kept writes and their entries).
Op heap(int blocks) {
    return {Op::Heap, 0, 0, blocks};
}

// Moves the uptime on by `ms` milliseconds.
Op advance(int ms) {
    return {Op::Advance, 0, 0, ms};
}

// The next `count` kernel allocations fail.
Op failAllocations(int count) {
    return {Op::FailAllocations, 0, 0, count};
}

// The name is the trace prefix of every failure inside the case.
struct Case {
    std::string name;
    std::vector<Op> ops;
};

// n filled 4 KiB nodes from offset `base`, node i holding bytes i + 1.
std::vector<Op> filledNodes(int n, UInt64 base = 0) {
    std::vector<Op> ops;
    for (int i = 0; i < n; ++i) {
        ops.push_back(append(base + i * 4 * KiB, 4 * KiB, i + 1));
    }
    return ops;
}

// Takes the first list by value so it can be extended and returned without touching the caller's
// vector.
std::vector<Op> join(std::vector<Op> first, const std::vector<Op> &second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

void run(const Case &c) {
    SCOPED_TRACE(c.name);
    // Read before the cache is built, so the Heap step and the final leak check count only blocks
    // the cache comes to hold.
    const size_t baseBlocks = macsim::kernel::heapBlocksInUse();
    // Installed before the cache is constructed and kept until after it is destroyed, so Advance
    // steps move the uptime the cache sees over its whole life.
    macsim::ScopedFakeClock fake;
    {
        // The inner scope destroys the cache before the final heap check, so anything it still
        // holds shows as a leak.
        Cache cache;
        for (size_t i = 0; i < c.ops.size(); ++i) {
            const Op &op = c.ops[i];
            SCOPED_TRACE("step " + std::to_string(i));
            switch (op.kind) {
            case Op::Read:
            case Op::ReadWaiting: {
                // A fresh buffer per read, prefilled with 0xCC, so any byte the cache did not copy
                // fails the fill check.
                KernelBuffer buffer(op.length, 0xCC);
                const int result = cache.read(op.offset, op.length, buffer.descriptor(),
                                              op.kind == Op::ReadWaiting);
                // On a wrong result ASSERT_EQ returns from run, skipping the remaining steps and
                // the final leak check, since later steps rely on the state this result implies.
                ASSERT_EQ(result, op.value);
                // Misses, pending results and reads without a fill leave the buffer unchecked.
                if (result == Cache::kReadHit && op.fill >= 0) {
                    const auto &bytes = buffer.bytes();
                    const auto wrong = std::find_if(bytes.begin(), bytes.end(),
                                                    [&](UInt8 b) { return b != UInt8(op.fill); });
                    // `wrong` is dereferenced only in the streamed message, which gtest evaluates
                    // only when the check fails, that is when `wrong` is not end.
                    EXPECT_EQ(wrong, bytes.end()) << "byte " << (wrong - bytes.begin()) << " is "
                                                  << int(*wrong) << ", expected " << op.fill;
                }
                break;
            }
            case Op::Write: {
                // The vector is freed when this step ends, so later hits on these bytes show the
                // cache kept its own copy.
                const std::vector<UInt8> data(op.length, UInt8(op.value));
                EXPECT_EQ(cache.write(op.offset, op.length, data.data()), 0);
                break;
            }
            case Op::Update:
                // The heap counts in the cases show the cache takes over these blocks: an answer
                // matching no pending node leaves the count as it was.
                EXPECT_EQ(cache.update(op.offset, op.length, kernelBlock(op.length, op.value)), 0);
                break;
            case Op::Append:
                cache.append(op.offset, op.length, kernelBlock(op.length, op.value));
                break;
            case Op::SetMax:
                cache.setMaxNode(op.value);
                break;
            case Op::Count:
                EXPECT_EQ(cache.getCount(), op.value);
                break;
            case Op::Retired:
                EXPECT_EQ(cache.getRetiredCount(), op.value);
                break;
            case Op::Heap:
                // Measured from the baseline taken at the start of run.
                EXPECT_EQ(macsim::kernel::heapBlocksInUse() - baseBlocks, size_t(op.value));
                break;
            case Op::Advance:
                fake->advance(std::chrono::milliseconds(op.value));
                break;
            case Op::FailAllocations:
                // Counts from the next kernel allocation on, so it must come directly before the
                // step whose allocation should fail.
                macsim::kernel::failNextAllocations(op.value);
                break;
            }
        }
    }
    // Reached only when no ASSERT ended the case early.
    EXPECT_EQ(macsim::kernel::heapBlocksInUse(), baseBlocks) << "the cache leaked";
}

TEST(ReadCache, LooksUpAnswersAndEvicts) {
    // Traces worth knowing: a read straddling two filled nodes adds its own 4 KiB pending node,
    // making three, and its repeat is pending because it now matches that node. A 64 KiB pending
    // node answered with 1 MiB takes the answer's length, so a read ending at MiB hits while MiB -
    // 512 plus 1024 runs past it and misses. With 50 filled nodes the pending miss makes 51, and
    // the update drops the count back to 50 by evicting the node at 0.
    const Case cases[] = {
        {"a read equal to a filled range hits, so does one inside it",
         {append(0, 4 * KiB, 0xA1), read(0, 4 * KiB, Cache::kReadHit, 0xA1),
          read(KiB, 512, Cache::kReadHit, 0xA1), count(1)}},
        {"a read straddling two filled nodes misses and leaves its own pending node",
         {append(0, 4 * KiB, 1), append(4 * KiB, 4 * KiB, 2),
          read(2 * KiB, 4 * KiB, Cache::kReadMiss), count(3),
          read(2 * KiB, 4 * KiB, Cache::kReadPending)}},
        {"two reads of one range: miss, then pending",
         {read(8 * KiB, 4 * KiB, Cache::kReadMiss), read(8 * KiB, 4 * KiB, Cache::kReadPending),
          read(9 * KiB, KiB, Cache::kReadPending), count(1)}},
        {"a 1 MiB answer to a 64 KiB pending node fills it at 1 MiB",
         {read(0, 64 * KiB, Cache::kReadMiss), update(0, MiB, 0x5A), count(1),
          read(0, 64 * KiB, Cache::kReadHit, 0x5A),
          read(512 * KiB, 64 * KiB, Cache::kReadHit, 0x5A),
          read(MiB - 512, 512, Cache::kReadHit, 0x5A), read(MiB - 512, 1024, Cache::kReadMiss)}},
        {"an answer matching no pending node is freed and changes nothing",
         {read(0, 64 * KiB, Cache::kReadMiss), heap(1), update(4 * KiB, 64 * KiB, 0x11), heap(1),
          update(0, 32 * KiB, 0x11), heap(1), count(1), read(0, 64 * KiB, Cache::kReadPending)}},
        {"duplicate pending nodes go when the first match takes the answer",
         {read(0, 4 * KiB, Cache::kReadMiss), read(0, 8 * KiB, Cache::kReadMiss), count(2),
          update(0, 8 * KiB, 0x33), count(1), retired(1), heap(3),
          read(0, 8 * KiB, Cache::kReadHit, 0x33),
          // The other request's answer ends the record of it.
          update(0, 8 * KiB, 0x44), retired(0), heap(2), read(0, 8 * KiB, Cache::kReadHit, 0x33)}},
        {"the 51st node evicts the oldest at the next update",
         join(filledNodes(50),
              {count(50), read(MiB, 4 * KiB, Cache::kReadMiss), count(51),
               read(0, 4 * KiB, Cache::kReadHit, 1), update(MiB, 4 * KiB, 0x77), count(50),
               read(4 * KiB, 4 * KiB, Cache::kReadHit, 2),
               read(MiB, 4 * KiB, Cache::kReadHit, 0x77), read(0, 4 * KiB, Cache::kReadMiss)})},
        {"the 51st node evicts the oldest at the next append, pending or not",
         join({read(MiB, 4 * KiB, Cache::kReadMiss)},
              join(filledNodes(49),
                   {count(50), append(2 * MiB, 4 * KiB, 0x78), count(50),
                    read(MiB, 4 * KiB, Cache::kReadMiss), read(0, 4 * KiB, Cache::kReadHit, 1)}))},
        {"a lowered limit takes effect at the next append",
         {append(0, 512, 1), append(512, 512, 2), append(1024, 512, 3), setMax(2), count(3),
          append(1536, 512, 4), count(2), read(0, 512, Cache::kReadMiss),
          read(1024, 512, Cache::kReadHit, 3)}},
        {"a limit below 1 is raised to 1",
         {setMax(0), append(0, 512, 1), append(512, 512, 2), count(1),
          read(512, 512, Cache::kReadHit, 2), setMax(-5), append(1024, 512, 3), count(1),
          read(1024, 512, Cache::kReadHit, 3)}},
        {"a filled node its readers wait for outlives the limit until both have read it",
         {setMax(1), read(0, 4 * KiB, Cache::kReadMiss), read(0, 4 * KiB, Cache::kReadPending),
          update(0, 4 * KiB, 0x42), append(8 * KiB, 512, 1), count(1), append(16 * KiB, 512, 2),
          count(1), readWaiting(0, 4 * KiB, Cache::kReadHit, 0x42), append(24 * KiB, 512, 3),
          readWaiting(0, 4 * KiB, Cache::kReadHit, 0x42), append(32 * KiB, 512, 4), count(1),
          read(0, 4 * KiB, Cache::kReadMiss)}},
        {"a waiting count nobody takes back protects the node for one second only",
         {setMax(1), read(0, 4 * KiB, Cache::kReadMiss), update(0, 4 * KiB, 0x42),
          append(8 * KiB, 512, 1), read(0, 4 * KiB, Cache::kReadHit, 0x42), advance(999),
          append(16 * KiB, 512, 2), read(0, 4 * KiB, Cache::kReadHit, 0x42), advance(1),
          append(24 * KiB, 512, 3), count(1), read(0, 4 * KiB, Cache::kReadMiss)}},
        {"a miss without memory for its node asks the reader to come back",
         {failAllocations(1), read(0, 4 * KiB, Cache::kReadPending), count(0), heap(0),
          read(0, 4 * KiB, Cache::kReadMiss), count(1)}},
        {"a pending node is evicted like any other, its reader then misses again",
         {setMax(1), read(0, 4 * KiB, Cache::kReadMiss), append(8 * KiB, 512, 1), count(1),
          readWaiting(0, 4 * KiB, Cache::kReadMiss), update(0, 4 * KiB, 0x42),
          readWaiting(0, 4 * KiB, Cache::kReadHit, 0x42)}},
    };
    // Each run builds and destroys its own cache, so no cache state passes from one case to the
    // next.
    for (const Case &c : cases) {
        run(c);
    }
}

// A write that reaches a pending node is kept and patched into the answer when it comes. In the
// evicted-node case the heap goes 3 (node, kept write, its entry), then 5 after the append adds a
// node and its data, then 2 once the answer frees the kept write and the retired record. When a
// write cannot be kept, the answer it would have patched is dropped, so the next read misses
// rather than seeing stale bytes.
TEST(ReadCache, WritesReachFilledNodesAndPendingAnswers) {
    const Case cases[] = {
        {"a write into a filled node changes the cached bytes",
         {append(0, 4 * KiB, 0x11), write(KiB, 512, 0xEE), read(KiB, 512, Cache::kReadHit, 0xEE),
          read(0, KiB, Cache::kReadHit, 0x11), read(KiB + 512, 512, Cache::kReadHit, 0x11)}},
        {"a write inside the pending node is patched into the answer",
         {read(0, 64 * KiB, Cache::kReadMiss), write(4 * KiB, 512, 0xEE), update(0, 64 * KiB, 0x11),
          read(4 * KiB, 512, Cache::kReadHit, 0xEE), read(0, 4 * KiB, Cache::kReadHit, 0x11),
          read(4 * KiB + 512, 512, Cache::kReadHit, 0x11), heap(2)}},
        {"a write starting before the pending node is patched where it overlaps",
         {read(8 * KiB, 4 * KiB, Cache::kReadMiss), write(4 * KiB, 6 * KiB, 0xEE),
          update(8 * KiB, 4 * KiB, 0x11), read(8 * KiB, 2 * KiB, Cache::kReadHit, 0xEE),
          read(10 * KiB, 2 * KiB, Cache::kReadHit, 0x11)}},
        {"of two writes to one byte the later wins",
         {read(0, 64 * KiB, Cache::kReadMiss), write(0, KiB, 0xA1), write(512, KiB, 0xB2),
          update(0, 64 * KiB, 0x11), read(0, 512, Cache::kReadHit, 0xA1),
          read(512, KiB, Cache::kReadHit, 0xB2), read(1536, 512, Cache::kReadHit, 0x11)}},
        {"pending read at 0, write at 1 MiB, 2 MiB answer: a re-read at 1 MiB sees the write",
         {read(0, 64 * KiB, Cache::kReadMiss), write(MiB, 4 * KiB, 0xEE), update(0, 2 * MiB, 0x11),
          read(MiB, 4 * KiB, Cache::kReadHit, 0xEE),
          read(MiB + 4 * KiB, 4 * KiB, Cache::kReadHit, 0x11),
          read(MiB - 4 * KiB, 4 * KiB, Cache::kReadHit, 0x11)}},
        {"a write ending where the pending node starts is not kept",
         {read(8 * KiB, 4 * KiB, Cache::kReadMiss), write(4 * KiB, 4 * KiB, 0xEE), heap(1),
          update(8 * KiB, 4 * KiB, 0x11), read(8 * KiB, 4 * KiB, Cache::kReadHit, 0x11)}},
        {"one copy of a write serves every pending node it reaches",
         {read(0, 4 * KiB, Cache::kReadMiss), read(64 * KiB, 4 * KiB, Cache::kReadMiss), heap(2),
          write(MiB, 512, 0xEE), heap(5), update(0, 4 * KiB, 0x11), heap(5),
          update(64 * KiB, 2 * MiB, 0x22), heap(4), read(MiB, 512, Cache::kReadHit, 0xEE)}},
        {"a write that cannot be kept for want of memory makes the answer go, not stale data",
         {read(0, 64 * KiB, Cache::kReadMiss), failAllocations(1), write(4 * KiB, 512, 0xEE),
          heap(1), update(0, 64 * KiB, 0x11), count(0), heap(0),
          read(4 * KiB, 512, Cache::kReadMiss)}},
        {"every pending node a lost write reaches drops its answer",
         {read(0, 4 * KiB, Cache::kReadMiss), read(8 * KiB, 4 * KiB, Cache::kReadMiss),
          failAllocations(1), write(8 * KiB, 512, 0xEE), update(8 * KiB, 4 * KiB, 0x11),
          update(0, 4 * KiB, 0x11), count(0), heap(0), read(0, 4 * KiB, Cache::kReadMiss),
          read(8 * KiB, 4 * KiB, Cache::kReadMiss)}},
        {"writes kept for an evicted pending node stay until its answer, then go",
         {setMax(1), read(0, 4 * KiB, Cache::kReadMiss), write(0, 512, 0xEE), heap(3),
          append(8 * KiB, 512, 1), count(1), retired(1), heap(5), update(0, 4 * KiB, 0x11),
          retired(0), heap(2), count(1)}},
    };
    // As in the first test, every case starts from an empty cache and a fresh fake clock.
    for (const Case &c : cases) {
        run(c);
    }
}

} // namespace

// Answers carry no request id: an answer made before a write may arrive after
// the node it was asked for has left the list, and fit a newer node.
std::vector<Op> retiredRangeLimit() {
    // With a limit of 1, the kMaxRetired + 1 reads leave that many pending nodes; once every
    // retired slot is taken, the last one at kMaxRetired * 8 KiB still gets its answer with the
    // later write patched into its first 512 bytes. The answer for range 0 then frees one retired
    // slot and, finding no node at 0, leaves reads there missing.
    std::vector<Op> ops{setMax(1)};
    // Inclusive bound: one more read than there are retired slots, 8 KiB apart so no two 4 KiB
    // ranges overlap.
    for (int i = 0; i <= Cache::kMaxRetired; ++i) {
        ops.push_back(read(i * 8 * KiB, 4 * KiB, Cache::kReadMiss));
    }
    const UInt64 last = Cache::kMaxRetired * 8 * KiB;
    return join(ops, {append(10 * MiB, 512, 1), retired(Cache::kMaxRetired), count(1),
                      write(last, 512, 0xEE), update(last, 4 * KiB, 0x11),
                      read(last, 512, Cache::kReadHit, 0xEE),
                      read(last + 512, 512, Cache::kReadHit, 0x11), update(0, 4 * KiB, 0x22),
                      retired(Cache::kMaxRetired - 1), read(0, 4 * KiB, Cache::kReadMiss)});
}

// Each case has a pending node leave the list, a write to its range, and a new request for the
// same range, so two answers for it are outstanding. Whichever arrives first, reads after it see
// the write. In the duplicate case advance(1000) lets the filled node lose its one-second
// protection, so the 50 appends can evict it. In the longer-answer case the write at 1 MiB is kept
// although the retired range was only 64 KiB, because the 2 MiB answer reaches it.
TEST(ReadCache, AnswersOfRequestsWhoseNodeLeftNeverBringBackOldData) {
    const Case cases[] = {
        {"an evicted pending node's answer arriving for a newer node carries the later write",
         join(join({read(0, 4 * KiB, Cache::kReadMiss)}, filledNodes(50, MiB)),
              {count(50), retired(1), write(0, 4 * KiB, 0xEE), read(0, 4 * KiB, Cache::kReadMiss),
               update(0, 4 * KiB, 0x11), read(0, 4 * KiB, Cache::kReadHit, 0xEE), retired(1),
               update(0, 4 * KiB, 0xEE), retired(0), read(0, 4 * KiB, Cache::kReadHit, 0xEE)})},
        {"the newer answer first, then the older one, which is freed",
         join(join({read(0, 4 * KiB, Cache::kReadMiss)}, filledNodes(50, MiB)),
              {write(0, 4 * KiB, 0xEE), read(0, 4 * KiB, Cache::kReadMiss),
               update(0, 4 * KiB, 0xEE), update(0, 4 * KiB, 0x11), retired(0),
               read(0, 4 * KiB, Cache::kReadHit, 0xEE)})},
        {"a duplicate's request answered after its range was evicted carries the later write",
         join({read(0, 4 * KiB, Cache::kReadMiss), read(0, 8 * KiB, Cache::kReadMiss),
               update(0, 8 * KiB, 0x22), retired(1), advance(1000)},
              join(filledNodes(50, MiB),
                   {write(0, 4 * KiB, 0xEE), read(0, 4 * KiB, Cache::kReadMiss),
                    update(0, 4 * KiB, 0x11), read(0, 4 * KiB, Cache::kReadHit, 0xEE),
                    update(0, 4 * KiB, 0xEE), retired(0)}))},
        {"a retired range keeps writes as far as a longer answer may reach",
         {setMax(1), read(0, 64 * KiB, Cache::kReadMiss), append(8 * MiB, 512, 1), retired(1),
          write(MiB, 4 * KiB, 0xEE), read(0, 64 * KiB, Cache::kReadMiss), update(0, 2 * MiB, 0x11),
          read(MiB, 4 * KiB, Cache::kReadHit, 0xEE), read(0, 64 * KiB, Cache::kReadHit, 0x11)}},
        {"a write a retired range could not keep makes the answer go",
         {setMax(1), read(0, 4 * KiB, Cache::kReadMiss), append(8 * KiB, 512, 1),
          failAllocations(1), write(0, 512, 0xEE), read(0, 4 * KiB, Cache::kReadMiss),
          update(0, 4 * KiB, 0x11), count(1), read(0, 4 * KiB, Cache::kReadMiss)}},
        {"with every retired slot taken a pending node stays in the list with its writes",
         retiredRangeLimit()},
    };
    for (const Case &c : cases) {
        run(c);
    }
}
