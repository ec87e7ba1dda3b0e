// A machine in memory behind the monitor's 18 operations: what is exposed,
// what each barrier call did, and the leak-state file, with faults and holds
// a test sets per slot.
#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "vpn/client/cmd/tessaline/leak/native_leak_monitor_windows.h"

namespace leakmontest {

using namespace tessaline;

// The hop has to be a valid address, as the parsed value is used without a check.
inline defaultRoute v4Route(uint64_t luid, const char* hop, const char* network = "{net-a}") {
  return defaultRoute{luid, *base::ipAddress::parse(hop), 0, network};
}

// Derives both GUIDs from the LUID, e.g. 7 gives {if-7} and {net6-7}, so equal arguments give
// equal records.
inline defaultRouteV6 v6Route(uint64_t luid, const char* hop) {
  defaultRouteV6 r;
  r.luid = luid;
  r.nextHop = *base::ipAddress::parse(hop);
  r.interfaceGUID = "{if-" + std::to_string(luid) + "}";
  r.networkGUID = "{net6-" + std::to_string(luid) + "}";
  return r;
}

// Differs from a v6Route in barrierKind, apart from its fixed next hop.
inline defaultRouteV6 teredoGate(uint64_t luid) {
  defaultRouteV6 r = v6Route(luid, "fe80::8000:f227:bec9:1c2a");
  r.barrierKind = std::string(ipv6BarrierKindTeredo);
  return r;
}

inline interfaceDNS dnsRecord(uint64_t luid) {
  interfaceDNS d;
  d.luid = luid;
  d.networkGUID = "{dns-net}";
  d.servers = {*base::ipAddress::parse("192.0.2.53")};
  d.blockedServers = {*base::ipAddress::parse("127.0.0.2"), *base::ipAddress::parse("::1")};
  return d;
}

// Never ticks: the poller only ends.
inline bool silentTicker(std::chrono::nanoseconds, const base::ContextPtr& stop) {
  stop->wait();
  return false;
}

// The operations note their call, then run the test's hook where there is one, then work on the
// state under mu. They and the watchers hold a plain pointer to this object, so it has to outlive
// the monitor that uses them.
class fakeWorld {
 public:
  struct watcher : nativeLeakMonitorWatcher {
    fakeWorld* world;
    std::string name;
    base::Error Unregister() override { return world->unregister(name); }
  };

  // The calls in order, each "slot" or "slot:detail".
  std::vector<std::string> calls() {
    std::lock_guard lock(mu);
    return calls_;
  }
  std::optional<leakState> file() {
    std::lock_guard lock(mu);
    return file_;
  }
  // Counts a slot with or without detail; the colon keeps applyIPv6 from matching
  // applyIPv6Durably:1. Locks through calls(), so it must not be called with mu held.
  int count(const std::string& slot) {
    int n = 0;
    for (const auto& c : calls())
      if (c == slot || c.rfind(slot + ":", 0) == 0) ++n;
    return n;
  }
  // Fires the route callback as a notification thread would.
  void notifyRoute(const std::string& reason) {
    // Copied under the lock and called outside it, because the trigger may lead back into
    // operations that take mu. After unregistering it is null and nothing fires.
    nativeLeakMonitorTrigger t;
    {
      std::lock_guard lock(mu);
      t = routeTrigger;
    }
    if (t) t(reason);
  }

  nativeLeakMonitorOps ops() {
    nativeLeakMonitorOps o;
    o.getIPv4Routes = [this]() -> base::Result<std::vector<defaultRoute>> {
      // note takes and releases mu itself, so it has to come before the lock below; the mutex is
      // not recursive.
      int n = note("getIPv4Routes");
      if (onGetIPv4)
        if (base::Error err = onGetIPv4(n)) return err;
      std::lock_guard lock(mu);
      return exposedV4;
    };
    o.getIPv6Routes = [this]() -> base::Result<std::vector<defaultRouteV6>> {
      note("getIPv6Routes");
      std::lock_guard lock(mu);
      return exposedV6;
    };
    // Ignores its arguments and returns the plan the test set.
    o.planDNS = [this](
                    const dnsExcludedLUIDs&,
                    const std::vector<interfaceDNS>&) -> base::Result<std::vector<interfaceDNS>> {
      note("planDNS");
      std::lock_guard lock(mu);
      return dnsPlan;
    };
    // Only the file access is faked. writeAhead runs the monitor's own write-ahead function over
    // it, so the order of persist, apply and rollback is the real one.
    nativeLeakWriteAheadFileOps files;
    files.persist = [this](const std::string&, const leakState& s) -> base::Error {
      note("persist");
      std::lock_guard lock(mu);
      if (persistErr) return persistErr;
      // An empty state is accepted but leaves the file as it is; restorePrevious is where an empty
      // state removes it.
      if (!isEmptyLeakState(s)) file_ = s;
      return {};
    };
    files.restorePrevious = [this](const std::string&, const leakState& s) -> base::Error {
      note("restorePrevious");
      std::lock_guard lock(mu);
      if (isEmptyLeakState(s)) {
        file_.reset();
      } else {
        file_ = s;
      }
      return {};
    };
    o.writeAhead = [files](const std::string& dir, const leakState& target,
                           const leakState& previous, const nativeLeakStep& apply,
                           const nativeLeakStep& rollback) {
      return applyNativeLeakMutationWriteAheadWith(files, dir, target, previous, apply, rollback);
    };
    o.persistState = [this](const std::string&, const leakState& s) -> base::Error {
      note("persistState");
      std::lock_guard lock(mu);
      file_ = s;
      return {};
    };
    // The call is noted with the number of routes asked for, while the result leaves out those in
    // goneV4: two routes with one gone note applyIPv4:2 and return one. On a fault nothing is
    // cleared, so the routes stay exposed.
    o.applyIPv4 =
        [this](const std::vector<defaultRoute>& routes) -> base::Result<std::vector<defaultRoute>> {
      note("applyIPv4:" + std::to_string(routes.size()));
      if (onApplyIPv4)
        if (base::Error err = onApplyIPv4()) return err;
      std::lock_guard lock(mu);
      if (applyIPv4Err) return applyIPv4Err;
      // Clears all exposure, not just the routes passed, so the next verifyIPv4 finds none unless
      // a test adds more.
      exposedV4.clear();
      return without(routes, goneV4);
    };
    o.applyIPv6 = [this](const std::vector<defaultRouteV6>& routes)
        -> base::Result<std::vector<defaultRouteV6>> {
      note("applyIPv6:" + std::to_string(routes.size()));
      if (onApplyIPv6)
        if (base::Error err = onApplyIPv6()) return err;
      std::lock_guard lock(mu);
      if (applyIPv6Err) return applyIPv6Err;
      exposedV6.clear();
      return without(routes, goneV6);
    };
    // Shares hook, fault and gone list with applyIPv6 but is noted under its own name. The
    // durability factory is not used, so no ownership is promoted here.
    o.applyIPv6Durably =
        [this](const std::vector<defaultRouteV6>& routes,
               const teredoDurabilityFactory&) -> base::Result<std::vector<defaultRouteV6>> {
      note("applyIPv6Durably:" + std::to_string(routes.size()));
      if (onApplyIPv6)
        if (base::Error err = onApplyIPv6()) return err;
      std::lock_guard lock(mu);
      if (applyIPv6Err) return applyIPv6Err;
      exposedV6.clear();
      return without(routes, goneV6);
    };
    o.applyDNS =
        [this](
            const std::vector<interfaceDNS>& records) -> base::Result<std::vector<interfaceDNS>> {
      note("applyDNS:" + std::to_string(records.size()));
      std::lock_guard lock(mu);
      // The next planDNS then finds nothing left to block.
      dnsPlan.clear();
      return records;
    };
    // Three ways to fail, in this order: the hook, the set error, and routes still exposed.
    o.verifyIPv4 = [this]() -> base::Error {
      int n = note("verifyIPv4");
      if (onVerifyIPv4)
        if (base::Error err = onVerifyIPv4(n)) return err;
      std::lock_guard lock(mu);
      if (verifyIPv4Err) return verifyIPv4Err;
      if (!exposedV4.empty()) return base::newError("IPv4 left");
      return {};
    };
    // This check and the DNS and policy ones note the call and pass, whatever is exposed.
    o.verifyIPv6 = [this]() -> base::Error {
      note("verifyIPv6");
      return {};
    };
    o.verifyDNS = [this](const dnsExcludedLUIDs&, const std::vector<interfaceDNS>&) {
      note("verifyDNS");
      return base::Error();
    };
    o.verifyPolicy = [this](const nativeTunnelPolicyExpectation&) {
      note("verifyPolicy");
      return base::Error();
    };
    // Does not put the routes back into exposedV4; a test sees the restore through the noted
    // count.
    o.restoreIPv4 = [this](const std::vector<defaultRoute>& routes) -> base::Error {
      note("restoreIPv4:" + std::to_string(routes.size()));
      std::lock_guard lock(mu);
      return restoreIPv4Err;
    };
    o.restoreIPv6 = [this](const std::vector<defaultRouteV6>& routes) -> base::Error {
      note("restoreIPv6:" + std::to_string(routes.size()));
      return {};
    };
    o.restoreDNS = [this](const std::vector<interfaceDNS>& records) -> base::Error {
      note("restoreDNS:" + std::to_string(records.size()));
      return {};
    };
    o.registerRoute = [this](nativeLeakMonitorTrigger t) {
      return registerWatcher("route", std::move(t));
    };
    o.registerIface = [this](nativeLeakMonitorTrigger t) {
      return registerWatcher("iface", std::move(t));
    };
    return o;
  }

  std::mutex mu;
  std::vector<defaultRoute> exposedV4;
  std::vector<defaultRouteV6> exposedV6;
  std::vector<interfaceDNS> dnsPlan;
  // Empty means the slot succeeds.
  base::Error persistErr, applyIPv4Err, applyIPv6Err, restoreIPv4Err, verifyIPv4Err;
  base::Error registerIfaceErr;
  // Exposed routes another program removes before the monitor's delete.
  std::vector<defaultRoute> goneV4;
  std::vector<defaultRouteV6> goneV6;
  // Run outside the lock with the call's number from 1; an error fails it.
  std::function<base::Error(int)> onGetIPv4, onVerifyIPv4;
  std::function<base::Error()> onApplyIPv4, onApplyIPv6;
  nativeLeakMonitorTrigger routeTrigger, ifaceTrigger;

 private:
  template <class T>
  static std::vector<T> without(std::vector<T> routes, const std::vector<T>& gone) {
    std::erase_if(routes,
                  [&](const T& r) { return std::find(gone.begin(), gone.end(), r) != gone.end(); });
    return routes;
  }
  // Returns how often the slot has been called, this call included. Detail is cut at the colon, so
  // applyIPv4:2 followed by applyIPv4:1 gives 1 and then 2.
  int note(const std::string& call) {
    std::lock_guard lock(mu);
    calls_.push_back(call);
    int n = 0;
    std::string slot = call.substr(0, call.find(':'));
    for (const auto& c : calls_)
      if (c.substr(0, c.find(':')) == slot) ++n;
    return n;
  }
  base::Result<nativeLeakMonitorWatcherPtr> registerWatcher(const std::string& name,
                                                            nativeLeakMonitorTrigger t) {
    // Noted before the fault is checked, so a failed registration shows up in the calls, but its
    // trigger is not stored.
    note("register:" + name);
    std::lock_guard lock(mu);
    if (name == "iface" && registerIfaceErr) return registerIfaceErr;
    (name == "route" ? routeTrigger : ifaceTrigger) = std::move(t);
    auto w = std::make_shared<watcher>();
    w->world = this;
    w->name = name;
    return nativeLeakMonitorWatcherPtr(w);
  }
  // Dropping the trigger stops later notifications; one already copied by notifyRoute can still
  // run.
  base::Error unregister(const std::string& name) {
    note("unregister:" + name);
    std::lock_guard lock(mu);
    (name == "route" ? routeTrigger : ifaceTrigger) = nullptr;
    return {};
  }

  std::vector<std::string> calls_;
  std::optional<leakState> file_;
};

}  // namespace leakmontest
