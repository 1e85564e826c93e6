#pragma once

#include <mutex>

typedef int ShutdownStatus;

// Where other platforms hold back a shutdown while a backup runs. The Mac
// does not, so the status stays at 1 and the operations do nothing.
class ShutdownManager {
public:
    static ShutdownManager &getInstance();

    void setShutdownStatus(ShutdownStatus status);
    void pushShutdown();
    void shutdown();

    ShutdownManager(const ShutdownManager &) = delete;
    ShutdownManager &operator=(const ShutdownManager &) = delete;

private:
    ShutdownManager() = default;

    std::mutex m_mutex;
    ShutdownStatus m_status = 1;
};
