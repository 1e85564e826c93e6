/*
 * Resolves a command type to a handler. create looks first in a mutex-guarded map of test
 * overrides, then walks the installed entries in order. A known type whose entry has no factory
 * gets the base AsyncHandler. The entry range itself is read without any lock.
 */
#include "threads/async_handler_table.h"

#include <map>
#include <mutex>

namespace {

// Both stay null until install, so begin equals end and find returns null for every type.
const AsyncHandlerTable::Entry *g_begin = nullptr;
const AsyncHandlerTable::Entry *g_end = nullptr;

std::mutex g_overrideMutex;
using Overrides = std::map<std::string, std::function<std::unique_ptr<AsyncHandler>()>>;

// Made at first use: a program may replace a handler from an object of its
// own built before main, and so maybe before a map at this scope would be.
Overrides &overrides() {
    static Overrides map;
    return map;
}

} // namespace

void AsyncHandlerTable::install(const Entry *begin, const Entry *end) {
    g_begin = begin;
    g_end = end;
}

const AsyncHandlerTable::Entry *AsyncHandlerTable::begin() {
    return g_begin;
}

const AsyncHandlerTable::Entry *AsyncHandlerTable::end() {
    return g_end;
}

const AsyncHandlerTable::Entry *AsyncHandlerTable::find(const std::string &type) {
    for (const Entry *entry = begin(); entry != end(); ++entry) {
        if (type == entry->type) {
            return entry;
        }
    }
    return nullptr;
}

std::unique_ptr<AsyncHandler> AsyncHandlerTable::create(const std::string &type) {
    {
        std::lock_guard<std::mutex> lock(g_overrideMutex);
        auto it = overrides().find(type);
        if (it != overrides().end()) {
            // The factory runs while the mutex is still held.
            return it->second();
        }
    }
    const Entry *entry = find(type);
    if (entry == nullptr) {
        return nullptr;
    }
    return entry->create != nullptr ? entry->create() : std::make_unique<AsyncHandler>();
}

AsyncHandlerTable::ScopedOverride::ScopedOverride(
    std::string type, std::function<std::unique_ptr<AsyncHandler>()> factory)
    : m_type(std::move(type)) {
    std::lock_guard<std::mutex> lock(g_overrideMutex);
    // A second override of the same type replaces the first.
    overrides()[m_type] = std::move(factory);
}

AsyncHandlerTable::ScopedOverride::~ScopedOverride() {
    std::lock_guard<std::mutex> lock(g_overrideMutex);
    overrides().erase(m_type);
}
