// The stub resolver of a client namespace: 127.0.0.53:53 over UDP and TCP,
// answering through the simulated host's DNS client, so that an ordinary
// program run in the namespace resolves as a Windows program would.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "testbed/topology/dns_server.h"

namespace tessaline::testbed {

inline constexpr const char* kStubAddress = "127.0.0.53";

base::Result<std::unique_ptr<DnsServer>> startHostStub(const std::string& clientNamespace);

// /etc/netns/<namespace>/resolv.conf naming the stub, which `ip netns exec`
// puts in place of the machine's; and its removal with the folder.
base::Error writeNamespaceResolvConf(const std::string& netns);
base::Error removeNamespaceResolvConf(const std::string& netns);

}  // namespace tessaline::testbed
