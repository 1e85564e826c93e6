#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

// The notification centre that carries system-wide notifications (such as a
// change of the appearance) to every observer of the simulated Mac. A
// notification is delivered at once on the thread that posts it; on a Mac it
// arrives on the observer's main run loop, so post from the interface thread.
class NSDistributedNotificationCenter {
public:
    using Selector = std::function<void()>;

    static NSDistributedNotificationCenter &defaultCenter();

    // Registers `observer` for notifications of `name` from any sender.
    void addObserver(const void *observer, Selector selector, const std::string &name);
    // Ends every registration of `observer` for `name`.
    void removeObserver(const void *observer, const std::string &name);
    void postNotificationName(const std::string &name);

    // Registrations held now (tests).
    size_t observerCount(const std::string &name) const;

private:
    NSDistributedNotificationCenter() = default;

    struct Registration {
        const void *observer;
        Selector selector;
        std::string name;
    };
    mutable std::mutex m_mutex;
    std::vector<Registration> m_registrations;
};
