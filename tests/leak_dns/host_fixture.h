// A testbed topology whose client namespace is the simulated host, with the
// test's thread inside it, and the helpers the barrier's host tests share.
#pragma once

#include "tests/leak_dns/dns_lookup.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/utf16.h"
#include "log_env.h"
#include "platform/win/winsock2.h"
#include "platform/win/ws2tcpip.h"
#include "platform/winsim/net_faults.h"
#include "print_addresses.h"
#include "testbed/leakwatch/calibration.h"
#include "testbed/snapshot/snapshot.h"
#include "testbed/topology/build_tree.h"
#include "testbed/topology/topology.h"

namespace leakdnstest {

namespace tb = tessaline::testbed;

// Builds a topology for each test, moves the test's thread into its client namespace and undoes
// both afterwards. SetUp reads everything that varies from config(), which a derived suite
// overrides, so the host is settled before the test body runs. snapshot() and lookupsOnly()
// dereference topo_ and therefore need a SetUp that got past the build.
struct hostCase {
  const char* name;
  tb::Variant variant;
  bool hideIPv6Dns;  // Windows leaves the adapter's IPv6 servers out of its list
  bool teredo = false;
};

class hostTest : public logTest {
 protected:
  virtual hostCase config() const { return {"ethernet", tb::Variant::ethernet, false}; }

  void SetUp() override {
    if (!tb::topologySupported()) GTEST_SKIP() << "needs root and iproute2 for namespaces";
    logTest::SetUp();
    tb::TopologyOptions opts;
    opts.variant = config().variant;
    opts.teredo = config().teredo;
    opts.hostDir = (dir_ / "host").string();
    auto topo = tb::Topology::build(opts);
    // This one build error skips the test, so it has to be looked at before the assertion below
    // turns every other error into a failure.
    if (!topo.ok() && topo.error().message().find("mark namespace") != std::string::npos)
      GTEST_SKIP() << topo.error().message();
    ASSERT_TRUE(topo.ok()) << topo.error().message();
    topo_ = std::move(*topo);
    auto scope = tb::NamespaceScope::enter(topo_->clientNamespace());
    ASSERT_TRUE(scope.ok()) << scope.error().message();
    scope_ = std::move(*scope);
    // The LUIDs exist only once the topology is built. 23 is the Windows number of the IPv6
    // family, so IPv4 servers stay listed.
    if (config().hideIPv6Dns) {
      for (const auto& a : topo_->adapters())
        ASSERT_FALSE(winsim::netfaults::hideDnsServers(a.luid, 23));
    }
  }
  // GoogleTest also calls this after a skipped or failed SetUp, hence the checks of topo_ and
  // dir_. The thread leaves the namespace before the topology is torn down.
  void TearDown() override {
    if (topo_) (void)winsim::netfaults::clearAll();
    scope_.reset();
    if (topo_) (void)topo_->teardown();
    topo_.reset();
    if (!dir_.empty()) logTest::TearDown();
  }
  base::Result<tb::snapshot::Lines> snapshot() const {
    return tb::snapshot::take({topo_->clientNamespace(), topo_->hostDir(), ""});
  }
  tb::CalibrationSpec lookupsOnly() const {
    tb::CalibrationSpec s;
    s.proberPath = tessaline::testbed::builtFile(TSL_PROBER_PATH);
    s.proberArgs = {"--name", "internet.test", "--limit-ms", "2000"};
    s.netns = topo_->clientNamespace();
    // The prober is a process of its own, so the environment has to point it at the same host
    // folder.
    s.env = {"TESSALINE_WINSIM_DIR=" + topo_->hostDir()};
    s.classes = {tb::LeakClass::dns};
    return s;
  }

  std::unique_ptr<tb::Topology> topo_;
  // Declared after topo_, so default destruction too would leave the namespace before the topology
  // goes.
  std::unique_ptr<tb::NamespaceScope> scope_;
};

}  // namespace leakdnstest
