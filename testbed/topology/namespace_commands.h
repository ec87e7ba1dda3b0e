// Commands the topology's parts run in one of its namespaces, shared by the
// topology and the links it adds later.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tessaline::testbed {

// `ip -n ns <args>`.
base::Error ipIn(const std::string& ns, const std::vector<std::string>& args);
// Waits until every link of the calling thread's namespace is up and running.
base::Error waitLinksRunning();

}  // namespace tessaline::testbed
