#include "driver/com_norvane_halcyra_readcache_v2.h"

#include <IOKit/IOLib.h>
#include <IOKit/IOMemoryDescriptor.h>
#include <kern/clock.h>

#include <cstring>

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
    // A write could not be kept for this pending node: its answer would be stale.
    bool lostWrite;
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
        std::memcpy(dst + (begin - dstOffset), src + (begin - srcOffset), end - begin);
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
        *spare = Node{offset, length, 0, 1, 0, nullptr, nullptr, nullptr, false, nullptr};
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
    // for it. The copy and list entries are allocated without the lock.
    SharedWrite *copy = nullptr;
    PendingWrite *spares = nullptr;
    UInt32 spareCount = 0;
    bool allocationFailed = false;
    for (;;) {
        IOLockLock(m_lock);
        UInt32 needed = 0;
        for (Node *node = m_head; node != nullptr; node = node->next) {
            if (node->data == nullptr && end > node->offset) {
                ++needed;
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
                std::memcpy(copy->bytes(), bytes, length);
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

        for (Node *node = m_head; node != nullptr; node = node->next) {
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
        IOLockUnlock(m_lock);
        break;
    }
    if (copy != nullptr && copy->refs == 0) {
        IOFree(copy, copy->allocation());
    }
    Garbage::freeWrites(spares);
    return 0;
}

int com_norvane_halcyra_readcache_v2::update(UInt64 offset, UInt64 length, void *data) {
    Garbage garbage;
    const UInt64 now = uptimeNs();
    IOLockLock(m_lock);
    Node *first = nullptr;
    Node *firstPrev = nullptr;
    Node *prev = nullptr;
    Node *node = m_head;
    while (node != nullptr) {
        Node *next = node->next;
        if (node->data == nullptr && node->offset == offset && node->length <= length) {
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
                garbage.takeNode(node);
            }
        } else {
            prev = node;
        }
        node = next;
    }

    if (first != nullptr && !first->lostWrite) {
        first->length = length;
        first->data = static_cast<UInt8 *>(data);
        first->filledAt = now;
        for (PendingWrite *entry = first->writes; entry != nullptr; entry = entry->next) {
            SharedWrite *write = entry->write;
            copyOverlap(write->bytes(), write->offset, write->length, first->data, offset, length);
        }
        garbage.takeWrites(first->writes, first->writesTail);
        first->writes = nullptr;
        first->writesTail = nullptr;
    } else {
        if (first != nullptr) {
            // The answer predates a write that could not be kept: drop both, the
            // reader misses and asks again.
            if (firstPrev != nullptr) {
                firstPrev->next = first->next;
            } else {
                m_head = first->next;
            }
            if (m_tail == first) {
                m_tail = firstPrev;
            }
            --m_count;
            garbage.takeNode(first);
        }
        garbage.data = data;
        garbage.dataLength = length;
    }
    IOLockUnlock(m_lock);
    garbage.dispose();
    recycle();
    return 0;
}

void com_norvane_halcyra_readcache_v2::append(UInt64 offset, UInt64 length, void *data) {
    auto *node = static_cast<Node *>(IOMalloc(sizeof(Node)));
    if (node == nullptr) {
        if (data != nullptr) {
            IOFree(data, length);
        }
        return;
    }
    *node =
        Node{offset, length, 1, 0, 0, static_cast<UInt8 *>(data), nullptr, nullptr, false, nullptr};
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
        // picked them up: evicting those would send the readers round again.
        Node *prev = nullptr;
        Node *victim = m_head;
        while (victim != nullptr && victim->data != nullptr && victim->waiters > 0 &&
               now - victim->filledAt < kWaiterGraceNs) {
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
        garbage.takeNode(victim);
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
