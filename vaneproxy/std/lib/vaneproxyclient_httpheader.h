#pragma once

#include <optional>
#include <string>

// One header line of a proxy response; the list owns its texts.
struct VANEProxyHttpHdrNode {
    std::string name;
    std::string value;
    VANEProxyHttpHdrNode *next = nullptr;
};

// A head and a tail pointer over the nodes; frees them when it goes.
struct VANEProxyHttpHdrList {
    VANEProxyHttpHdrNode *head = nullptr;
    VANEProxyHttpHdrNode *tail = nullptr;

    VANEProxyHttpHdrList() = default;
    ~VANEProxyHttpHdrList();
    VANEProxyHttpHdrList(const VANEProxyHttpHdrList &) = delete;
    VANEProxyHttpHdrList &operator=(const VANEProxyHttpHdrList &) = delete;
};

// Names are compared without regard to case, as HTTP defines them.
std::optional<std::string> VANEProxyClientHttpHdrListGetValByKey(const VANEProxyHttpHdrNode *list,
                                                                 const char *name);
// The next header of that name after previous (the first when previous is null).
const VANEProxyHttpHdrNode *
VANEProxyClientHttpHdrListGetNextEntryByKey(const VANEProxyHttpHdrNode *list, const char *name,
                                            const VANEProxyHttpHdrNode *previous);
// Appends copies of both texts; nothing is added when either is absent.
void VANEProxyClientHttpHdrListAdd(VANEProxyHttpHdrNode **head, VANEProxyHttpHdrNode **tail,
                                   const char *name, const char *value);
void VANEProxyClientHttpHdrListFree(VANEProxyHttpHdrNode **head, VANEProxyHttpHdrNode **tail);

// True when a Proxy-Authenticate header of the list offers the scheme (first
// token of the value, compared without regard to case).
bool VANEProxyClientHttpHdrListOffersScheme(const VANEProxyHttpHdrNode *list, const char *scheme);
