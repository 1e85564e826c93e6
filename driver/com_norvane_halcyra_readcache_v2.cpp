#include "driver/com_norvane_halcyra_readcache_v2.h"

#include <IOKit/IOLib.h>
#include <IOKit/IOMemoryDescriptor.h>
#include <kern/clock.h>

#include <libkern/libkern.h>

// One copy of a write, shared by every pending node it may reach; counted under
// the cache lock and freed when the last node lets go of it.
struct com_norvane_halcyra_readcache_v2::SharedWrite {
    UInt32 refs;
    UInt64 offset;
    UInt64 length;
    SharedWrite *nextFree;

    UInt8 *bytes() { return reinterpret_cast<UInt8 *>(this + 1); }
    size_t allocation() const { return sizeof(SharedWrite) + length; }
};

struct com_norvane_halcyra_readcache_v2::PendingWrite {
    SharedWrite *write;
    PendingWrite *next;
};

struct com_norvane_halcyra_readcache_v2::Node {
    UInt64 offset;
    UInt64 length;
    UInt32 hitCount;
    // Readers told to wait for this node that have not found it filled yet.
    UInt32 waiters;
    UInt64 filledAt; // uptime in ns when the answer arrived
    UInt8 *data;     // null while pending
    PendingWrite *writes;
    PendingWrite *writesTail;
    // A write could not be kept for this pending node or retired range: an
    // answer patched from its writes would be stale.
    bool lostWrite;
    // Retired range only: requests at this offset still unanswered. Its writes
    // go back to the oldest of them, its length is the shortest.
    UInt32 outstanding;
    Node *next;
};

namespace {

using Cache = com_norvane_halcyra_readcache_v2;

UInt64 rangeEnd(UInt64 offset, UInt64 length) {
    return length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
}

// Copies the part of [srcOffset, srcOffset + srcLength) that falls inside
// [dstOffset, dstOffset + dstLength), at the same disk positions.
void copyOverlap(const UInt8 *src, UInt64 srcOffset, UInt64 srcLength, UInt8 *dst, UInt64 dstOffset,
                 UInt64 dstLength) {
    const UInt64 begin = srcOffset > dstOffset ? srcOffset : dstOffset;
    const UInt64 srcEnd = rangeEnd(srcOffset, srcLength);
    const UInt64 dstEnd = rangeEnd(dstOffset, dstLength);
    const UInt64 end = srcEnd < dstEnd ? srcEnd : dstEnd;
    if (begin < end) {
        memcpy(dst + (begin - dstOffset), src + (begin - srcOffset), end - begin);
    }
}

// What a locked section unlinked; freed once the lock is released.
struct Garbage {
    Cache::Node *nodes = nullptr;
    Cache::PendingWrite *writes = nullptr;
    Cache::SharedWrite *shared = nullptr;
    void *data = nullptr;
    UInt64 dataLength = 0;

    // Under the lock: lets go of the copies the list refers to.
    void releaseWrites(Cache::PendingWrite *list) {
        for (Cache::PendingWrite *entry = list; entry != nullptr; entry = entry->next) {
            if (--entry->write->refs == 0) {
                entry->write->nextFree = shared;
                shared = entry->write;
            }
        }
    }

    void takeWrites(Cache::PendingWrite *list, Cache::PendingWrite *tail) {
        if (list == nullptr) {
            return;
        }
        releaseWrites(list);
        tail->next = writes;
        writes = list;
    }

    void takeNode(Cache::Node *node) {
        releaseWrites(node->writes);
        node->next = nodes;
        nodes = node;
    }

    static void freeWrites(Cache::PendingWrite *list) {
        while (list != nullptr) {
            Cache::PendingWrite *next = list->next;
            IOFree(list, sizeof(Cache::PendingWrite));
            list = next;
        }
    }

    void dispose() {
        while (nodes != nullptr) {
            Cache::Node *next = nodes->next;
            if (nodes->data != nullptr) {
                IOFree(nodes->data, nodes->length);
            }
            freeWrites(nodes->writes);
            IOFree(nodes, sizeof(Cache::Node));
            nodes = next;
        }
        freeWrites(writes);
        writes = nullptr;
        while (shared != nullptr) {
            Cache::SharedWrite *next = shared->nextFree;
            IOFree(shared, shared->allocation());
            shared = next;
        }
        if (data != nullptr) {
            IOFree(data, dataLength);
            data = nullptr;
        }
    }
};

// How long a filled node is kept for readers still counted as waiting. Readers
// poll every 2 ms; the bound only matters for a count that no reader will ever
// take back (a reader that gave up, or one that found its range in another node).
constexpr UInt64 kWaiterGraceNs = 1000000000ull;

UInt64 uptimeNs() {
    clock_sec_t secs = 0;
    clock_nsec_t nanosecs = 0;
    clock_get_system_nanotime(&secs, &nanosecs);
    return UInt64(secs) * 1000000000ull + nanosecs;
}

bool contains(const Cache::Node *node, UInt64 offset, UInt64 length) {
    return node->offset <= offset && length <= node->length &&
           offset - node->offset <= node->length - length;
}

// The retired range at `offset`, and the range before it in the list.
Cache::Node *findRetired(Cache::Node *retired, UInt64 offset, Cache::Node **before) {
    Cache::Node *prev = nullptr;
    Cache::Node *node = retired;
    while (node != nullptr && node->offset != offset) {
        prev = node;
        node = node->next;
    }
    if (before != nullptr) {
        *before = prev;
    }
    return node;
}

void appendRetired(Cache::Node *&retired, SInt32 &retiredCount, Cache::Node *record) {
    record->next = nullptr;
    if (retired == nullptr) {
        retired = record;
    } else {
        Cache::Node *last = retired;
        while (last->next != nullptr) {
            last = last->next;
        }
        last->next = record;
    }
    ++retiredCount;
}

} // namespace

com_norvane_halcyra_readcache_v2::com_norvane_halcyra_readcache_v2() : m_lock(IOLockAlloc()) {}

com_norvane_halcyra_readcache_v2::~com_norvane_halcyra_readcache_v2() {
    Garbage garbage;
    while (m_head != nullptr) {
        Node *next = m_head->next;
        garbage.takeNode(m_head);
        m_head = next;
    }
    m_tail = nullptr;
    m_count = 0;
    while (m_retired != nullptr) {
        Node *next = m_retired->next;
        garbage.takeNode(m_retired);
        m_retired = next;
    }
    m_retiredCount = 0;
    garbage.dispose();
    IOLockFree(m_lock);
}

void com_norvane_halcyra_readcache_v2::attach(com_norvane_halcyra_main_v2 *provider) {
    m_provider = provider;
}

int com_norvane_halcyra_readcache_v2::read(UInt64 offset, UInt64 length,
                                           IOMemoryDescriptor *descriptor, bool waiting) {
    Node *spare = nullptr;
    int result = kReadPending;
    for (;;) {
        IOLockLock(m_lock);
        Node *node = m_head;
        while (node != nullptr && !contains(node, offset, length)) {
            node = node->next;
        }
        if (node != nullptr) {
            if (node->data == nullptr) {
                if (!waiting) {
                    ++node->waiters;
                }
                result = kReadPending;
            } else {
                ++node->hitCount;
                if (waiting && node->waiters > 0) {
                    --node->waiters;
                }
                if (descriptor != nullptr) {
                    descriptor->writeBytes(0, node->data + (offset - node->offset), length);
                }
                result = kReadHit;
            }
            IOLockUnlock(m_lock);
            break;
        }
        if (spare == nullptr) {
            // Allocated without the lock, then the list is looked at afresh.
            IOLockUnlock(m_lock);
            spare = static_cast<Node *>(IOMalloc(sizeof(Node)));
            if (spare == nullptr) {
                // Nothing recorded: the reader comes back after its pause.
                return kReadPending;
            }
            continue;
        }
        *spare = Node{offset, length, 0, 1, 0, nullptr, nullptr, nullptr, false, 0, nullptr};
        if (m_tail != nullptr) {
            m_tail->next = spare;
        } else {
            m_head = spare;
        }
        m_tail = spare;
        ++m_count;
        spare = nullptr;
        IOLockUnlock(m_lock);
        result = kReadMiss;
        break;
    }
    if (spare != nullptr) {
        IOFree(spare, sizeof(Node));
    }
    return result;
}

int com_norvane_halcyra_readcache_v2::write(UInt64 offset, UInt64 length, const void *data) {
    if (length == 0 || data == nullptr) {
        return 0;
    }
    const UInt64 end = rangeEnd(offset, length);
    const auto *bytes = static_cast<const UInt8 *>(data);

    // A pending node's answer may be longer than the node (the daemon reads
    // ahead), so every write reaching at or past a pending node's start is kept
    // for it; so it is for a retired range, whose answer is still to come. The
    // copy and list entries are allocated without the lock.
    SharedWrite *copy = nullptr;
    PendingWrite *spares = nullptr;
    UInt32 spareCount = 0;
    bool allocationFailed = false;
    bool copyKept = false;
    for (;;) {
        IOLockLock(m_lock);
        UInt32 needed = 0;
        Node *const lists[] = {m_head, m_retired};
        for (Node *list : lists) {
            for (Node *node = list; node != nullptr; node = node->next) {
                if (node->data == nullptr && end > node->offset) {
                    ++needed;
                }
            }
        }
        if (!allocationFailed && needed > 0 && (copy == nullptr || spareCount < needed)) {
            IOLockUnlock(m_lock);
            if (copy == nullptr) {
                copy = static_cast<SharedWrite *>(IOMalloc(sizeof(SharedWrite) + length));
                if (copy == nullptr) {
                    allocationFailed = true;
                    continue;
                }
                *copy = SharedWrite{0, offset, length, nullptr};
                memcpy(copy->bytes(), bytes, length);
            }
            while (spareCount < needed) {
                auto *entry = static_cast<PendingWrite *>(IOMalloc(sizeof(PendingWrite)));
                if (entry == nullptr) {
                    allocationFailed = true;
                    break;
                }
                entry->next = spares;
                spares = entry;
                ++spareCount;
            }
            continue;
        }

        Node *const ranges[] = {m_head, m_retired};
        for (Node *list : ranges) {
            for (Node *node = list; node != nullptr; node = node->next) {
                if (node->data != nullptr) {
                    copyOverlap(bytes, offset, length, node->data, node->offset, node->length);
                } else if (end > node->offset) {
                    if (copy != nullptr && spares != nullptr) {
                        PendingWrite *entry = spares;
                        spares = entry->next;
                        --spareCount;
                        entry->write = copy;
                        entry->next = nullptr;
                        ++copy->refs;
                        if (node->writesTail != nullptr) {
                            node->writesTail->next = entry;
                        } else {
                            node->writes = entry;
                        }
                        node->writesTail = entry;
                    } else {
                        node->lostWrite = true;
                    }
                }
            }
        }
        // Once the lock is gone an answer may let go of the copy and free it.
        copyKept = copy != nullptr && copy->refs > 0;
        IOLockUnlock(m_lock);
        break;
    }
    if (copy != nullptr && !copyKept) {
        IOFree(copy, copy->allocation());
    }
    Garbage::freeWrites(spares);
    return 0;
}

int com_norvane_halcyra_readcache_v2::update(UInt64 offset, UInt64 length, void *data) {
    Garbage garbage;
    const UInt64 now = uptimeNs();
    IOLockLock(m_lock);
    // The pending nodes this answer fits, oldest first: the first takes it, the
    // others (duplicates) leave the list.
    Node *first = nullptr;
    Node *firstPrev = nullptr;
    Node *duplicates = nullptr;
    UInt32 fitting = 0;
    UInt64 shortest = UINT64_MAX;
    Node *prev = nullptr;
    Node *node = m_head;
    while (node != nullptr) {
        Node *next = node->next;
        if (node->data == nullptr && node->offset == offset && node->length <= length) {
            ++fitting;
            if (node->length < shortest) {
                shortest = node->length;
            }
            if (first == nullptr) {
                first = node;
                firstPrev = prev;
                prev = node;
            } else {
                // A duplicate: its readers now wait for the first match.
                first->waiters += node->waiters;
                prev->next = next;
                if (m_tail == node) {
                    m_tail = prev;
                }
                --m_count;
                node->next = duplicates;
                duplicates = node;
            }
        } else {
            prev = node;
        }
        node = next;
    }

    // Without a request id the answer may serve any request it fits, also one
    // whose node has left the list. The retired range at this offset holds the
    // writes since the oldest of those (older than any pending node here), so
    // patching from it can only bring the answer up to date.
    Node *recordPrev = nullptr;
    Node *record = findRetired(m_retired, offset, &recordPrev);
    const bool recordFits = record != nullptr && record->length <= length;
    const Node *history = recordFits ? record : first;
    const UInt32 candidates = fitting + (recordFits ? record->outstanding : 0);

    const bool filled = first != nullptr && data != nullptr && !history->lostWrite;
    if (filled) {
        first->length = length;
        first->data = static_cast<UInt8 *>(data);
        first->filledAt = now;
        for (PendingWrite *entry = history->writes; entry != nullptr; entry = entry->next) {
            SharedWrite *write = entry->write;
            copyOverlap(write->bytes(), write->offset, write->length, first->data, offset, length);
        }
    } else {
        if (first != nullptr) {
            // The answer may predate a write that could not be kept: drop both,
            // the reader misses and asks again.
            if (firstPrev != nullptr) {
                firstPrev->next = first->next;
            } else {
                m_head = first->next;
            }
            if (m_tail == first) {
                m_tail = firstPrev;
            }
            --m_count;
        }
        garbage.data = data;
        garbage.dataLength = length;
    }

    // This answer served one of the candidates, which one is unknown: the others
    // stay outstanding, remembered with the oldest writes and the shortest length
    // so that their answers still fit and are still patched.
    const UInt32 remaining = candidates > 0 ? candidates - 1 : 0;
    if (record != nullptr) {
        record->outstanding =
            recordFits ? remaining : record->outstanding + (fitting > 0 ? fitting - 1 : 0);
        if (shortest < record->length) {
            record->length = shortest;
        }
        if (record->outstanding == 0) {
            if (recordPrev != nullptr) {
                recordPrev->next = record->next;
            } else {
                m_retired = record->next;
            }
            --m_retiredCount;
            garbage.takeNode(record);
        }
    } else if (remaining > 0) {
        // Only duplicates remain, so there is one to hold the first match's writes;
        // also past the retired limit, as a removed duplicate cannot stay listed.
        Node *holder = duplicates;
        duplicates = holder->next;
        garbage.takeWrites(holder->writes, holder->writesTail);
        holder->length = shortest;
        holder->writes = first->writes;
        holder->writesTail = first->writesTail;
        holder->lostWrite = first->lostWrite;
        holder->waiters = 0;
        holder->outstanding = remaining;
        first->writes = nullptr;
        first->writesTail = nullptr;
        appendRetired(m_retired, m_retiredCount, holder);
    }
    if (first != nullptr) {
        if (filled) {
            garbage.takeWrites(first->writes, first->writesTail);
            first->writes = nullptr;
            first->writesTail = nullptr;
        } else {
            garbage.takeNode(first);
        }
    }
    while (duplicates != nullptr) {
        Node *next = duplicates->next;
        garbage.takeNode(duplicates);
        duplicates = next;
    }
    // Readers waiting for an answer look again now rather than at their next poll.
    ++m_answers;
    IOLockWakeup(m_lock, &m_answers, false);
    IOLockUnlock(m_lock);
    garbage.dispose();
    recycle();
    return 0;
}

UInt32 com_norvane_halcyra_readcache_v2::answerCount() const {
    IOLockLock(m_lock);
    const UInt32 answers = m_answers;
    IOLockUnlock(m_lock);
    return answers;
}

void com_norvane_halcyra_readcache_v2::waitForAnswer(UInt32 seen, unsigned milliseconds) {
    IOLockLock(m_lock);
    if (m_answers == seen) {
        AbsoluteTime deadline = 0;
        clock_interval_to_deadline(milliseconds, kMillisecondScale, &deadline);
        IOLockSleepDeadline(m_lock, &m_answers, deadline, THREAD_UNINT);
    }
    IOLockUnlock(m_lock);
}

void com_norvane_halcyra_readcache_v2::append(UInt64 offset, UInt64 length, void *data) {
    auto *node = static_cast<Node *>(IOMalloc(sizeof(Node)));
    if (node == nullptr) {
        if (data != nullptr) {
            IOFree(data, length);
        }
        return;
    }
    *node = Node{offset,  length,  1,     0, 0,      static_cast<UInt8 *>(data),
                 nullptr, nullptr, false, 0, nullptr};
    IOLockLock(m_lock);
    if (m_tail != nullptr) {
        m_tail->next = node;
    } else {
        m_head = node;
    }
    m_tail = node;
    ++m_count;
    IOLockUnlock(m_lock);
    recycle();
}

void com_norvane_halcyra_readcache_v2::setMaxNode(SInt32 maxNode) {
    IOLockLock(m_lock);
    m_maxNode = maxNode < 1 ? 1 : maxNode;
    IOLockUnlock(m_lock);
}

void com_norvane_halcyra_readcache_v2::recycle() {
    const UInt64 now = uptimeNs();
    for (;;) {
        Garbage garbage;
        IOLockLock(m_lock);
        if (m_count <= m_maxNode || m_head == nullptr) {
            IOLockUnlock(m_lock);
            return;
        }
        // Oldest first, passing over filled nodes whose readers have not yet
        // picked them up: evicting those would send the readers round again. A
        // pending node leaves its request behind as a retired range; with no
        // room for one, it stays until its answer comes.
        Node *prev = nullptr;
        Node *victim = m_head;
        Node *record = nullptr;
        while (victim != nullptr) {
            if (victim->data != nullptr) {
                if (victim->waiters == 0 || now - victim->filledAt >= kWaiterGraceNs) {
                    break;
                }
            } else {
                record = findRetired(m_retired, victim->offset, nullptr);
                if (record != nullptr || m_retiredCount < kMaxRetired) {
                    break;
                }
            }
            prev = victim;
            victim = victim->next;
        }
        if (victim == nullptr) {
            IOLockUnlock(m_lock);
            return;
        }
        if (prev != nullptr) {
            prev->next = victim->next;
        } else {
            m_head = victim->next;
        }
        if (m_tail == victim) {
            m_tail = prev;
        }
        --m_count;
        if (victim->data != nullptr) {
            garbage.takeNode(victim);
        } else if (record != nullptr) {
            // The range's writes already go back further than this node's.
            ++record->outstanding;
            if (victim->length < record->length) {
                record->length = victim->length;
            }
            garbage.takeNode(victim);
        } else {
            victim->waiters = 0;
            victim->outstanding = 1;
            appendRetired(m_retired, m_retiredCount, victim);
        }
        IOLockUnlock(m_lock);
        garbage.dispose();
    }
}

SInt32 com_norvane_halcyra_readcache_v2::getCount() const {
    IOLockLock(m_lock);
    const SInt32 count = m_count;
    IOLockUnlock(m_lock);
    return count;
}

SInt32 com_norvane_halcyra_readcache_v2::getMaxNode() const {
    IOLockLock(m_lock);
    const SInt32 maxNode = m_maxNode;
    IOLockUnlock(m_lock);
    return maxNode;
}

SInt32 com_norvane_halcyra_readcache_v2::getRetiredCount() const {
    IOLockLock(m_lock);
    const SInt32 retired = m_retiredCount;
    IOLockUnlock(m_lock);
    return retired;
}
