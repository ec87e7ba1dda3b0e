// A fresh testbed topology for one test, torn down with it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testbed/topology/topology.h"

namespace tessaline::testbed::testing {

class WithTopology : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!topologySupported()) GTEST_SKIP() << "needs root and iproute2";
    auto t = Topology::build({});
    ASSERT_TRUE(t) << t.error().message();
    topo = std::move(*t);
  }
  void TearDown() override {
    if (topo) {
      EXPECT_FALSE(topo->teardown()) << "teardown";
    }
  }
  const std::string& client() const { return topo->clientNamespace(); }
  std::string clientAddress() const { return topo->adapters()[0].address4; }

  std::unique_ptr<Topology> topo;
};

}  // namespace tessaline::testbed::testing
