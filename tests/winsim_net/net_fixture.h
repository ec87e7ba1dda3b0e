// A topology per test, with this thread inside its client namespace.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/win/iphlpapi.h"
#include "platform/winsim/net_internal.h"
#include "testbed/topology/topology.h"

namespace nettest {

inline win::SOCKADDR_INET addr(const std::string& text) {
  win::SOCKADDR_INET sa{};
  auto a = winsim::net::IpAddr::parse(text);
  EXPECT_TRUE(a) << text;
  if (a) winsim::net::toSockaddr(*a, sa);
  return sa;
}

// A route row as a caller fills one for CreateIpForwardEntry2.
inline win::MIB_IPFORWARD_ROW2 routeRow(uint64_t luid, const std::string& prefix, int length,
                                        const std::string& nextHop, uint32_t metric) {
  win::MIB_IPFORWARD_ROW2 row;
  win::InitializeIpForwardEntry(&row);
  row.InterfaceLuid.Value = luid;
  row.DestinationPrefix.Prefix = addr(prefix);
  row.DestinationPrefix.PrefixLength = static_cast<win::UINT8>(length);
  row.NextHop = addr(nextHop);
  row.Metric = metric;
  return row;
}

inline std::string text(const win::SOCKADDR_INET& sa) {
  winsim::net::IpAddr a;
  return winsim::net::fromSockaddr(sa, a) ? a.str() : "";
}

class ClientNamespaceTest : public ::testing::Test {
 protected:
  virtual tessaline::testbed::TopologyOptions options() { return {}; }

  void SetUp() override {
    if (!tessaline::testbed::topologySupported()) {
      GTEST_SKIP() << "needs root and iproute2";
    }
    auto t = tessaline::testbed::Topology::build(options());
    ASSERT_TRUE(t) << t.error().message();
    topo = std::move(*t);
    auto s = tessaline::testbed::NamespaceScope::enter(topo->clientNamespace());
    ASSERT_TRUE(s) << s.error().message();
    scope = std::move(*s);
  }

  void TearDown() override {
    scope.reset();
    if (topo) {
      EXPECT_FALSE(topo->teardown());
    }
  }

  const tessaline::testbed::PhysicalAdapter& eth() { return topo->adapters().at(0); }

  // The client namespace's own view of a command's output.
  std::string ipOutput(std::vector<std::string> args) {
    std::vector<std::string> argv{"ip", "-n", topo->clientNamespace()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = tessaline::testbed::runCommand(argv);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : "";
  }

  std::unique_ptr<tessaline::testbed::Topology> topo;
  std::unique_ptr<tessaline::testbed::NamespaceScope> scope;
};

}  // namespace nettest
