#include "platform/mac/hidden_user.h"

#include "testing/support/page_faults.h"

#include <gtest/gtest.h>

namespace {

// The checks that run programs are asked on the daemon's main loop, beside
// backups: running one must not leave the daemon's memory to be copied on its
// next write (as a fork does), and the program still gets its input and
// hands back its output and error output together.
TEST(HiddenUserRunProgram, RunsAProgramWithoutCopyingTheCallersMemory) {
    const size_t pages = 8192;
    hidden_user::RunResult run;
    const long copied = vanetest::faultsOfWritingPagesAfter(pages, [&] {
        run = hidden_user::runProgram({"/bin/sh", "-c", "cat; echo to-err >&2; exit 4"},
                                      "from input\n");
    });
    EXPECT_EQ(run.status, 4);
    EXPECT_EQ(run.output, "from input\nto-err\n");
    EXPECT_GE(copied, 0);
    EXPECT_LT(copied, static_cast<long>(pages / 16))
        << "writing " << pages << " pages after a program ran faulted " << copied << " times";

    EXPECT_EQ(hidden_user::runProgram({"/nonexistent/tool"}).status, -1);
}

} // namespace
