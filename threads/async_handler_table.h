#pragma once

#include "threads/async_handler.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

// Which handler class runs an asynchronous command, by the command's type.
class AsyncHandlerTable {
public:
    using Factory = std::unique_ptr<AsyncHandler> (*)();

    struct Entry {
        const char *type;
        const char *className;
        // Null while the class is not built yet: its commands run the base
        // handler, which logs and reports them done.
        Factory create;
    };

    // The program names its handler classes once, before any worker runs;
    // until then the table knows no type. The entries must outlive the table.
    static void install(const Entry *begin, const Entry *end);

    // The entries in the order they are matched.
    static const Entry *begin();
    static const Entry *end();
    static const Entry *find(const std::string &type);

    // A new handler for the type; null when the table does not know the type
    // and no test replaces it.
    static std::unique_ptr<AsyncHandler> create(const std::string &type);

    // For tests: handlers of `type` come from `factory` while the object lives.
    class ScopedOverride {
    public:
        ScopedOverride(std::string type, std::function<std::unique_ptr<AsyncHandler>()> factory);
        ~ScopedOverride();
        ScopedOverride(const ScopedOverride &) = delete;
        ScopedOverride &operator=(const ScopedOverride &) = delete;

    private:
        std::string m_type;
    };
};
