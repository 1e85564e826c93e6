#pragma once

#include "testing/sandbox/mac_sandbox.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vanetest {

// A GoogleTest fixture whose tests run against a simulated Mac: a fresh
// sandbox folder, HALCYRA_ROOT pointing at it for the test's duration, the
// tools installed and macsimd started on fixtureName().
class MacSimTest : public ::testing::Test {
protected:
    virtual std::string fixtureName() const { return "apple-silicon"; }

    void SetUp() override;
    void TearDown() override;

    const std::string &root() const { return m_dir.path(); }
    MacSandbox &sandbox() { return *m_sandbox; }

private:
    TempDir m_dir;
    std::unique_ptr<ScopedEnv> m_env;
    std::unique_ptr<MacSandbox> m_sandbox;
};

} // namespace vanetest
