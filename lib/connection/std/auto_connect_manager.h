#pragma once

#include <future>
#include <list>
#include <mutex>
#include <string>

#include "lib/connection/connect_method.h"

class Aborter;
class AutoConnectManager;

// What a successful connection test reports: where the server answered and how.
struct AutoConnectResult {
    std::string ip; // empty: no result
    int32_t port = 0;
    ConnectMethod method = 0;

    bool IsEmpty() const { return ip.empty(); }
    std::string ToString() const;
};

// One connection test, run once on a thread of its own. Subclasses put the
// test in DoTask and call SetSuccess when it works; they must watch the stop
// flag (or hand it to their transfers as the abort flag) so that Stop() ends
// them quickly.
class AutoConnectWorker {
public:
    AutoConnectWorker() = default;
    // Waits for the test's thread. A subclass whose DoTask uses its own members
    // must call WaitForTask() in its own destructor.
    virtual ~AutoConnectWorker();
    AutoConnectWorker(const AutoConnectWorker &) = delete;
    AutoConnectWorker &operator=(const AutoConnectWorker &) = delete;

    virtual void DoTask();

    void SetPriority(int priority) { m_priority = priority; }
    int GetPriority() const { return m_priority; }
    void Stop();
    void SetSuccess(const AutoConnectResult &result);
    bool IsSuccess();
    AutoConnectResult GetResult();
    // True from Start until DoTask has returned.
    bool IsRunning();

    // Runs DoTask on a new detached thread.
    void Start();
    void WaitForTask();

protected:
    bool IsStopRequested() const;

    // Handed to the test's transfers as their abort flag: non-zero stops them.
    int m_stop = 0;

private:
    friend class AutoConnectManager;

    std::future<void> m_future;
    std::mutex m_mutex; // guards m_future and m_result
    int m_priority = 0;
    AutoConnectResult m_result;
    AutoConnectManager *m_manager = nullptr;
};

// Runs a set of connection tests at once and picks the preferred success: a
// smaller priority number wins, and a success counts only once every test of
// a smaller number has ended without one.
class AutoConnectManager {
public:
    AutoConnectManager() = default;
    ~AutoConnectManager();
    AutoConnectManager(const AutoConnectManager &) = delete;
    AutoConnectManager &operator=(const AutoConnectManager &) = delete;

    // Both take ownership of the test; 0.
    int AddTest(AutoConnectWorker *worker);
    int AddTask(AutoConnectWorker *worker);
    void SetAborter(Aborter *aborter) { m_aborter = aborter; }

    // Runs every test and fills `result` with the chosen success: 0, or -1 when
    // no test succeeded (or there was none). Returns only once every test's
    // thread has ended; the tests are deleted.
    int TestConnection(AutoConnectResult &result);

    void Run();
    bool IsTestCompleted();
    void StopRunningTasks();
    void Join();
    void Cleanup(AutoConnectResult &result);
    static bool CompareTasks(const AutoConnectWorker *a, const AutoConnectWorker *b);

private:
    std::list<AutoConnectWorker *> m_tests;
    Aborter *m_aborter = nullptr;
};
