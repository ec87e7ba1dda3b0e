// A teardown under test: fake host operations and limits in force, a private
// diagnostic log, and a handle that holds every kind of component.
#pragma once

#include <chrono>
#include <optional>

#include "fakes.h"
#include "tests/netconfig/test_env.h"

namespace tuntest {

using namespace std::chrono_literals;

inline base::ipAddress ip(const char* t) {
  return *base::ipAddress::parse(t);
}

inline defaultRoute route(uint64_t luid, const char* nextHop) {
  return {luid, ip(nextHop), 0, "{00000000-0000-0000-0000-00000000000a}"};
}

class teardownTest : public nctest::netconfigTest {
 protected:
  // Long enough never to run out for a close that returns; the tests that
  // hold a close shorten them.
  static constexpr tunnelTeardownLimits kGenerous{std::chrono::seconds(10),
                                                  std::chrono::seconds(10)};

  void SetUp() override {
    netconfigTest::SetUp();
    ops_.emplace(host.ops());
    limits(kGenerous);
  }
  void TearDown() override {
    limits_.reset();
    ops_.reset();
    netconfigTest::TearDown();
  }
  void limits(tunnelTeardownLimits l) {
    limits_.reset();
    limits_.emplace(l);
  }
  // The generous limits take over at the first line the code under test
  // logs: a test whose first wait must run out keeps its later waits, on
  // threads a loaded machine may schedule late, from running out too.
  void generousFromFirstLogLine() {
    tessaline::diagnosticLogHooks hooks;
    std::string folder = (dir_ / "appdata").string();
    hooks.folder = [folder]() -> base::Result<std::string> { return folder; };
    hooks.now = [this, relaxed = false]() mutable {
      if (!relaxed) {
        relaxed = true;
        limits(kGenerous);
      }
      return std::chrono::system_clock::now();
    };
    tessaline::setDiagnosticLogHooks(hooks);
  }
  // Re-reads the fake host's answers after a test changed them.
  void reinstallOps() {
    ops_.reset();
    ops_.emplace(host.ops());
  }

  std::shared_ptr<fakeClosable> component(const std::string& name,
                                          std::vector<base::Error> results = {}) {
    return std::make_shared<fakeClosable>(host.log, name, std::move(results));
  }

  // A native tunnel as a bring-up leaves it: the kill switch, the IPv6 and
  // DNS barriers in force, the monitor running, the interface configured.
  tunnelHandlePtr nativeHandle() {
    auto h = std::make_shared<tunnelHandle>();
    h->attemptID = "4242-1";
    h->connectionLabel = "Node · AmneziaWG 2.0";
    h->luid = 77;
    h->configuredByWorker = true;
    h->serverIP = ip("203.0.113.10");
    h->serverRouteOwned = true;
    h->endpointRoute = route(5, "192.168.1.1");
    h->origGateway = h->endpointRoute;
    h->native.dev = std::make_shared<fakeDevice>(host.log);
    h->dnsBarrier = component("DNS-barrier");
    h->dir = "C:\\run";
    monitor = std::make_shared<fakeMonitor>(host.log);
    monitor->snapshot.OrigV4 = h->endpointRoute;
    monitor->snapshot.IPv4Blocked = true;
    monitor->snapshot.GatewaysV4 = {h->endpointRoute};
    monitor->snapshot.IPv6Blocked = true;
    monitor->snapshot.DNS = {interfaceDNS{5, "{n}", {ip("192.168.1.1")}, {ip("127.0.0.2")}}};
    h->nativeLeakMonitor = monitor;
    return h;
  }

  // Every component slot filled on top of the native handle.
  tunnelHandlePtr fullHandle() {
    auto h = nativeHandle();
    h->router.transitionLease = component("scoped-transition-lease");
    h->router.appRouter = component("application-router");
    h->router.appProxy = component("application-proxy");
    h->direct.tunnel = std::make_shared<fakeDirect>(host.log);
    h->bridge.relay = component("transport-bridge");
    return h;
  }

  fakeHost host;
  std::shared_ptr<fakeMonitor> monitor;

 private:
  std::optional<scopedTunnelTeardownOps> ops_;
  std::optional<scopedTunnelTeardownLimits> limits_;
};

inline bool contains(const base::Error& e, const std::string& part) {
  return e.message().find(part) != std::string::npos;
}

}  // namespace tuntest
