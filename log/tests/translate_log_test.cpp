/*
 * Tests translateLog, which adapts a list of logs to a server version by rewriting some types and
 * dropping others. It also tests the VersionLogTypeTranslator singleton, which hands out a rewrite
 * function per release key. The helpers build logs whose event records their position, so a test
 * can see which entries survived and in what order. A rewrite returns 0 for a type its release
 * keeps, changing the type in place when needed, and -1 for the types listed as never known.
 */
#include "log/translate_log.h"

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

using vanenvk::LogType;
using vanenvk::VersionLogTypeTranslator;

namespace {

// Each event records the entry's index, so the third entry gets {"n": 2}.
std::list<LogData> logsOf(const std::vector<int> &types) {
    std::list<LogData> logs;
    int n = 0;
    for (int type : types) {
        LogData log;
        log.type = static_cast<LogType>(type);
        log.event = "{\"n\": " + std::to_string(n++) + "}";
        logs.push_back(log);
    }
    return logs;
}

std::vector<int> typesOf(const std::list<LogData> &logs) {
    std::vector<int> types;
    for (const LogData &log : logs)
        types.push_back(log.type);
    return types;
}

VersionInfo version(int major, int minor, int mini, int64_t build) {
    VersionInfo v;
    v.major = major;
    v.minor = minor;
    v.mini = mini;
    v.build_number = build;
    return v;
}

} // namespace

TEST(TranslateLog, ServerExamples) {
    struct Case {
        VersionInfo server;
        std::vector<int> in;
        std::vector<int> out;
    };
    // Build 990 traced: 6015, 6016, 6017 and 6020 become 6006, 6021 becomes 6011, 3118 is dropped
    // and 1101 stays, so seven logs become six. Build 12614 counts as 2614, and 10420 as 420.
    const Case cases[] = {
        // Too new to translate: nothing changes, whatever the type.
        {version(2, 1, 0, 2631), {6020, 7109, 1}, {6020, 7109, 1}},
        {version(2, 1, 0, 19999), {6020, 7109}, {6020, 7109}},
        // The oldest releases: five rewrites; 3118 arrives only with build 993.
        {version(2, 1, 0, 990),
         {6015, 6016, 6017, 6020, 6021, 3118, 1101},
         {6006, 6006, 6006, 6006, 6011, 1101}},
        {version(2, 1, 0, 993), {3118, 6015}, {3118, 6006}},
        {version(2, 2, 1, 2100), {6020, 6017, 7090, 7044}, {6006, 6017, 7044}},
        {version(2, 5, 0, 2500), {6020, 3201, 3200}, {6006, 3200}},
        {version(2, 5, 0, 2630), {6020, 6021, 7099, 7100, 7109}, {6020, 6011, 7099}},
        // The build is taken modulo 10000, for the limit and for the key.
        {version(2, 5, 0, 12614), {6020, 6021, 1781}, {6020, 6011}},
        {version(3, 0, 0, 10420), {6020, 6021, 3204}, {6020, 6011}},
        // Below every release, and a version never learned: unchanged.
        {version(2, 0, 9, 2000), {6020, 7109, 42}, {6020, 7109, 42}},
        {version(0, 0, 0, 0), {6020, 7109}, {6020, 7109}},
        // Nothing the server knows: the list empties.
        {version(2, 1, 0, 985), {1781, 3204, 7100}, {}},
    };
    for (const Case &c : cases) {
        std::list<LogData> logs = logsOf(c.in);
        translateLog(c.server, logs);
        EXPECT_EQ(typesOf(logs), c.out) << c.server.major << "." << c.server.minor << "."
                                        << c.server.mini << " build " << c.server.build_number;
    }
}

TEST(TranslateLog, RemainingLogsKeepTheirOrderAndContent) {
    std::list<LogData> logs = logsOf({1101, 3118, 6015, 7100, 1102});
    // The dropped 3118 (n 1) and 7100 (n 3) leave gaps, while 6015 is rewritten in place and keeps
    // its event, n 2.
    translateLog(version(2, 1, 0, 990), logs);
    std::vector<std::string> events;
    for (const LogData &log : logs)
        events.push_back(log.event);
    EXPECT_EQ(events, (std::vector<std::string>{"{\"n\": 0}", "{\"n\": 2}", "{\"n\": 4}"}));
    EXPECT_EQ(typesOf(logs), (std::vector<int>{1101, 6006, 1102}));
}

TEST(VersionLogTypeTranslator, EachReleaseKnowsItsTypes) {
    struct Case {
        VersionLogTypeTranslator::VersionKey key;
        int known;
    };
    const Case cases[] = {
        {{2, 1, 0, 985}, 343},  {{2, 1, 0, 993}, 345},  {{2, 1, 1, 1125}, 367},
        {{2, 2, 1, 2074}, 499}, {{2, 3, 0, 2153}, 509}, {{2, 4, 0, 2234}, 518},
        {{2, 4, 1, 2322}, 521}, {{2, 5, 0, 2411}, 550}, {{2, 5, 0, 2614}, 563},
    };
    const std::vector<int> neverKnown = {1781, 1782, 3204, 3205, 7100, 7105, 7109};
    VersionLogTypeTranslator *translator = VersionLogTypeTranslator::getInstance();
    // Two calls must return the same pointer, so there is one shared instance.
    EXPECT_EQ(translator, VersionLogTypeTranslator::getInstance());
    for (const Case &c : cases) {
        auto rewrite = translator->getTranslator(c.key);
        int known = 0;
        // A release's count is the number of types from 0 to 10000 whose rewrite returns 0. t is
        // rebuilt each round, so an in-place change does not affect the next type.
        for (int type = 0; type <= 10000; ++type) {
            LogType t = static_cast<LogType>(type);
            known += rewrite(t) == 0;
        }
        EXPECT_EQ(known, c.known) << std::get<3>(c.key);
        for (int type : neverKnown) {
            LogType t = static_cast<LogType>(type);
            EXPECT_EQ(rewrite(t), -1) << type;
            // An unknown type gets -1 and is left exactly as it was.
            EXPECT_EQ(t, type);
        }
    }
}

TEST(VersionLogTypeTranslator, RewriteOutlivesItsLookup) {
    // The std::function is used after getTranslator has returned, so it must stay callable on its
    // own.
    std::function<int(LogType &)> rewrite =
        VersionLogTypeTranslator::getInstance()->getTranslator({2, 1, 1, 99999});
    LogType type = static_cast<LogType>(6021);
    // Under this key, 6021 is rewritten to 6011 in place while 6017 passes through unchanged, and
    // both calls return 0.
    EXPECT_EQ(rewrite(type), 0);
    EXPECT_EQ(type, 6011);
    type = static_cast<LogType>(6017);
    EXPECT_EQ(rewrite(type), 0);
    EXPECT_EQ(type, 6017);

    LogType untouched = static_cast<LogType>(12345);
    // translatorNone returns 0 and leaves any type as it is, even one above 10000.
    EXPECT_EQ(vanenvk::translatorNone(untouched), 0);
    EXPECT_EQ(untouched, 12345);
    // Build 984 lies below the oldest key counted above (985), and its rewrite leaves 12345
    // unchanged and returns 0.
    rewrite = VersionLogTypeTranslator::getInstance()->getTranslator({2, 1, 0, 984});
    EXPECT_EQ(rewrite(untouched), 0);
    EXPECT_EQ(untouched, 12345);
}
