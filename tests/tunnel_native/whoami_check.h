// Test tooling: the internet host's who-am-i asked over TCP from the calling
// thread's namespace, and the address it saw compared with the one traffic
// should carry (the tunnel's).
#pragma once

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "testbed/topology/topology.h"
#include "testbed/whoami/whoami_reply.h"
#include "tests/tunnel_native/awg_node.h"

namespace tunneltest {

// An assertion result, not an ASSERT: a failure inside a helper would leave
// only the helper; the caller's ASSERT_TRUE stops the test.
inline ::testing::AssertionResult whoamiTcpSees(const std::string& address,
                                                std::chrono::milliseconds limit) {
  auto seen = askWhoamiTcp(tessaline::testbed::Topology::internetHostAddress(),
                           tessaline::testbed::kWhoamiTcpPort, limit);
  if (!seen.ok()) return ::testing::AssertionFailure() << seen.error().message();
  auto parsed = tessaline::testbed::parseWhoamiReply(*seen);
  if (!parsed.ok()) return ::testing::AssertionFailure() << "unreadable reply: " << *seen;
  if (parsed->address.String() != address) {
    return ::testing::AssertionFailure()
           << "seen from " << parsed->address.String() << ", not " << address << ": " << *seen;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace tunneltest
