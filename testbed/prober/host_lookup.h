// A lookup through the host's DNS client, the Winsock face's getaddrinfo.
#pragma once

#include <string>

#include "base/error.h"

namespace tessaline::testbed {

// The first address the host's resolver gives for name, as text.
base::Result<std::string> lookUpThroughHost(const std::string& name);

}  // namespace tessaline::testbed
