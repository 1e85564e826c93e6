/*
 * Keeps observer registrations in a mutex-guarded vector. A post copies the matching selectors
 * under the lock and calls them after the lock is released, in the order the registrations were
 * added.
 */
#include "macsim/ns_distributed_notification_center.h"

#include <algorithm>

NSDistributedNotificationCenter &NSDistributedNotificationCenter::defaultCenter() {
    static NSDistributedNotificationCenter instance;
    return instance;
}

// Duplicates are not checked, so adding the same observer and name twice makes one post call it
// twice.
void NSDistributedNotificationCenter::addObserver(const void *observer, Selector selector,
                                                  const std::string &name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_registrations.push_back({observer, std::move(selector), name});
}

void NSDistributedNotificationCenter::removeObserver(const void *observer,
                                                     const std::string &name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Erase-remove drops every matching registration, not only the first. Removing a pair that is
    // not registered does nothing.
    m_registrations.erase(std::remove_if(m_registrations.begin(), m_registrations.end(),
                                         [&](const Registration &r) {
                                             return r.observer == observer && r.name == name;
                                         }),
                          m_registrations.end());
}

void NSDistributedNotificationCenter::postNotificationName(const std::string &name) {
    std::vector<Selector> selectors;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Registration &r : m_registrations) {
            if (r.name == name) {
                // The selector is copied, so it stays callable even if its registration is removed
                // during delivery.
                selectors.push_back(r.selector);
            }
        }
    }
    // Outside the lock: an observer may remove itself from its selector.
    for (const Selector &selector : selectors) {
        selector();
    }
}

// Counts registrations, not distinct observers, so an observer added twice counts twice.
size_t NSDistributedNotificationCenter::observerCount(const std::string &name) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<size_t>(
        std::count_if(m_registrations.begin(), m_registrations.end(),
                      [&](const Registration &r) { return r.name == name; }));
}
