#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/connection/connect_method.h"
#include "lib/connection/connection_info.h"
#include "lib/connection/std/auto_connect_manager.h"

class Aborter;

// Turns the server address a user entered (IPv4, IPv6 or a name, optionally
// ":port") into an address and port at which the backup server answers, and
// how it was reached. The search runs in stages, each testing all of its
// candidates at once; with a usable proxy every stage runs through the proxy
// first and then again directly. Made for one search.
class ConnectionFinder {
public:
    // One candidate, and the result of a search.
    struct Connection {
        std::string ip;
        uint32_t port = 0;
        ConnectMethod method = 0;
    };

    enum Error : int {
        ERR_NONE = 0,
        ERR_NO_ANSWER = -256,     // candidates found, none answered
        ERR_INVALID_INPUT = -258, // nothing to test
        ERR_ABORTED = -768,
    };

    class StageManager;

    class StageBase {
    public:
        virtual ~StageBase() = default;
        virtual void Go() = 0;

        void SetManager(StageManager *manager) { m_manager = manager; }
        void SetAborter(Aborter *aborter) { m_aborter = aborter; }
        void SetLastKnownIp(const std::string &ip) { m_lastIp = ip; }

    protected:
        // Tests the candidates at once; 0 when one answered (the manager's
        // result then holds it), -1 otherwise.
        int TestConnectionList(const std::vector<Connection> &list, const std::string &token,
                               const ProxyInfo *proxy);
        // Tests the list and records the outcome with the finder.
        void TestAndRecord(const std::vector<Connection> &list, const std::string &address,
                           const ProxyInfo *proxy);

        StageManager *m_manager = nullptr;
        Aborter *m_aborter = nullptr;
        std::string m_lastIp;
    };

    // The input as an IP literal, or as a name holding a dot.
    class StageTryAsIpOrDomainName : public StageBase {
    public:
        StageTryAsIpOrDomainName(const std::string &address, const ProxyInfo *proxy)
            : m_address(address), m_proxy(proxy) {}
        void Go() override;

    private:
        std::string m_address;
        const ProxyInfo *m_proxy;
    };

    // The input as any name the system resolver knows.
    class StageTryLocalResolve : public StageBase {
    public:
        StageTryLocalResolve(const std::string &address, const ProxyInfo *proxy)
            : m_address(address), m_proxy(proxy) {}
        void Go() override;

    private:
        std::string m_address;
        const ProxyInfo *m_proxy;
    };

    class StageManager {
    public:
        explicit StageManager(ConnectionFinder *finder) : m_finder(finder) {}

        void AddStage(std::unique_ptr<StageBase> stage) { m_stages.push_back(std::move(stage)); }
        void ClearStages() { m_stages.clear(); }
        void SetAborter(Aborter *aborter) { m_aborter = aborter; }
        void SetLastKnownIp(const std::string &ip) { m_lastIp = ip; }
        // Runs the stages in order until one finds an answering address: 0, or -1.
        int Go();
        void SetResult(const std::string &serverId, const ProxyInfo *proxy);
        AutoConnectResult &Result() { return m_result; }
        ConnectionFinder *Finder() { return m_finder; }
        void SetSucceeded(bool succeeded) { m_succeeded = succeeded; }

    private:
        AutoConnectResult m_result;
        ConnectionFinder *m_finder;
        std::vector<std::unique_ptr<StageBase>> m_stages;
        Aborter *m_aborter = nullptr;
        std::string m_lastIp;
        bool m_succeeded = false;
    };

    ConnectionFinder();
    virtual ~ConnectionFinder();
    ConnectionFinder(const ConnectionFinder &) = delete;
    ConnectionFinder &operator=(const ConnectionFinder &) = delete;

    void SetAborter(Aborter *aborter) { m_aborter = aborter; }
    void SetProxy(const ProxyInfo &proxy);
    void ClearProxy();

    // 0 when an answering address was found (then `result` holds it), -1 otherwise.
    int FindConnection(const std::string &address, const std::string &lastIp, Connection &result);

    Error GetLastError() const { return m_lastError; }
    const std::string &GetLastErrorMessage() const { return m_lastErrorMessage; }
    void ClearError();
    // The proxy through which the result was reached, or an empty one.
    const ProxyInfo &GetProxy() const { return m_resultProxy; }
    const std::string &GetServerId() const { return m_serverId; }
    void ClearResult();

    // Smaller is preferred.
    static int GetConnectionModeRank(ConnectMethod method);
    // 1 when b is preferred to a, -1 when a is, 0 when equal.
    static int IsConnectionBetter(ConnectMethod a, ConnectMethod b);

protected:
    // The test of one candidate; a seam so that the stage logic can be
    // exercised without a server.
    virtual AutoConnectWorker *CreateTestWorker(const std::string &ip, uint32_t port,
                                                const std::string &token, ConnectMethod method,
                                                const ProxyInfo *proxy);

private:
    void SetError(Error error, const std::string &message);

    StageManager m_stageManager;
    Aborter *m_aborter = nullptr;
    std::unique_ptr<ProxyInfo> m_proxy;
    ProxyInfo m_resultProxy;
    std::string m_serverId;
    Error m_lastError = ERR_NONE;
    std::string m_lastErrorMessage;
};

// Splits "name:port" at the last ':'. Without a ':' the name is the whole
// input and `port` is left as it is; an empty port text also leaves it. -1
// when the port text holds anything but digits.
int GetNameAndPort(const std::string &input, std::string &name, uint32_t &port);
