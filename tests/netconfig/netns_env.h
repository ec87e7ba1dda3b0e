// A testbed topology (client namespace as the simulated Windows host, an ISP
// and an "internet" host), with the test's thread working inside the client
// namespace. Nothing here touches the machine's own namespace.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/format.h"
#include "platform/winsim/net_admin.h"
#include "platform/winsim/net_faults.h"
#include "test_env.h"
#include "testbed/topology/topology.h"

namespace nctest {

class netnsTest : public netconfigTest {
 protected:
  virtual tessaline::testbed::Variant variant() const {
    return tessaline::testbed::Variant::ethernet;
  }
  virtual bool teredo() const { return false; }

  void SetUp() override {
    if (!tessaline::testbed::topologySupported())
      GTEST_SKIP() << "needs root and iproute2 for network namespaces";
    netconfigTest::SetUp();
    tessaline::testbed::TopologyOptions opts;
    opts.variant = variant();
    opts.teredo = teredo();
    opts.hostDir = (dir_ / "host").string();
    auto topo = tessaline::testbed::Topology::build(opts);
    // The host refuses to work where it cannot prove it is outside the
    // machine's own namespace (for one, when /proc/1 cannot be read).
    if (!topo.ok() && topo.error().message().find("mark namespace") != std::string::npos)
      GTEST_SKIP() << topo.error().message();
    ASSERT_TRUE(topo.ok()) << topo.error().message();
    topo_ = std::move(*topo);
    auto scope = tessaline::testbed::NamespaceScope::enter(topo_->clientNamespace());
    ASSERT_TRUE(scope.ok()) << scope.error().message();
    scope_ = std::move(*scope);
  }

  void TearDown() override {
    if (topo_) (void)winsim::netfaults::clearAll();
    scope_.reset();
    if (topo_) (void)topo_->teardown();
    topo_.reset();
    if (!dir_.empty()) netconfigTest::TearDown();
  }

  const tessaline::testbed::PhysicalAdapter& physical() const { return topo_->adapters()[0]; }
  uint64_t physLUID() const { return physical().luid; }

  // A listener on the internet host, made inside its namespace.
  int listenOnInternet(uint16_t port) {
    int result = -1;
    base::Error err = topo_->runOnThreadIn(topo_->internetNamespace(), [&]() -> base::Error {
      int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      inet_pton(AF_INET, tessaline::testbed::Topology::internetHostAddress().c_str(), &a.sin_addr);
      if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, SOMAXCONN) != 0) {
        close(s);
        return base::newError("listen failed");
      }
      result = s;
      return base::Error();
    });
    return err ? -1 : result;
  }

  // 0 when a TCP connection to the internet host opens, else errno.
  int connectToInternet(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, tessaline::testbed::Topology::internetHostAddress().c_str(), &a.sin_addr);
    int rc = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int err = rc == 0 ? 0 : errno;
    close(s);
    return err;
  }

  // An iproute2 command in the client namespace; true on success.
  bool ipClient(std::vector<std::string> args) {
    std::vector<std::string> argv = {"ip", "-n", topo_->clientNamespace()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = tessaline::testbed::runCommand(argv);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok();
  }

  std::unique_ptr<tessaline::testbed::Topology> topo_;
  std::unique_ptr<tessaline::testbed::NamespaceScope> scope_;
};

}  // namespace nctest
