/*
 * Builds, once, a table that maps each server release (major, minor, mini, build) to the log types
 * that release accepts, and uses it to reshape a list of logs for an older server. The constructor
 * walks releases() in list order, growing one set of known types. It gives each release its own
 * copy of that set plus the release's rewrites. getTranslator picks the greatest release at or
 * below a version and wraps its map in a function. translateLog applies that function to each log
 * and erases the logs it refuses.
 */
#include "log/translate_log.h"

#include "core/lib/version/agent_version.h"

#include <string>
#include <utility>
#include <vector>

namespace {

// The agent's own build, as text. translateLog parses it with std::stol to compare it against the
// server's build.
const char *const kAgentBuild = vanenvk::kAgentVersionBuild;
const long kHighestTranslatedBuild = 2630;

struct Range {
    int first;
    int last;
};

// Each release: its key, the types it added to those of the release before it,
// and its rewrites.
struct Release {
    int major, minor, mini;
    long build;
    std::vector<Range> added;
    std::vector<std::pair<int, int>> rewrites;
};

// Pairs of (type written, type sent). Under kOldestRewrites, 6015 goes out as 6006. Under
// kMiddleRewrites, 6015 has no pair and passes unchanged, because the first release already knows
// it.
const std::vector<std::pair<int, int>> kOldestRewrites = {
    {6015, 6006}, {6016, 6006}, {6017, 6006}, {6020, 6006}, {6021, 6011}};
const std::vector<std::pair<int, int>> kMiddleRewrites = {{6020, 6006}, {6021, 6011}};
const std::vector<std::pair<int, int>> kNewestRewrites = {{6021, 6011}};

// A function-local static, built on first use.
const std::vector<Release> &releases() {
    static const std::vector<Release> list = {
        {2,
         1,
         0,
         985,
         {{1000, 1011}, {1101, 1108}, {1110, 1139}, {1201, 1211}, {1301, 1323}, {1401, 1404},
          {1501, 1501}, {1550, 1552}, {1602, 1602}, {1701, 1715}, {1801, 1804}, {1901, 1901},
          {2001, 2009}, {3001, 3059}, {3061, 3117}, {3500, 3500}, {4001, 4006}, {5001, 5007},
          {5010, 5015}, {6001, 6012}, {6015, 6017}, {6020, 6021}, {7001, 7035}, {8001, 8012},
          {8100, 8106}, {9013, 9013}, {9044, 9045}, {9071, 9074}, {9900, 9906}},
         kOldestRewrites},
        {2, 1, 0, 993, {{3118, 3119}}, kOldestRewrites},
        {2,
         1,
         1,
         1125,
         {{1324, 1326},
          {1553, 1553},
          {1716, 1716},
          {3120, 3121},
          {6013, 6014},
          {6018, 6018},
          {7036, 7043},
          {9075, 9077},
          {9088, 9088}},
         kMiddleRewrites},
        {2,
         2,
         1,
         2074,
         {{1140, 1141},
          {1143, 1145},
          {1212, 1215},
          {1327, 1337},
          {1554, 1556},
          {1717, 1718},
          {1805, 1805},
          {3122, 3176},
          {4007, 4015},
          {6019, 6019},
          {7044, 7083},
          {8013, 8013}},
         kMiddleRewrites},
        {2,
         3,
         0,
         2153,
         {{1719, 1720}, {2010, 2010}, {3177, 3179}, {7084, 7084}, {7500, 7502}},
         kMiddleRewrites},
        {2,
         4,
         0,
         2234,
         {{1012, 1014}, {1146, 1146}, {1780, 1780}, {3180, 3181}, {5016, 5016}, {9078, 9078}},
         kMiddleRewrites},
        {2, 4, 1, 2322, {{3182, 3183}, {5017, 5017}}, kMiddleRewrites},
        {2,
         5,
         0,
         2411,
         {{1721, 1721}, {3184, 3200}, {5018, 5018}, {7085, 7093}, {8107, 8107}},
         kMiddleRewrites},
        {2, 5, 0, 2614, {{3201, 3203}, {4016, 4016}, {7094, 7099}, {8014, 8016}}, kNewestRewrites},
    };
    return list;
}

} // namespace

namespace vanenvk {

VersionLogTypeTranslator *VersionLogTypeTranslator::getInstance() {
    static VersionLogTypeTranslator instance;
    return &instance;
}

VersionLogTypeTranslator::VersionLogTypeTranslator() {
    RewriteMap known;
    for (const Release &release : releases()) {
        // Every release knows all types of the one before it.
        for (const Range &range : release.added) {
            for (int type = range.first; type <= range.last; ++type)
                known[static_cast<LogType>(type)] = static_cast<LogType>(type);
        }
        // Each release gets a fresh map: identity for every known type, then its rewrites
        // overwrite those few entries.
        RewriteMap map;
        for (const auto &entry : known)
            map[entry.first] = entry.first;
        for (const auto &rewrite : release.rewrites)
            map[static_cast<LogType>(rewrite.first)] = static_cast<LogType>(rewrite.second);
        // Tuple keys order by major, then minor, mini and build. Two entries can therefore share
        // 2.5.0 and differ only in build, such as 2411 and 2614.
        m_table[VersionKey(release.major, release.minor, release.mini, release.build)] =
            std::move(map);
    }
}

std::function<int(LogType &)>
VersionLogTypeTranslator::getTranslator(const VersionKey &version) const {
    // upper_bound gives the first release above the version. For (2, 3, 5, 2200) that is (2, 4, 0,
    // 2234), and std::prev gives (2, 3, 0, 2153). A version below (2, 1, 0, 985) leaves `above` at
    // begin.
    auto above = m_table.upper_bound(version);
    if (above == m_table.begin())
        return translatorNone;
    // The map is copied into the closure, so the returned function does not refer back into
    // m_table.
    const RewriteMap map = std::prev(above)->second;
    return [map](LogType &type) {
        auto found = map.find(type);
        // A type missing from the map, which is one added by a later release, is refused with -1.
        // translateLog erases such logs.
        if (found == map.end())
            return -1;
        type = found->second;
        return 0;
    };
}

// Used below the first release: every type is kept as it is.
int translatorNone(LogType &) {
    return 0;
}

} // namespace vanenvk

void translateLog(const VersionInfo &server, std::list<LogData> &logs) {
    // Only the last four digits of the build are compared. For example, 12074 becomes 2074, which
    // then selects the release keyed with build 2074.
    const long build = static_cast<long>(server.build_number % 10000);
    if (build > kHighestTranslatedBuild)
        return;
    // For example, with the agent's build at 2500, a server build of 2500 or more keeps every log
    // and type.
    if (build >= std::stol(kAgentBuild))
        return;
    const std::function<int(vanenvk::LogType &)> rewrite =
        vanenvk::VersionLogTypeTranslator::getInstance()->getTranslator(
            vanenvk::VersionLogTypeTranslator::VersionKey(server.major, server.minor, server.mini,
                                                          build));
    // erase returns the following element, so the walk goes on without skipping, and the surviving
    // logs keep their order.
    for (auto it = logs.begin(); it != logs.end();) {
        if (rewrite(it->type) < 0)
            it = logs.erase(it);
        else
            ++it;
    }
}
