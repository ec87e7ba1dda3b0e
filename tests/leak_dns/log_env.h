// A private host folder and diagnostic log per test, and the lines logged:
// the network configuration suites' fixture.
#pragma once

#include "tests/netconfig/test_env.h"

namespace leakdnstest {

using logTest = nctest::netconfigTest;

}  // namespace leakdnstest
