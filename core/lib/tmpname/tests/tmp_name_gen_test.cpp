#include "core/lib/tmpname/tmp_name_gen.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

bool isName(const std::string &name) {
    return name.size() == 8 &&
           name.find_first_not_of(
               "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_") ==
               std::string::npos;
}

} // namespace

// The sequence of a key is fixed: these names were worked out independently from the
// key schedule (zero-filled key), the six-byte draws and the 6-bit packing.
TEST(TmpNameGen, SameKeyGivesTheSameKnownSequence) {
    const std::pair<const char *, std::vector<std::string>> cases[] = {
        {"1700000000-123456", {"4e-5Metp", "J8x3FAX9", "2SrkJCfK", "rl5LIP9j"}},
        {"", {"Txy9gqcT", "skk0mLmt"}},
    };
    for (const auto &c : cases) {
        TmpNameGen first(c.first);
        TmpNameGen second(c.first);
        for (const std::string &expected : c.second) {
            EXPECT_EQ(first.getTmpName(), expected) << c.first;
            EXPECT_EQ(second.getTmpName(), expected) << c.first;
        }
    }
}

TEST(TmpNameGen, ProcessInstanceGivesWellFormedDistinctNames) {
    TmpNameGen &gen = TmpNameGen::getInstance();
    EXPECT_EQ(&gen, &TmpNameGen::getInstance());
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string name = gen.getTmpName();
        ASSERT_TRUE(isName(name)) << name;
        seen.insert(name);
    }
    EXPECT_EQ(seen.size(), 2000u);

    const std::string path = gen.getTmpPath("/tmp/cache");
    EXPECT_EQ(path.rfind("/tmp/cache-", 0), 0u) << path;
    EXPECT_TRUE(isName(path.substr(11))) << path;
    const std::string bare = gen.getTmpPath("");
    EXPECT_EQ(bare[0], '-');
    EXPECT_TRUE(isName(bare.substr(1))) << bare;
}

TEST(TmpNameGen, KeysComeFromTheRandomSource) {
    char a[64];
    char b[64];
    const int length = TmpNameGen::get_key(a, sizeof(a));
    TmpNameGen::get_key(b, sizeof(b));
    EXPECT_EQ(static_cast<size_t>(length), std::strlen(a));
    EXPECT_STRNE(a, b);
    EXPECT_NE(std::strchr(a, '-'), nullptr);
    // A short buffer is filled and terminated; the length needed is still told.
    char small[5];
    const int needed = TmpNameGen::get_key(small, sizeof(small));
    EXPECT_EQ(std::strlen(small), 4u);
    EXPECT_GT(needed, 4);
}

// Concurrent draws come from the one sequence: together they are exactly the
// names a single thread would have drawn.
TEST(TmpNameGen, ConcurrentDrawsShareOneSequence) {
    constexpr int kThreads = 8;
    constexpr int kEach = 500;
    TmpNameGen reference("shared key");
    std::multiset<std::string> expected;
    for (int i = 0; i < kThreads * kEach; ++i) {
        expected.insert(reference.getTmpName());
    }
    TmpNameGen shared("shared key");
    std::vector<std::vector<std::string>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                drawn[t].push_back(shared.getTmpName());
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    std::multiset<std::string> got;
    for (const auto &names : drawn) {
        got.insert(names.begin(), names.end());
    }
    EXPECT_EQ(got, expected);
}
