// The guard on the simulated host: a testbed topology with the test inside
// its client namespace, a policy router that is a real Wintun adapter with
// the policy's address and on-link default, and the start's slots bound to
// the real calls except where a row breaks one.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/leak_dns/host_fixture.h"
#include "tests/leak_guard/guard_start_ops.h"
#include "vpn/client/cmd/tessaline/leak/dns_adapters_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_recovery_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_file_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/leak_network_identity.h"

namespace guardtest {

namespace tb = tessaline::testbed;
using namespace tessaline;

// Polls an observable condition of the host in short slices, within a bound.
inline bool waitUntil(const std::function<bool()>& seen,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!seen()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The adapter answers name lookups only with the fail-closed endpoints.
inline bool adapterOnBarrier(uint64_t luid) {
  auto adapters = enumerateDNSAdapters();
  if (!adapters.ok()) return false;
  for (const auto& a : *adapters) {
    if (a.luid != luid) continue;
    if (a.servers.empty()) return false;
    for (const auto& s : a.servers) {
      if (s.String() != "127.0.0.2" && s.String() != "::1") return false;
    }
    return true;
  }
  return false;
}

class guardHostTest : public leakdnstest::hostTest {
 protected:
  leakdnstest::hostCase config() const override {
    return {"ethernetAndTeredo", tb::Variant::ethernet, false, true};
  }
  void SetUp() override {
    hostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    run_ = (dir_ / "run").string();
    std::filesystem::create_directories(run_);
  }
  void TearDown() override {
    // Blocked router closes end and the guard lets go of the host before
    // the namespaces go.
    routers_.gate->release();
    if (guard_) (void)closeScopedTransitionGuard(guard_);
    guard_.reset();
    (void)recoverLeakState(run_);
    routers_.made.clear();
    hostTest::TearDown();
  }

  // The start's slots: the real calls, the fake router, and what a row
  // replaces.
  scopedTransitionStartOps ops();

  base::Result<tb::snapshot::Lines> hostAndRun() const {
    readHostFirst();
    return tb::snapshot::take({topo_->clientNamespace(), topo_->hostDir(), run_});
  }
  // Windows keeps a removed adapter's Tcpip keys, and the close flushes the
  // resolver cache by design: neither is state the guard owns.
  bool ownedByNobody(const std::string& line) const {
    if (line.rfind("host dnsFlushes=", 0) == 0) return true;
    for (const auto& r : routers_.made) {
      if (line.rfind("reg ", 0) == 0 && !r->guid.empty() && line.find(r->guid) != std::string::npos)
        return true;
    }
    return false;
  }
  void expectHostAsBefore(const tb::snapshot::Lines& before) const {
    // A release is proven once the adapter is down and bare; the adapter
    // itself goes when the router's close ends, which runs on a thread of
    // its own and may not have begun yet. The host can't be as before with
    // a router still open, so every one is awaited.
    for (const auto& r : routers_.made) (void)r->waitClosed();
    auto after = hostAndRun();
    ASSERT_TRUE(after.ok()) << after.error().message();
    auto d = tb::snapshot::diff(before, *after);
    std::erase_if(d.added, [this](const std::string& l) { return ownedByNobody(l); });
    std::erase_if(d.removed, [this](const std::string& l) { return ownedByNobody(l); });
    EXPECT_TRUE(d.empty()) << d.text();
  }

  std::string run_;
  fakeRouterFactory routers_;
  scopedTransitionGuardPtr guard_;
};

inline scopedTransitionStartOps guardHostTest::ops() {
  return hostGuardStartOps(routers_);
}

}  // namespace guardtest
