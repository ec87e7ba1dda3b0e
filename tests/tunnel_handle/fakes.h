// Fakes for the tunnel handle's slots: components and teardown operations
// that record, in order, what was called, and gates that hold a close until
// the test lets it go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vpn/client/cmd/tessaline/tunnel/tunnel_handle_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_teardown_windows.h"

namespace tuntest {

using namespace tessaline;

// The calls seen, in order, from whatever thread made them.
class callLog {
 public:
  void add(const std::string& what) {
    std::lock_guard lock(mu_);
    calls_.push_back(what);
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int count(const std::string& what) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& c : calls_) n += c == what;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// Holds whoever passes until opened; counts those who returned.
class gate {
 public:
  void pass() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
    ++passed_;
    cv_.notify_all();
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits (bounded) until n callers have passed.
  bool waitPassed(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return passed_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int passed_ = 0;
};

// A component whose close is logged, may be held at a gate and returns the
// next of its scripted results (the last one repeats). It fills the bridge's
// slot too, as a relay that has carried nothing.
struct fakeClosable : datagramRelay {
  fakeClosable(std::shared_ptr<callLog> log, std::string name,
               std::vector<base::Error> results = {})
      : log(std::move(log)), name(std::move(name)), results(std::move(results)) {}
  base::Error Close() override {
    log->add(name);
    if (hold) hold->pass();
    std::lock_guard lock(mu);
    if (results.empty()) return {};
    base::Error e = results.front();
    if (results.size() > 1) results.erase(results.begin());
    return e;
  }
  relayCounts carried() const override { return {}; }
  std::shared_ptr<callLog> log;
  std::string name;
  std::mutex mu;
  std::vector<base::Error> results;
  std::shared_ptr<gate> hold;
};

struct fakeDevice : ipcTunnelDevice {
  explicit fakeDevice(std::shared_ptr<callLog> log) : log(std::move(log)) {}
  void Close() override {
    log->add("wireguard-device");
    if (onClose) onClose();
  }
  base::Result<std::string> IpcGet() override { return std::string(); }
  std::shared_ptr<callLog> log;
  std::function<void()> onClose;
};

struct fakeDirect : directTunnel {
  explicit fakeDirect(std::shared_ptr<callLog> log) : log(std::move(log)) {}
  base::Error Close() override {
    log->add("direct-tunnel");
    return {};
  }
  base::Error Start() override { return {}; }
  directTunnelStats Stats() override { return {}; }
  std::shared_ptr<callLog> log;
};

struct fakeMonitor : nativeLeakMonitorLifecycle {
  explicit fakeMonitor(std::shared_ptr<callLog> log) : log(std::move(log)) {}
  std::shared_ptr<base::Channel<nativeLeakMonitorEvent>> Events() override { return events; }
  nativeLeakMonitorStopAnswer Stop() override {
    log->add("monitor-stop");
    if (hold) hold->pass();
    return {snapshot, stopErr};
  }
  std::shared_ptr<callLog> log;
  std::shared_ptr<base::Channel<nativeLeakMonitorEvent>> events =
      std::make_shared<base::Channel<nativeLeakMonitorEvent>>(8);
  nativeLeakMonitorSnapshot snapshot;
  base::Error stopErr;
  std::shared_ptr<gate> hold;
};

// The host as the teardown sees it: how the policy interface looks, and
// what each restore answers.
struct fakeHost {
  std::shared_ptr<callLog> log = std::make_shared<callLog>();
  std::mutex mu;
  scopedTransitionPolicyRemovalObservation seen;  // removed: the defaults
  std::string alias = "TessalineTunnel";
  base::Error deconfigureErr, disableErr, ipv4Err, ipv6Err, dnsErr, clearErr;
  std::vector<std::vector<defaultRoute>> ipv4Restored;

  tunnelTeardownOps ops() {
    tunnelTeardownOps o;
    o.interfaceAlias = [this](interfaceLUID) -> base::Result<std::string> { return alias; };
    o.deconfigureInterface = [this](interfaceLUID) {
      log->add("deconfigure");
      return deconfigureErr;
    };
    o.removeBypassPrefixes = [this](const std::vector<base::ipPrefix>&, const defaultRoute&) {
      log->add("bypass-routes");
      return base::Error();
    };
    o.removeServerRoute = [this](const base::ipAddress&, const defaultRoute&) {
      log->add("server-route");
      return base::Error();
    };
    o.release.disable = [this](const base::ContextPtr&, const std::string& name) {
      log->add("disable " + name);
      return disableErr;
    };
    o.release.observe =
        [this](interfaceLUID) -> base::Result<scopedTransitionPolicyRemovalObservation> {
      log->add("observe");
      std::lock_guard lock(mu);
      return seen;
    };
    o.restore.restoreIPv4Routes = [this](const std::vector<defaultRoute>& routes) {
      log->add("restore-ipv4");
      std::lock_guard lock(mu);
      ipv4Restored.push_back(routes);
      return ipv4Err;
    };
    o.restore.restoreIPv6 = [this](const defaultRouteV6&) {
      log->add("restore-ipv6");
      return ipv6Err;
    };
    o.restore.restoreOtherDNS = [this](const std::vector<interfaceDNS>&) {
      log->add("restore-dns");
      return dnsErr;
    };
    o.restore.clearLeakState = [this](const std::string&) {
      log->add("clear-leak-state");
      return clearErr;
    };
    o.flushResolverCache = [this](std::string_view reason) {
      log->add("flush " + std::string(reason));
    };
    return o;
  }
};

}  // namespace tuntest
