/*
 * Builds the Mac's getifaddrs list from the simulated Mac's interface description and turns
 * addresses back into text for getnameinfo. Each interface yields a link-level entry, with six
 * Ethernet bytes when its MAC text parses, followed by one entry for each IPv4 or IPv6 address it
 * lists. Every entry is a single calloc block holding the structure, its address and its name.
 * getifaddrs also records index-to-name pairs under a mutex, so getnameinfo can print an IPv6
 * scope as the interface's name.
 */
#include "macsim/network_interfaces.h"

#include "macsim/sim_link.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace macsim {

namespace {

const uint8_t kIftEther = 6;
const uint8_t kIftLoop = 0x18;
const unsigned int kIffUp = 0x1;
const unsigned int kIffLoopback = 0x8;
const unsigned int kIffRunning = 0x40;

// Interface names by index, for the scope of link-local addresses.
std::mutex g_namesMutex;
// Replaced as a whole by each successful getifaddrs and read by getnameinfo.
std::map<uint32_t, std::string> g_names;

// One entry with its address and name in the same allocation, so that
// freeifaddrs frees each entry with one call.
ifaddrs *newEntry(const std::string &name, unsigned int flags, const void *address,
                  size_t addressLength) {
    // The address starts at the structure's size rounded up to a multiple of 8, and the name
    // follows it; calloc's zeroing supplies the name's NUL.
    const size_t head = (sizeof(ifaddrs) + 7) & ~size_t(7);
    char *block = static_cast<char *>(std::calloc(1, head + addressLength + name.size() + 1));
    if (block == nullptr) {
        return nullptr;
    }
    ifaddrs *entry = reinterpret_cast<ifaddrs *>(block);
    std::memcpy(block + head, address, addressLength);
    entry->ifa_addr = reinterpret_cast<sockaddr *>(block + head);
    entry->ifa_name = block + head + addressLength;
    std::memcpy(entry->ifa_name, name.data(), name.size());
    entry->ifa_flags = flags;
    return entry;
}

// "F0:18:98:3A:5C:71" -> its six bytes; false for anything else.
bool parseMac(const std::string &text, unsigned char bytes[6]) {
    unsigned int parts[6];
    char end = 0;
    // The trailing %c makes any text after the sixth part a seventh conversion, so only exactly
    // six parts of up to two hex digits give 6.
    if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &parts[0], &parts[1], &parts[2],
                    &parts[3], &parts[4], &parts[5], &end) != 6) {
        return false;
    }
    for (int i = 0; i < 6; ++i) {
        bytes[i] = static_cast<unsigned char>(parts[i]);
    }
    return true;
}

ifaddrs *linkEntry(const std::string &name, uint16_t index, const std::string &mac,
                   unsigned int flags) {
    unsigned char address[6];
    const bool hasAddress = parseMac(mac, address);
    // Names over 241 bytes are cut to that length inside the link address; the entry's own name
    // keeps all of it.
    const size_t nameLength = name.size() > 255 - 14 ? 255 - 14 : name.size();
    // The data area is at least the 12 bytes of the structure and always has
    // room for six address bytes after the name.
    const size_t total =
        offsetof(sockaddr_dl, sdl_data) + (nameLength + 6 > sizeof(sockaddr_dl::sdl_data)
                                               ? nameLength + 6
                                               : sizeof(sockaddr_dl::sdl_data));
    char buffer[256] = {};
    sockaddr_dl *link = reinterpret_cast<sockaddr_dl *>(buffer);
    link->sdl_len = static_cast<uint8_t>(total);
    link->sdl_family = kAfLink;
    link->sdl_index = index;
    // Without a parsable MAC the entry takes the loopback type and carries no address bytes.
    link->sdl_type = hasAddress ? kIftEther : kIftLoop;
    link->sdl_nlen = static_cast<uint8_t>(nameLength);
    link->sdl_alen = hasAddress ? 6 : 0;
    std::memcpy(link->sdl_data, name.data(), nameLength);
    if (hasAddress) {
        std::memcpy(link->sdl_data + nameLength, address, 6);
    }
    return newEntry(name, flags, buffer, total);
}

// An IPv4 or IPv6 address text of the description; null when it is neither.
ifaddrs *addressEntry(const std::string &name, uint32_t index, std::string text,
                      unsigned int flags) {
    // A %scope suffix is dropped before parsing, so fe80::1%en0 parses as fe80::1 and takes its
    // scope from the interface index instead.
    const size_t percent = text.find('%');
    if (percent != std::string::npos) {
        text.resize(percent);
    }
    sockaddr_in v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
        v4.sin_len = sizeof v4;
        v4.sin_family = kAfInet;
        return newEntry(name, flags, &v4, sizeof v4);
    }
    sockaddr_in6 v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_len = sizeof v6;
        v6.sin6_family = kAfInet6;
        // Link-local addresses are scoped to their interface.
        if (v6.sin6_addr.s6_addr[0] == 0xFE && (v6.sin6_addr.s6_addr[1] & 0xC0) == 0x80) {
            v6.sin6_scope_id = index;
        }
        return newEntry(name, flags, &v6, sizeof v6);
    }
    return nullptr;
}

} // namespace

int getifaddrs(ifaddrs **list) {
    if (list == nullptr) {
        errno = EFAULT;
        return -1;
    }
    Json::Value request;
    request["op"] = "call";
    request["call"] = "getifaddrs";
    Json::Value reply;
    std::string error;
    if (!simRequest(request, reply, error)) {
        errno = EIO;
        return -1;
    }
    if (reply["result"].asInt() != 0) {
        errno = errnoFromName(reply["errno"].asString());
        return -1;
    }
    ifaddrs *head = nullptr;
    ifaddrs **tail = &head;
    // Collected locally and published only after every link entry was built, so a failed call
    // leaves the previous names.
    std::map<uint32_t, std::string> names;
    for (const Json::Value &interface : reply["interfaces"]) {
        const std::string name = interface["name"].asString();
        const uint32_t index = interface["index"].asUInt();
        // Names beginning with lo are flagged as loopback; every interface is marked up and
        // running.
        const bool loopback = name.compare(0, 2, "lo") == 0;
        const unsigned int flags = kIffUp | kIffRunning | (loopback ? kIffLoopback : 0);
        names[index] = name;
        *tail = linkEntry(name, static_cast<uint16_t>(index), interface["mac"].asString(), flags);
        // A link entry is required: if it cannot be built, everything built so far is freed and
        // the call fails with ENOMEM.
        if (*tail == nullptr) {
            freeifaddrs(head);
            errno = ENOMEM;
            return -1;
        }
        // tail always points at the last entry's next field, so entries append in order without
        // walking the list.
        tail = &(*tail)->ifa_next;
        for (const Json::Value &address : interface["addresses"]) {
            ifaddrs *entry = addressEntry(name, index, address.asString(), flags);
            // An address entry that cannot be built, whether its text is unparsable or memory ran
            // out, is skipped instead of failing the call.
            if (entry != nullptr) {
                *tail = entry;
                tail = &entry->ifa_next;
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(g_namesMutex);
        g_names = names;
    }
    *list = head;
    return 0;
}

void freeifaddrs(ifaddrs *list) {
    // A null list ends the walk at once, so freeing null does nothing.
    while (list != nullptr) {
        ifaddrs *next = list->ifa_next;
        std::free(list);
        list = next;
    }
}

int getnameinfo(const sockaddr *address, socklen_t length, char *host, socklen_t hostLength, char *,
                socklen_t, int) {
    if (address == nullptr || host == nullptr || hostLength == 0) {
        return kEaiFail;
    }
    char text[INET6_ADDRSTRLEN + 1] = {};
    std::string scope;
    // The length must cover the whole structure of the family it names; anything else is
    // kEaiFamily.
    if (address->sa_family == kAfInet && length >= sizeof(sockaddr_in)) {
        const sockaddr_in *v4 = reinterpret_cast<const sockaddr_in *>(address);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    } else if (address->sa_family == kAfInet6 && length >= sizeof(sockaddr_in6)) {
        const sockaddr_in6 *v6 = reinterpret_cast<const sockaddr_in6 *>(address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        // A nonzero scope prints as %name when the last getifaddrs saw that index, otherwise as
        // %number, e.g. fe80::1%en0 or fe80::1%7.
        if (v6->sin6_scope_id != 0) {
            std::lock_guard<std::mutex> lock(g_namesMutex);
            const auto name = g_names.find(v6->sin6_scope_id);
            scope =
                "%" + (name != g_names.end() ? name->second : std::to_string(v6->sin6_scope_id));
        }
    } else {
        return kEaiFamily;
    }
    const std::string result = text + scope;
    // The host buffer needs room for the NUL as well; when it is too small nothing is written and
    // kEaiOverflow is returned.
    if (result.size() + 1 > hostLength) {
        return kEaiOverflow;
    }
    std::memcpy(host, result.c_str(), result.size() + 1);
    return 0;
}

} // namespace macsim
