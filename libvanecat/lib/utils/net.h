#pragma once

namespace cat {

// IP address literals, with an optional port ("a.b.c.d:port", "[v6]:port").
// Results are 0 on success and -1 otherwise; outputs are written only on success.
class Net {
public:
    // Four octets into octets[0..3]; the port, or -1 when none is given.
    static int ParseIPv4(const char *text, unsigned int *octets, int *port);
    static bool IsIPv4(const char *text);
    // Eight 16-bit groups into groups[0..7]; the port, or -1 when none is given.
    // An IPv4 tail (::ffff:10.1.2.3) is taken as its two groups.
    static int ParseIPv6(const char *text, unsigned int *groups, int *port);
    static bool IsIPv6(const char *text);
    // Private ranges: 10/8, 172.16/12, 192.168/16; loopback and link-local are not.
    static bool IsLocalAddressv4(unsigned int *octets);
    // The unique-local block fc00::/7.
    static bool IsLocalAddressv6(unsigned int *groups);
};

} // namespace cat
