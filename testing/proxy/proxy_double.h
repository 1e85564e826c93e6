#pragma once

#include "testing/proxy/acceptor.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vanetest {

// What the proxy takes and how it behaves.
struct ProxyDoubleOptions {
    bool acceptNone = false;       // tunnels a request without credentials
    bool acceptBasic = false;      // offers and takes Basic
    bool acceptNtlmV1 = false;     // offers NTLM, takes an NTLMv1 answer
    bool acceptNtlmV2 = false;     // offers NTLM, takes an NTLMv2 answer
    int refuseStatus = 0;          // non-zero: answer every request with this status
    bool silent = false;           // read requests, never answer
    bool targetInfo = true;        // the NTLM challenge carries target information
    bool lowerCaseHeaders = false; // header names of answers in lower case
    std::string user;
    std::string password;
    std::string domain;

    // Non-zero: no HTTP at all; every connection is relayed at once to this
    // port on 127.0.0.1, so a client that takes the proxy for the server
    // reaches the server through it.
    uint16_t forwardTo = 0;
    // Resetting: a relayed connection that has carried `uploadBytes` from the
    // client (an upload link, not a request) is reset, both ways, once at
    // least `resetSpacing` has passed since the previous reset; `resets` of
    // them in all.
    unsigned resets = 0;
    uint64_t uploadBytes = 1u << 20;
    std::chrono::milliseconds resetSpacing{5000};
    // Also resets the connection opened next after each of those resets as
    // soon as its client sends (a handshake, a request beside the stream).
    bool resetNextConnection = false;
    // Non-zero: what each relayed connection carries from the client is held
    // to this many bytes a second, so that an upload lasts long enough.
    uint64_t bytesPerSecond = 0;
};

// An HTTP CONNECT proxy on 127.0.0.1 (port 0). A granted tunnel is relayed to
// its target, which must be a loopback address (an EchoServer in the tests).
class ProxyDouble {
public:
    // One client connection as the proxy saw it.
    struct Connection {
        std::vector<std::string> requests; // each request head as received
        std::string granted;               // "none", "Basic", "NTLMv1" or "NTLMv2" once tunnelled
        std::string rejection;             // why the last credentials were refused
        uint32_t negotiateFlags = 0;
        bool closedByClient = false;
        uint64_t fromClient = 0; // bytes relayed from the client
        uint64_t armed = 0;      // of those, since the resetting was last armed
        bool reset = false;      // reset by the resetting mode
    };

    explicit ProxyDouble(ProxyDoubleOptions options);
    ~ProxyDouble();
    ProxyDouble(const ProxyDouble &) = delete;
    ProxyDouble &operator=(const ProxyDouble &) = delete;

    uint16_t port() const { return m_acceptor.port(); }
    // Resets and throttles from now on as `options` say (its `resets`,
    // `uploadBytes`, `resetSpacing`, `resetNextConnection` and
    // `bytesPerSecond`), as if none had been done: only what connections
    // carry from now on counts, those open included (a pooled one may become
    // the upload link).
    void arm(const ProxyDoubleOptions &options);
    std::vector<Connection> connections() const;
    // Polls connections() until the predicate holds; false after the time-out.
    bool waitUntil(const std::function<bool(const std::vector<Connection> &)> &predicate,
                   std::chrono::milliseconds timeout) const;

private:
    void serve(int sock, size_t index);
    bool readRequest(int sock, std::string *pending, std::string *head, size_t index);
    void relay(int client, const std::string &target, std::string pending, size_t index);
    // Relays both ways until one side closes or the connection is reset.
    void pump(int client, int upstream, size_t index);
    // Whether the connection is to be reset now (resetting mode).
    bool resetDue(size_t index);
    void update(size_t index, const std::function<void(Connection &)> &change);

    ProxyDoubleOptions m_options;
    mutable std::mutex m_mutex;
    std::vector<Connection> m_connections;
    unsigned m_resetsDone = 0;
    // Connections from this index on are not yet the "next" one.
    size_t m_resetNextFrom = SIZE_MAX;
    std::chrono::steady_clock::time_point m_lastReset{};
    // Counts the calls of arm(): a throttled connection starts its count
    // again from each.
    unsigned m_armings = 0;
    // Last: its threads stop before the members above go away.
    Acceptor m_acceptor;
};

} // namespace vanetest
