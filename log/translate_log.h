#pragma once

#include "shared-struct/log-db-data.h"
#include "shared-struct/log_type.h"

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <tuple>

// The server version of the stored link, as the log reporter passes it.
struct VersionInfo {
    int32_t major = 0;
    int32_t minor = 0;
    int32_t mini = 0;
    int64_t build_number = 0;
};

namespace vanenvk {

// Servers of older releases know fewer log types than the agent writes. For
// each known server release this holds the types it understands and the few
// that must be rewritten for it. Built once, read-only afterwards.
class VersionLogTypeTranslator {
public:
    typedef std::tuple<int, int, int, long> VersionKey;
    typedef std::map<LogType, LogType> RewriteMap;

    static VersionLogTypeTranslator *getInstance();

    // The rewrite for a server of that version: the entry of the greatest
    // release at or below it, or translatorNone below every release. A rewrite
    // replaces the type and returns 0, or returns -1 for a type the server does
    // not know. The function owns a copy of its table.
    std::function<int(LogType &)> getTranslator(const VersionKey &version) const;

    VersionLogTypeTranslator(const VersionLogTypeTranslator &) = delete;
    VersionLogTypeTranslator &operator=(const VersionLogTypeTranslator &) = delete;

private:
    VersionLogTypeTranslator();

    std::map<VersionKey, RewriteMap> m_table;
};

// Leaves the type alone: 0.
int translatorNone(LogType &type);

} // namespace vanenvk

// Rewrites the types of the logs for the server's release and removes the logs
// it cannot take; the order of the rest is kept. Servers newer than the table
// (build modulo 10000 above 2630, or not below the agent's own build) get the
// list unchanged.
void translateLog(const VersionInfo &server, std::list<LogData> &logs);
