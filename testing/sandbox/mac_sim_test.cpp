/*
 * Gives each test a simulated Mac in its own folder: SetUp points HALCYRA_ROOT there and starts
 * the sandbox, and TearDown stops it.
 */
#include "testing/sandbox/mac_sim_test.h"

namespace vanetest {

void MacSimTest::SetUp() {
    m_env = std::make_unique<ScopedEnv>("HALCYRA_ROOT", m_dir.path());
    m_sandbox = std::make_unique<MacSandbox>(m_dir.path());
    std::string error;
    ASSERT_TRUE(m_sandbox->start(fixtureName(), error)) << error;
}

void MacSimTest::TearDown() {
    std::string error;
    if (m_sandbox) {
        EXPECT_TRUE(m_sandbox->stop(error)) << error;
    }
    // Released in the reverse order of SetUp, so the sandbox is gone before the environment
    // variable's scope ends.
    m_sandbox.reset();
    m_env.reset();
}

} // namespace vanetest
