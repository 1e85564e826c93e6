/*
 * Keeps proxy response headers in a singly linked list whose tail pointer makes each append
 * constant time. Lookups walk from the head and compare names without regard to case. Resuming
 * from a previous match lets callers visit every header of one name, as the scheme check does for
 * Proxy-Authenticate.
 */
#include "vaneproxy/std/lib/vaneproxyclient_httpheader.h"

#include "vaneproxy/std/lib/vaneproxyclient_util.h"

#include <cstring>
#include <strings.h>

// The check avoids the empty-list warning that the free routine logs.
VANEProxyHttpHdrList::~VANEProxyHttpHdrList() {
    if (head != nullptr) {
        VANEProxyClientHttpHdrListFree(&head, &tail);
    }
}

const VANEProxyHttpHdrNode *
VANEProxyClientHttpHdrListGetNextEntryByKey(const VANEProxyHttpHdrNode *list, const char *name,
                                            const VANEProxyHttpHdrNode *previous) {
    if (name == nullptr) {
        return nullptr;
    }
    // previous must be a node of this list; the search resumes just after it.
    const VANEProxyHttpHdrNode *node = previous != nullptr ? previous->next : list;
    for (; node != nullptr; node = node->next) {
        if (strcasecmp(node->name.c_str(), name) == 0) {
            return node;
        }
    }
    return nullptr;
}

std::optional<std::string> VANEProxyClientHttpHdrListGetValByKey(const VANEProxyHttpHdrNode *list,
                                                                 const char *name) {
    const VANEProxyHttpHdrNode *node =
        VANEProxyClientHttpHdrListGetNextEntryByKey(list, name, nullptr);
    if (node == nullptr) {
        return std::nullopt;
    }
    return node->value;
}

void VANEProxyClientHttpHdrListAdd(VANEProxyHttpHdrNode **head, VANEProxyHttpHdrNode **tail,
                                   const char *name, const char *value) {
    if (head == nullptr || tail == nullptr || name == nullptr || value == nullptr) {
        return;
    }
    auto *node = new VANEProxyHttpHdrNode{name, value, nullptr};
    // On an empty list the old tail is ignored; otherwise the tail must be the last node.
    if (*head == nullptr) {
        *head = node;
    } else {
        (*tail)->next = node;
    }
    *tail = node;
}

void VANEProxyClientHttpHdrListFree(VANEProxyHttpHdrNode **head, VANEProxyHttpHdrNode **tail) {
    if (head == nullptr || *head == nullptr) {
        PROXY_WARN("List is empty");
        return;
    }
    VANEProxyHttpHdrNode *node = *head;
    while (node != nullptr) {
        VANEProxyHttpHdrNode *next = node->next;
        delete node;
        node = next;
    }
    *head = nullptr;
    if (tail != nullptr) {
        *tail = nullptr;
    }
}

bool VANEProxyClientHttpHdrListOffersScheme(const VANEProxyHttpHdrNode *list, const char *scheme) {
    const size_t length = std::strlen(scheme);
    for (const VANEProxyHttpHdrNode *node =
             VANEProxyClientHttpHdrListGetNextEntryByKey(list, "Proxy-Authenticate", nullptr);
         node != nullptr;
         node = VANEProxyClientHttpHdrListGetNextEntryByKey(list, "Proxy-Authenticate", node)) {
        const char *value = node->value.c_str();
        // Only the start of each value is compared, and the next character must end the token.
        // Example: scheme "Basic" matches "Basic realm=x" but not "BasicX" or "Negotiate, Basic".
        if (strncasecmp(value, scheme, length) == 0 &&
            (value[length] == '\0' || value[length] == ' ' || value[length] == ',')) {
            return true;
        }
    }
    return false;
}
