#pragma once

#include "backup_buffer/dedup_error.h"

#include <cstddef>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <utility>

namespace DedupEngine {

// Entries from the least recently used (front) to the most recently used
// (back), at most N of them; an optional callback sees every entry that is
// evicted, erased or cleared.
template <typename Key, typename Value, size_t N> class LRUCache {
public:
    using Entry = std::pair<Key, std::unique_ptr<Value>>;
    using Callback = std::function<void(const Key &, Value &)>;

    explicit LRUCache(Callback onEvict = Callback()) : m_onEvict(std::move(onEvict)) {}
    virtual ~LRUCache() = default;

    // Evicts the front entry first when full.
    Value &set(const Key &key, std::unique_ptr<Value> value) {
        if (m_index.size() >= N && !m_entries.empty()) {
            Entry &front = m_entries.front();
            if (m_onEvict) {
                m_onEvict(front.first, *front.second);
            }
            auto found = m_index.find(front.first);
            if (found == m_index.end()) {
                DEDUP_THROW(DedupEngine::DedupException, "Bug: key not exist");
            }
            m_index.erase(found);
            m_entries.pop_front();
        }
        return append(key, std::move(value));
    }

    void erase(const Key &key) {
        auto found = m_index.find(key);
        if (found == m_index.end()) {
            return;
        }
        if (m_onEvict) {
            m_onEvict(found->second->first, *found->second->second);
        }
        m_entries.erase(found->second);
        m_index.erase(found);
    }

    void clear() {
        if (m_onEvict) {
            for (Entry &entry : m_entries) {
                m_onEvict(entry.first, *entry.second);
            }
        }
        m_index.clear();
        m_entries.clear();
    }

    // Looks the key up and makes it the most recently used; null when absent.
    Value *get(const Key &key) {
        auto found = m_index.find(key);
        if (found == m_index.end()) {
            return nullptr;
        }
        m_entries.splice(m_entries.end(), m_entries, found->second);
        return found->second->second.get();
    }
    // Looks the key up without changing the order.
    Value *peek(const Key &key) const {
        auto found = m_index.find(key);
        return found == m_index.end() ? nullptr : found->second->second.get();
    }
    bool contains(const Key &key) const { return m_index.count(key) != 0; }
    size_t size() const { return m_index.size(); }
    bool empty() const { return m_index.empty(); }
    Entry &front() { return m_entries.front(); }

    // Takes an entry out without the callback; null when absent.
    std::unique_ptr<Value> take(const Key &key) {
        auto found = m_index.find(key);
        if (found == m_index.end()) {
            return nullptr;
        }
        std::unique_ptr<Value> value = std::move(found->second->second);
        m_entries.erase(found->second);
        m_index.erase(found);
        return value;
    }

    typename std::list<Entry>::const_iterator begin() const { return m_entries.begin(); }
    typename std::list<Entry>::const_iterator end() const { return m_entries.end(); }

protected:
    Value &append(const Key &key, std::unique_ptr<Value> value) {
        if (m_index.count(key) != 0) {
            DEDUP_THROW(DedupEngine::DedupException, "Cache key conflict");
        }
        m_entries.emplace_back(key, std::move(value));
        m_index.emplace(key, std::prev(m_entries.end()));
        return *m_entries.back().second;
    }

private:
    std::list<Entry> m_entries;
    std::map<Key, typename std::list<Entry>::iterator> m_index;
    Callback m_onEvict;
};

} // namespace DedupEngine
