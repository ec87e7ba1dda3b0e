// Control of the simulated host for tests and the testbed: the trusted root
// store, kept in the host state so every process of the host sees it, as an
// administrator adding a root does.
#pragma once

#include <string>

#include "base/error.h"

namespace winsim::sim {

// Adds each certificate of a PEM file to the ROOT store (once each).
base::Error installRootCertificates(const std::string& pemFile);
base::Error clearRootCertificates();

}  // namespace winsim::sim
