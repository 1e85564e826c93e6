#pragma once

// The certificate builder lives in the shared test support; these names stay
// for the TLS tests that use them.

#include "testing/support/test_certificates.h"

namespace cattest {

using vanetest::CertDeleter;
using vanetest::CertPtr;
using vanetest::CertSpec;
using vanetest::issue;
using vanetest::KeyDeleter;
using vanetest::KeyPtr;
using vanetest::newKey;
using vanetest::TestPki;
using vanetest::writeCert;
using vanetest::writeKey;

} // namespace cattest
