#pragma once

#include <libkern/OSTypes.h>

class IOMemoryDescriptor;
class com_norvane_halcyra_main_v2;
struct IOLock;

// A disk's small cache of byte ranges, and the meeting point of a read that
// waits for the daemon with the daemon's answer: a miss leaves a pending node,
// the answer fills it, the waiting read then finds its data. Writes seen while
// a node is pending are kept and applied to its answer.
//
// Nodes form one list, oldest first; beyond the node limit the oldest go first,
// except a filled node that readers are still waiting to see (for at most a
// second after its answer came).
//
// Answers carry no request id, so an answer may belong to a request whose node
// has already left the list. Such requests are remembered per offset as retired
// ranges that go on keeping writes; an answer that may be theirs is patched with
// every write since the oldest request it may answer.
class com_norvane_halcyra_readcache_v2 {
public:
    // Results of read().
    static constexpr int kReadHit = 0;
    static constexpr int kReadPending = 1;
    static constexpr int kReadMiss = 2;

    static constexpr SInt32 kDefaultMaxNode = 50;
    // Offsets with requests outstanding after their node left the list. When
    // all are taken, a pending node stays in the list rather than lose the
    // writes its answer needs.
    static constexpr SInt32 kMaxRetired = 64;

    com_norvane_halcyra_readcache_v2();
    ~com_norvane_halcyra_readcache_v2();
    com_norvane_halcyra_readcache_v2(const com_norvane_halcyra_readcache_v2 &) = delete;
    com_norvane_halcyra_readcache_v2 &operator=(const com_norvane_halcyra_readcache_v2 &) = delete;

    void attach(com_norvane_halcyra_main_v2 *provider);

    // kReadHit: the bytes are written to the descriptor at offset 0.
    // kReadPending: a range holding this one awaits its answer (retry later).
    // kReadMiss: a pending node for exactly this range was added; ask the daemon.
    // `waiting` tells that this reader was already told to wait (an earlier
    // pending or miss), so that it is counted once among the node's readers.
    int read(UInt64 offset, UInt64 length, IOMemoryDescriptor *descriptor, bool waiting = false);

    // The caller keeps `data`.
    int write(UInt64 offset, UInt64 length, const void *data);
    // The daemon's answer; takes `data` (IOMalloc'd, `length` bytes).
    int update(UInt64 offset, UInt64 length, void *data);
    // A known range (zeroes of unused blocks); takes `data` (IOMalloc'd, `length` bytes).
    void append(UInt64 offset, UInt64 length, void *data);

    // How many answers update() has taken; a reader notes it before read()
    // and hands it to waitForAnswer.
    UInt32 answerCount() const;
    // Sleeps until an answer arrives after `seen` was noted, or for
    // `milliseconds` at the latest; returns at once if one already has.
    void waitForAnswer(UInt32 seen, unsigned milliseconds);

    // Limits below 1 are raised to 1: a cache of none would drop every answer.
    void setMaxNode(SInt32 maxNode);
    void recycle();

    SInt32 getCount() const;
    SInt32 getMaxNode() const;
    SInt32 getRetiredCount() const;

    struct SharedWrite;
    struct PendingWrite;
    struct Node;

private:
    IOLock *m_lock;
    SInt32 m_count = 0;
    SInt32 m_maxNode = kDefaultMaxNode;
    Node *m_head = nullptr;
    Node *m_tail = nullptr;
    // Retired ranges, oldest first; at most one per offset.
    Node *m_retired = nullptr;
    SInt32 m_retiredCount = 0;
    UInt32 m_answers = 0;
    com_norvane_halcyra_main_v2 *m_provider = nullptr;
};
