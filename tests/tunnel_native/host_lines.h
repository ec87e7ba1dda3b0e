// Test tooling: the host snapshot as the tunnel tests compare it.
#pragma once

#include <string>

#include "testbed/snapshot/snapshot.h"

namespace tunneltest {

// The snapshot without the parameter keys of interfaces that no longer
// exist: Windows keeps a removed adapter's key, and nothing reads it once
// its interface is gone.
tessaline::testbed::snapshot::Lines withoutRemovedInterfaceKeys(
    const tessaline::testbed::snapshot::Lines& lines);

}  // namespace tunneltest
