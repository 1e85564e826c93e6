/*
 * FlagAborter, used through the Aborter interface, aborts while the int it points to is -1 and not
 * while that int is 0. A default one does not abort.
 */
#include "lib/utils/flag_aborter.h"

#include <gtest/gtest.h>

namespace {

TEST(FlagAborterTest, FollowsTheFlagItPointsTo) {
    FlagAborter none;
    EXPECT_FALSE(none.ShouldAbort());

    int flag = 0;
    FlagAborter aborter(&flag);
    Aborter &asInterface = aborter;
    EXPECT_FALSE(asInterface.ShouldAbort());
    flag = -1;
    EXPECT_TRUE(asInterface.ShouldAbort());
    flag = 0;
    EXPECT_FALSE(asInterface.ShouldAbort());
}

} // namespace
