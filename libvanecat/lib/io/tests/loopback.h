#pragma once

// Moved to the shared test support; the names stay reachable as cattest:: too.

#include "testing/support/loopback.h"

namespace cattest {
using namespace vanetest;
} // namespace cattest
