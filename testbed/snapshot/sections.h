// The parts of a snapshot, each appending its lines.
#pragma once

#include <chrono>
#include <string>

#include "testbed/snapshot/snapshot.h"

namespace tessaline::testbed::snapshot {

// Waits (up to limit) until no address is still in duplicate detection: its
// local route only appears once that ends. The value is the last listing of
// the addresses (iproute2's JSON), which kernelAddresses reads.
base::Result<std::string> settleAddresses(const std::string& netns,
                                          std::chrono::milliseconds limit);

base::Error kernelRoutes(const std::string& netns, Lines& out);
base::Error kernelAddresses(const std::string& listing, Lines& out);
base::Error kernelLinks(const std::string& netns, Lines& out);
base::Error dnsListeners(const std::string& netns, Lines& out);
base::Error firewallRules(const std::string& netns, Lines& out);
base::Error hostRecords(const std::string& hostDir, Lines& out);
base::Error registryNameServers(const std::string& hostDir, Lines& out);
base::Error runFolderFiles(const std::string& folder, Lines& out);

}  // namespace tessaline::testbed::snapshot
