// The native leak monitor: while a tunnel is up it re-asserts the IPv4 kill
// switch, the IPv6/Teredo barrier and the DNS barrier on every route or
// interface notification and every 2 s, widening its ownership write-ahead
// and never giving any back until Stop hands it all to the worker.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "vpn/client/cmd/tessaline/common/luid.h"
#include "vpn/client/cmd/tessaline/leak/leak_records.h"
#include "vpn/client/cmd/tessaline/leak/native_leak_monitor_ops_windows.h"
#include "vpn/client/cmd/tessaline/leak/native_policy_integrity_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"

namespace tessaline {

// The ownership a monitor hands out.
struct nativeLeakMonitorSnapshot {
  defaultRoute OrigV4;
  bool IPv4Blocked = false;
  std::vector<defaultRoute> GatewaysV4;
  std::vector<defaultRouteV6> GatewaysV6;  // flat; not used by the teardown
  defaultRouteV6 GatewayV6;                // the flat list folded
  bool IPv6Blocked = false;
  std::vector<interfaceDNS> DNS;
};

// Sent only after a failed re-assertion of the barriers.
struct nativeLeakMonitorEvent {
  std::string Reason;
  bool Changed = false;
  base::Error Err;
};

struct nativeLeakMonitorStopAnswer {
  nativeLeakMonitorSnapshot snapshot;
  base::Error err;
};

// How a handle holds its running leak monitor.
struct nativeLeakMonitorLifecycle {
  virtual ~nativeLeakMonitorLifecycle() = default;
  // Capacity 8, the oldest event dropped when full.
  virtual std::shared_ptr<base::Channel<nativeLeakMonitorEvent>> Events() = 0;
  // May wait without limit; the handle runs it on a thread of its own.
  virtual nativeLeakMonitorStopAnswer Stop() = 0;
};

// Waits for the poller's next tick: true on a tick, false once stop is done.
using nativeLeakMonitorTicker =
    std::function<bool(std::chrono::nanoseconds interval, const base::ContextPtr& stop)>;

inline constexpr int nativeLeakMonitorAttempts = 8;
// Reruns in a row whose attempts ran out, with a change still arriving,
// that took nothing away, before the run is reported as failed.
inline constexpr int nativeLeakMonitorIdleReruns = 2;
inline constexpr size_t nativeLeakMonitorEventCapacity = 8;

class nativeLeakMonitor : public nativeLeakMonitorLifecycle {
 public:
  struct config {
    std::string dir;
    defaultRoute origV4;
    bool blockV4 = false;
    interfaceLUID excludedLUID;
    bool protectIPv6 = false;
    bool protectDNS = false;
    std::vector<defaultRouteV6> ipv6;
    std::vector<interfaceDNS> dns;
  };
  nativeLeakMonitor(const config& c, nativeLeakMonitorOps ops);
  ~nativeLeakMonitor() override;
  nativeLeakMonitor(const nativeLeakMonitor&) = delete;
  nativeLeakMonitor& operator=(const nativeLeakMonitor&) = delete;

  // Before Start only.
  void setOwnedIPv4(std::vector<defaultRoute> routes);
  void setPolicy(nativeTunnelPolicyExpectation policy);
  void setPoller(std::chrono::nanoseconds interval, nativeLeakMonitorTicker ticker);

  base::Error Start();
  std::shared_ptr<base::Channel<nativeLeakMonitorEvent>> Events() override;
  nativeLeakMonitorStopAnswer Stop() override;
  nativeLeakMonitorSnapshot Snapshot();

 private:
  struct owned {
    std::vector<defaultRoute> v4;           // put back at the end
    std::vector<defaultRoute> removedV4;    // deleted, never put back
    std::vector<defaultRouteV6> v6;         // put back at the end
    std::vector<defaultRouteV6> removedV6;  // deleted, never put back
    std::vector<interfaceDNS> dns;
    nativeTunnelPolicyExpectation policy;
  };
  struct runResult {
    bool changed = false;
    base::Error err;
    bool exhausted = false;  // the attempts ran out
  };
  struct widenResult {
    base::Error err;  // ends the run
    bool changed = false;
    std::vector<interfaceDNS> dns;  // the merged list
  };

  base::Error persistOwnedState();
  void schedule(const std::string& reason);
  void emit(const std::string& reason, bool changed, const base::Error& err);
  runResult reassert(const std::string& reason);
  widenResult widen(const std::string& reason, int attempt, const owned& copy,
                    const std::vector<defaultRoute>& newV4,
                    const std::vector<defaultRouteV6>& newV6,
                    const std::vector<interfaceDNS>& newDNS);
  base::Error verify(const owned& copy, const std::vector<interfaceDNS>& dns);
  leakState stateOf(const owned& o) const;
  // Under mu_: whether a run that failed hands on to the rerun a change
  // still arriving queued.
  bool handsOnLocked(const runResult& r, int& idleReruns) const;
  dnsExcludedLUIDs excludedDNSLUIDs() const;

  // Under barrierMu_ and mu_: inactive, poller told to stop, watchers out.
  std::vector<nativeLeakMonitorWatcherPtr> deactivateLocked();
  // No lock held: unregister, wait for the waiter, end the threads.
  base::Error shutDown(std::vector<nativeLeakMonitorWatcherPtr> watchers);
  void taskLoop();
  void pollLoop(std::chrono::nanoseconds interval, base::ContextPtr stop,
                nativeLeakMonitorTicker ticker);
  void waiterAdd();
  void waiterDone();
  void waiterWait();

  // Set before Start, never changed afterwards.
  const std::string dir_;
  const defaultRoute origV4_;
  const bool blockV4_, protectIPv6_, protectDNS_;
  const interfaceLUID excludedLUID_;
  const nativeLeakMonitorOps ops_;
  std::chrono::nanoseconds pollInterval_ = std::chrono::seconds(2);
  nativeLeakMonitorTicker ticker_;

  std::mutex barrierMu_;  // before mu_
  // Read without barrierMu_: a run of many attempts ends at the next one, so
  // a stop waits for one attempt, not for the whole run.
  std::atomic<bool> stopRequested_{false};
  std::mutex mu_;
  owned owned_;
  bool started_ = false, active_ = false, pending_ = false, dirty_ = false;
  bool changeArriving_ = false;  // a notification, not the poller, made it dirty
  bool eventsClosed_ = false;
  base::ContextPtr pollStop_;
  std::function<void()> cancelPoll_;
  nativeLeakMonitorWatcherPtr routeWatcher_, ifaceWatcher_;
  std::shared_ptr<base::Channel<nativeLeakMonitorEvent>> events_;
  // The one re-assert task, waiting for work under mu_.
  std::condition_variable taskCv_;
  std::string taskReason_;
  bool taskQueued_ = false, taskExit_ = false;

  std::mutex waiterMu_;
  std::condition_variable waiterCv_;
  int waiter_ = 0;

  std::mutex threadsMu_;  // only around thread start and join
  std::thread task_, poller_;
};
using nativeLeakMonitorPtr = std::shared_ptr<nativeLeakMonitor>;

nativeLeakMonitorPtr newNativeLeakMonitorWithOps(const nativeLeakMonitor::config& c,
                                                 nativeLeakMonitorOps ops);
nativeLeakMonitorPtr newNativeLeakMonitor(const nativeLeakMonitor::config& c);

base::Error startNativeLeakMonitor(const nativeLeakMonitorPtr& m);
nativeLeakMonitorStopAnswer stopNativeLeakMonitor(const nativeLeakMonitorPtr& m);
nativeLeakMonitorSnapshot nativeLeakMonitorSnapshotOf(const nativeLeakMonitorPtr& m);
std::shared_ptr<base::Channel<nativeLeakMonitorEvent>> nativeLeakMonitorEvents(
    const nativeLeakMonitorPtr& m);

struct applicationNativeLeakMonitorStart {
  nativeLeakMonitorPtr monitor;  // none after a failure
  nativeLeakMonitorSnapshot snapshot;
  base::Error err;
};
// The application router's adapter (10.255.255.9/30, on-link 0.0.0.0/0),
// IPv6 and DNS always protected.
applicationNativeLeakMonitorStart startApplicationNativeLeakMonitorWithOps(
    const std::string& dir, const defaultRoute& origV4, bool blockV4,
    const std::vector<defaultRoute>& capturedV4, interfaceLUID adapterLUID,
    const defaultRouteV6& capturedV6, bool capturedV6Found, const std::vector<interfaceDNS>& dns,
    nativeLeakMonitorOps ops);
applicationNativeLeakMonitorStart startApplicationNativeLeakMonitor(
    const std::string& dir, const defaultRoute& origV4, bool blockV4,
    const std::vector<defaultRoute>& capturedV4, interfaceLUID adapterLUID,
    const defaultRouteV6& capturedV6, bool capturedV6Found, const std::vector<interfaceDNS>& dns);

}  // namespace tessaline
