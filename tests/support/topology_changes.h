// Changes tests make to a topology's world, shared by the suites that need
// the same one.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "testbed/topology/child_process.h"
#include "testbed/topology/topology.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_default_capture_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"

namespace testsupport {

// One kernel ::/0 with two nexthops on the first adapter's link.
inline void addMultipathIPv6Default(tessaline::testbed::Topology& t) {
  using tessaline::testbed::runCommand;
  const auto& eth = t.adapters()[0];
  const std::string second = "2001:db8:1::3";
  auto isp = runCommand(
      {"ip", "-n", t.ispNamespace(), "addr", "add", second + "/64", "dev", eth.ispPeer, "nodad"});
  ASSERT_TRUE(isp) << isp.error().message();
  auto mp = runCommand({"ip",
                        "-n",
                        t.clientNamespace(),
                        "-6",
                        "route",
                        "replace",
                        "default",
                        "proto",
                        "static",
                        "metric",
                        std::to_string(eth.interfaceMetric),
                        "nexthop",
                        "via",
                        eth.gateway6,
                        "dev",
                        eth.kernelName,
                        "nexthop",
                        "via",
                        second,
                        "dev",
                        eth.kernelName});
  ASSERT_TRUE(mp) << mp.error().message();
}

// Moves the adapter's ::/0 to another route metric, through the host.
inline void rewriteIPv6Default(const tessaline::testbed::PhysicalAdapter& a, uint32_t metric) {
  win::MIB_IPFORWARD_ROW2 row;
  win::InitializeIpForwardEntry(&row);
  row.InterfaceLuid.Value = a.luid;
  row.DestinationPrefix.Prefix.si_family = tessaline::familyIPv6;
  row.NextHop = tessaline::nextHopToRow(*base::ipAddress::parse(a.gateway6));
  ASSERT_EQ(win::GetIpForwardEntry2(&row), 0u);
  ASSERT_EQ(win::DeleteIpForwardEntry2(&row), 0u);
  row.Metric = metric;
  ASSERT_EQ(win::CreateIpForwardEntry2(&row), 0u);
}

}  // namespace testsupport
