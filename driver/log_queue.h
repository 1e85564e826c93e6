#pragma once

#include <libkern/OSTypes.h>

namespace driver {

// The list each kernel log keeps: first in, first out, capped. The owner holds
// its lock around every call; nothing here allocates or frees, so the nodes it
// hands back are freed by the owner after the lock is released.
template <typename Node> struct LogQueue {
    Node *head = nullptr;
    Node *tail = nullptr;
    UInt32 count = 0;

    // Appends `node`; at `cap` the oldest node is unlinked first and returned.
    Node *push(Node *node, UInt32 cap) {
        Node *dropped = nullptr;
        if (count >= cap && head != nullptr) {
            dropped = head;
            head = dropped->next;
            if (head == nullptr) {
                tail = nullptr;
            }
            --count;
        }
        node->next = nullptr;
        if (tail != nullptr) {
            tail->next = node;
        } else {
            head = node;
        }
        tail = node;
        ++count;
        return dropped;
    }

    // Unlinks up to `limit` nodes from the front, oldest first, as a chain
    // ending in null.
    Node *take(UInt64 limit) {
        Node *batch = nullptr;
        Node *last = nullptr;
        for (UInt64 taken = 0; taken < limit && head != nullptr; ++taken) {
            Node *node = head;
            head = node->next;
            if (last == nullptr) {
                batch = node;
            } else {
                last->next = node;
            }
            last = node;
            --count;
        }
        if (last != nullptr) {
            last->next = nullptr;
        }
        if (head == nullptr) {
            tail = nullptr;
        }
        return batch;
    }
};

} // namespace driver
