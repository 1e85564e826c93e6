#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

// The Mac's interface address list (getifaddrs) and numeric address text
// (getnameinfo), answered from the simulated Mac's interfaces. Addresses come
// in the Mac's own socket address layouts (a length byte before a one-byte
// family) and with the Mac's address-family numbers, which differ from
// Linux's; code that reads them uses the constants below, never AF_INET6 or
// NI_NUMERICHOST of the Linux headers.
namespace macsim {

constexpr uint8_t kAfInet = 2;
constexpr uint8_t kAfLink = 18;
constexpr uint8_t kAfInet6 = 30;

// getnameinfo's flag and failures as the Mac numbers them.
constexpr int kNiNumericHost = 0x00000002;
constexpr int kEaiFail = 4;
constexpr int kEaiFamily = 5;
constexpr int kEaiOverflow = 14;

struct sockaddr {
    uint8_t sa_len;
    uint8_t sa_family;
    char sa_data[14];
};

struct sockaddr_in {
    uint8_t sin_len;
    uint8_t sin_family;
    uint16_t sin_port;
    ::in_addr sin_addr;
    char sin_zero[8];
};

struct sockaddr_in6 {
    uint8_t sin6_len;
    uint8_t sin6_family;
    uint16_t sin6_port;
    uint32_t sin6_flowinfo;
    ::in6_addr sin6_addr;
    uint32_t sin6_scope_id;
};

// A link-layer address: the interface name (sdl_nlen bytes, no NUL), then the
// address (sdl_alen bytes) inside sdl_data, which runs on for sdl_len.
struct sockaddr_dl {
    uint8_t sdl_len;
    uint8_t sdl_family;
    uint16_t sdl_index;
    uint8_t sdl_type;
    uint8_t sdl_nlen;
    uint8_t sdl_alen;
    uint8_t sdl_slen;
    char sdl_data[12];
};

// Where the link-layer address starts inside sdl_data.
inline const char *LLADDR(const sockaddr_dl *address) {
    return address->sdl_data + address->sdl_nlen;
}

struct ifaddrs {
    ifaddrs *ifa_next;
    char *ifa_name;
    unsigned int ifa_flags;
    sockaddr *ifa_addr;
    sockaddr *ifa_netmask;
    sockaddr *ifa_dstaddr;
    void *ifa_data;
};

// The Mac's order: per interface its link-layer entry, then its addresses.
// 0, or -1 with errno set (EIO when the simulated Mac does not answer).
int getifaddrs(ifaddrs **list);
void freeifaddrs(ifaddrs *list);

// The numeric text of an IPv4 or IPv6 address ("fe80::1%en0" for a scoped
// one); there is no resolver, so names are never looked up. No service names.
// 0, or one of the kEai values.
int getnameinfo(const sockaddr *address, socklen_t length, char *host, socklen_t hostLength,
                char *service, socklen_t serviceLength, int flags);

} // namespace macsim
