/*
 * Keeps the leak barriers closed while a tunnel is up: a run looks for newly exposed default
 * routes and DNS, widens the barriers over them and verifies the result. Start records the
 * ownership, registers the watchers, does the first run itself and then starts a poller;
 * notifications and ticks go through schedule to one task thread, which merges them into reruns.
 * widen changes Windows through the write-ahead operation and then updates owned_, from which
 * Snapshot and Stop answer. barrierMu_ spans a whole run and is taken before mu_, which guards the
 * fields and is released while operations run.
 */
#include "vpn/client/cmd/tessaline/leak/native_leak_monitor_windows.h"

#include <algorithm>
#include <optional>

#include "base/strings.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/leak/ipv4_default_owners_windows.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_default_capture_windows.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_default_owners_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_mutation_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_file_windows.h"
#include "vpn/client/cmd/tessaline/leak/leakprotect_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/default_routes_windows.h"

namespace tessaline {

namespace {

// Calling an empty std::function throws, and an exception leaving the task thread would end the
// process. Testing the slot first turns an incomplete set of operations into an ordinary error.
template <class F>
base::Error missingSlot(const F& slot, const char* name) {
  if (slot) return {};
  return base::errorf("native leak monitor slot %s is empty; operations are incomplete", name);
}

// The poller's reason: a look on a timer, not a change of the network.
constexpr const char* kPeriodicReason = "periodic-network-verification";

// True after a full interval, false once stop is cancelled, which lets pollLoop end without
// sitting out the rest of the interval.
bool defaultTick(std::chrono::nanoseconds interval, const base::ContextPtr& stop) {
  return !stop->waitFor(interval);
}

}  // namespace

nativeLeakMonitor::nativeLeakMonitor(const config& c, nativeLeakMonitorOps ops)
    : dir_(c.dir),
      origV4_(c.origV4),
      blockV4_(c.blockV4),
      protectIPv6_(c.protectIPv6),
      protectDNS_(c.protectDNS),
      excludedLUID_(c.excludedLUID),
      ops_(std::move(ops)),
      ticker_(defaultTick),
      events_(std::make_shared<base::Channel<nativeLeakMonitorEvent>>(
          nativeLeakMonitorEventCapacity, base::OverflowPolicy::dropOldest)) {
  // Only a seed: setOwnedIPv4 replaces it as a whole. Without the IPv4 block, or without a valid
  // next hop, the monitor begins with no IPv4 route owned.
  if (c.blockV4 && c.origV4.nextHop.isValid()) owned_.v4 = {c.origV4};
  owned_.v6 = flattenDefaultRoutesV6(c.ipv6);
  owned_.dns = c.dns;
  std::tie(pollStop_, cancelPoll_) = base::withCancel(base::background());
}

nativeLeakMonitor::~nativeLeakMonitor() {
  bool running = false;
  {
    std::lock_guard lock(mu_);
    running = active_;
  }
  // An active monitor needs the full Stop, which also unregisters its watchers. Otherwise only the
  // threads may be left to join, since destroying a std::thread that is still joinable ends the
  // process.
  if (running) {
    (void)Stop();
    return;
  }
  (void)shutDown({});
}

void nativeLeakMonitor::setOwnedIPv4(std::vector<defaultRoute> routes) {
  std::lock_guard lock(mu_);
  owned_.v4 = std::move(routes);
}

void nativeLeakMonitor::setPolicy(nativeTunnelPolicyExpectation policy) {
  std::lock_guard lock(mu_);
  owned_.policy = std::move(policy);
}

void nativeLeakMonitor::setPoller(std::chrono::nanoseconds interval,
                                  nativeLeakMonitorTicker ticker) {
  std::lock_guard lock(mu_);
  pollInterval_ = interval;
  if (ticker) ticker_ = std::move(ticker);
}

dnsExcludedLUIDs nativeLeakMonitor::excludedDNSLUIDs() const {
  dnsExcludedLUIDs out;
  // An unset LUID gives an empty set, so no adapter is exempted by mistake.
  if (!excludedLUID_.empty()) out.insert(excludedLUID_);
  return out;
}

leakState nativeLeakMonitor::stateOf(const owned& o) const {
  leakState s = nativeLeakProtectionStateAllV4(origV4_, blockV4_, o.v4, o.v6, o.dns);
  // The state builder above takes only the held routes; those deleted for good are added here so
  // that the file records them too.
  for (const auto& r : o.removedV4)
    s.removedV4.push_back({r.luid, r.nextHop, r.routeMetric, r.networkGUID});
  s.removedV6 = o.removedV6;
  return s;
}

// ---- start and stop ----

base::Error nativeLeakMonitor::Start() {
  {
    std::lock_guard lock(mu_);
    if (started_) return base::newError("native leak monitor was already started");
    // A monitor stopped before it ran hands its ownership back; it never runs.
    if (taskExit_) return base::newError("native leak monitor was already stopped");
    started_ = true;
    active_ = true;
  }
  {
    std::lock_guard lock(threadsMu_);
    // Runs before a watcher exists: a trigger may queue work at once, and shutDown waits for
    // queued work, which only this thread can finish.
    task_ = std::thread([this] { taskLoop(); });
  }
  // Undoes a partial start. It takes barrierMu_ and mu_ itself, so it is called with neither held.
  // The events channel stays open and the ownership stays in owned_; the caller's Stop closes the
  // one and hands back the other.
  auto fail = [this](base::Error err) {
    std::vector<nativeLeakMonitorWatcherPtr> watchers;
    {
      std::lock_guard barrier(barrierMu_);
      std::lock_guard lock(mu_);
      watchers = deactivateLocked();
    }
    return base::join(err, shutDown(std::move(watchers)));
  };
  // The record has to be on disk before the first run can delete anything more.
  if (base::Error err = persistOwnedState())
    return fail(base::errorf("persist native leak monitor ownership: %w", err));
  auto trigger = [this](const std::string& reason) { schedule(reason); };
  if (base::Error err = missingSlot(ops_.registerRoute, "registerRoute"))
    return fail(base::errorf("could not watch native tunnel route changes: %w", err));
  auto routes = ops_.registerRoute(trigger);
  if (!routes)
    return fail(base::errorf("could not watch native tunnel route changes: %w", routes.error()));
  {
    std::lock_guard lock(mu_);
    // Stored at once, so that a failure further down finds the watcher through deactivateLocked
    // and unregisters it.
    routeWatcher_ = *routes;
  }
  if (base::Error err = missingSlot(ops_.registerIface, "registerIface"))
    return fail(base::errorf("could not watch native tunnel interface changes: %w", err));
  auto ifaces = ops_.registerIface(trigger);
  if (!ifaces)
    return fail(
        base::errorf("could not watch native tunnel interface changes: %w", ifaces.error()));
  {
    std::lock_guard lock(mu_);
    ifaceWatcher_ = *ifaces;
  }
  // Runs on the caller's thread, so a barrier that cannot be verified fails the start. The
  // watchers are already registered, so a change during this run queues another one instead of
  // being missed.
  if (base::Error err = reassert("monitor-start").err) return fail(err);

  std::chrono::nanoseconds interval;
  base::ContextPtr stop;
  nativeLeakMonitorTicker ticker;
  {
    std::lock_guard lock(mu_);
    interval = pollInterval_.count() > 0 ? pollInterval_ : std::chrono::seconds(2);
    stop = pollStop_;
    ticker = ticker_;
    // Counted under the same lock under which deactivateLocked clears pollStop_. Either Stop came
    // first and no poller starts, or Stop's waiterWait sees this count and waits for the poller.
    if (stop) waiterAdd();
  }
  if (stop) {
    std::lock_guard lock(threadsMu_);
    poller_ = std::thread([this, interval, stop, ticker] { pollLoop(interval, stop, ticker); });
  }
  diagnosticLogf(
      "native leak monitor active; tunnel_luid=%v ipv4_blocked=%t protect_ipv6=%t protect_dns=%t",
      excludedLUID_, blockV4_, protectIPv6_, protectDNS_);
  return {};
}

// Needs mu_ held. The watchers are handed out rather than unregistered here, because Unregister
// waits for running callbacks and those need mu_ in schedule. A second call finds nothing left and
// returns an empty list.
std::vector<nativeLeakMonitorWatcherPtr> nativeLeakMonitor::deactivateLocked() {
  active_ = false;
  if (cancelPoll_) cancelPoll_();
  cancelPoll_ = nullptr;
  pollStop_ = nullptr;
  std::vector<nativeLeakMonitorWatcherPtr> out;
  if (routeWatcher_) out.push_back(std::exchange(routeWatcher_, nullptr));
  if (ifaceWatcher_) out.push_back(std::exchange(ifaceWatcher_, nullptr));
  return out;
}

base::Error nativeLeakMonitor::shutDown(std::vector<nativeLeakMonitorWatcherPtr> watchers) {
  std::vector<base::Error> errs;
  // Call with neither barrierMu_ nor mu_ held: callbacks need mu_ and a running task needs both.
  // Once the watchers are gone no notification can come in, so the wait below is for the last run
  // and the poller only.
  for (auto& w : watchers) errs.push_back(w->Unregister());
  waiterWait();
  {
    std::lock_guard lock(mu_);
    // Set only after the wait, when no run is queued any more. It also makes a later Start refuse
    // to run.
    taskExit_ = true;
  }
  taskCv_.notify_all();
  std::lock_guard lock(threadsMu_);
  if (task_.joinable()) task_.join();
  if (poller_.joinable()) poller_.join();
  return base::join(errs);
}

nativeLeakMonitorStopAnswer nativeLeakMonitor::Stop() {
  std::vector<nativeLeakMonitorWatcherPtr> watchers;
  // Set before asking for barrierMu_, which a run holds through all its attempts. The run sees the
  // flag ahead of its next attempt and leaves early, so Stop waits for one attempt at most.
  stopRequested_ = true;
  {
    std::lock_guard barrier(barrierMu_);
    std::lock_guard lock(mu_);
    watchers = deactivateLocked();
  }
  base::Error err = shutDown(std::move(watchers));
  // Read after the threads were joined, so no run can change the ownership behind this answer.
  nativeLeakMonitorSnapshot snap = Snapshot();
  {
    std::lock_guard lock(mu_);
    // Stop may be called again, for instance by the destructor's caller after a failed start; the
    // channel is closed just once.
    if (!eventsClosed_) {
      eventsClosed_ = true;
      events_->close();
    }
  }
  diagnosticLogf(
      "native leak monitor stopped; ipv4_blocked=%t ipv4_routes=%d ipv6_routes=%d "
      "dns_adapters=%d error=%v",
      snap.IPv4Blocked, snap.GatewaysV4.size(), snap.GatewaysV6.size(), snap.DNS.size(), err);
  return {std::move(snap), err};
}

std::shared_ptr<base::Channel<nativeLeakMonitorEvent>> nativeLeakMonitor::Events() {
  return events_;
}

nativeLeakMonitorSnapshot nativeLeakMonitor::Snapshot() {
  std::lock_guard lock(mu_);
  nativeLeakMonitorSnapshot s;
  s.OrigV4 = origV4_;
  s.IPv4Blocked = blockV4_;
  s.GatewaysV4 = owned_.v4;
  // Routes deleted for good do not appear in the snapshot, since a teardown must not put them
  // back. IPv6Blocked is not stored but follows from whether the held IPv6 routes fold into one.
  s.GatewaysV6 = flattenDefaultRoutesV6(owned_.v6);
  auto folded = completeDefaultRouteV6Snapshot(s.GatewaysV6);
  s.GatewayV6 = folded.route;
  s.IPv6Blocked = folded.found;
  s.DNS = owned_.dns;
  return s;
}

base::Error nativeLeakMonitor::persistOwnedState() {
  std::lock_guard barrier(barrierMu_);
  leakState state;
  {
    std::lock_guard lock(mu_);
    if (!active_) return {};
    state = stateOf(owned_);
  }
  // Nothing owned means nothing to record, so no file is written and the writeAhead slot is not
  // even asked for.
  if (isEmptyLeakState(state)) return {};
  if (base::Error err = missingSlot(ops_.writeAhead, "writeAhead")) return err;
  // Target and previous are the same state and both steps do nothing: this uses the write-ahead
  // only to put the current ownership on disk.
  auto nothing = [] { return base::Error(); };
  return ops_.writeAhead(dir_, state, state, nothing, nothing);
}

// ---- triggers, the task and the poller ----

void nativeLeakMonitor::schedule(const std::string& reason) {
  std::lock_guard lock(mu_);
  if (!active_) return;
  // At most one run is queued or running. Three notifications during a run set dirty_ three times
  // and cause one rerun, not three. changeArriving_ remembers whether one of them was more than
  // the poller's tick.
  if (pending_) {
    dirty_ = true;
    changeArriving_ = changeArriving_ || reason != kPeriodicReason;
    return;
  }
  pending_ = true;
  // Counted while active_ is known to be true under mu_, so a Stop that clears active_ afterwards
  // waits for this run.
  waiterAdd();
  taskReason_ = reason;
  taskQueued_ = true;
  taskCv_.notify_one();
}

void nativeLeakMonitor::taskLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    taskCv_.wait(lock, [this] { return taskQueued_ || taskExit_; });
    // Queued work goes before the exit flag; the thread ends only when nothing is queued.
    if (!taskQueued_) return;
    taskQueued_ = false;
    std::string reason = std::move(taskReason_);
    int idleReruns = 0;
    for (;;) {
      // reassert takes barrierMu_ and then mu_, so holding mu_ here would deadlock. pending_ stays
      // true meanwhile, which turns new triggers into dirty_.
      lock.unlock();
      runResult r = reassert(reason);
      lock.lock();
      if (!r.err) idleReruns = 0;
      // With a rerun already due, exhausted attempts are only logged. Other failures are also sent
      // as an event; in both cases the barriers stay as they are.
      if (r.err && handsOnLocked(r, idleReruns)) {
        lock.unlock();
        diagnosticLogf(
            "native leak monitor attempts ran out while a change was still arriving; reason=%s "
            "error=%v behavior=rerun_queued",
            reason, r.err);
        lock.lock();
      } else if (r.err) {
        lock.unlock();
        diagnosticLogf(
            "native leak monitor reassertion failed; reason=%s error=%v "
            "behavior=existing_barriers_retained",
            reason, r.err);
        emit(reason, r.changed, r.err);
        lock.lock();
      }
      // Cleared before the rerun, not after it, so that a change arriving while it runs asks for
      // yet another one.
      if (active_ && dirty_ && !stopRequested_) {
        dirty_ = false;
        changeArriving_ = false;
        reason = "coalesced-network-change";
        continue;
      }
      pending_ = false;
      dirty_ = false;
      changeArriving_ = false;
      break;
    }
    lock.unlock();
    waiterDone();
    lock.lock();
  }
}

// A change that keeps arriving (a notification, not the poller's tick)
// outlasts one run's attempts; the rerun it queued goes on with the
// barriers held. Only reruns that took nothing away
// count towards the bound, so the notifications of the monitor's own
// deletes cannot keep it from ever reporting a barrier that does not hold.
bool nativeLeakMonitor::handsOnLocked(const runResult& r, int& idleReruns) const {
  // changeArriving_ is set only together with dirty_, so a true answer means that a rerun is
  // already asked for.
  if (!r.exhausted || !active_ || !changeArriving_ || stopRequested_) return false;
  // A lost tunnel policy is not undone by looking again.
  if (base::is(r.err, errNativeTunnelPolicyIntegrity)) return false;
  // With a bound of N, the first N exhausted runs in a row that changed nothing are passed over
  // and the next one is reported. An exhausted run that changed something sets the count back to
  // 0, as does a run without error in taskLoop.
  idleReruns = r.changed ? 0 : idleReruns + 1;
  return idleReruns <= nativeLeakMonitorIdleReruns;
}

void nativeLeakMonitor::pollLoop(std::chrono::nanoseconds interval, base::ContextPtr stop,
                                 nativeLeakMonitorTicker ticker) {
  while (ticker(interval, stop)) schedule(kPeriodicReason);
  // Matches the waiterAdd in Start; without it waiterWait would not return.
  waiterDone();
}

void nativeLeakMonitor::emit(const std::string& reason, bool changed, const base::Error& err) {
  std::lock_guard lock(mu_);
  // Stop closes the channel under this same lock, so nothing is sent after the close.
  if (eventsClosed_) return;
  events_->trySend(nativeLeakMonitorEvent{reason, changed, err});
}

void nativeLeakMonitor::waiterAdd() {
  std::lock_guard lock(waiterMu_);
  ++waiter_;
}

void nativeLeakMonitor::waiterDone() {
  std::lock_guard lock(waiterMu_);
  if (--waiter_ == 0) waiterCv_.notify_all();
}

void nativeLeakMonitor::waiterWait() {
  std::unique_lock lock(waiterMu_);
  waiterCv_.wait(lock, [this] { return waiter_ == 0; });
}

// ---- one re-assert run ----

nativeLeakMonitor::runResult nativeLeakMonitor::reassert(const std::string& reason) {
  // Held for the whole run, so that Stop cannot take its final state, nor another run start,
  // between a change to Windows and the update of owned_.
  std::lock_guard barrier(barrierMu_);
  {
    std::lock_guard lock(mu_);
    if (!active_) return {};
  }
  bool changed = false;
  base::Error last;
  const dnsExcludedLUIDs excluded = excludedDNSLUIDs();
  for (int attempt = 1; attempt <= nativeLeakMonitorAttempts; ++attempt) {
    owned copy;
    // Being stopped is no failure: the run leaves without an error but still tells whether it
    // changed something.
    if (stopRequested_) return {changed, {}};
    {
      std::lock_guard lock(mu_);
      if (!active_) return {changed, {}};
      // Copied anew for every attempt, because a widen in the attempt before has moved owned_ on.
      copy = owned_;
    }
    copy.v6 = flattenDefaultRoutesV6(copy.v6);
    std::vector<defaultRoute> newV4;
    std::vector<defaultRouteV6> newV6;
    std::vector<interfaceDNS> newDNS;
    if (blockV4_) {
      base::Error err = missingSlot(ops_.getIPv4Routes, "getIPv4Routes");
      if (!err) {
        auto r = ops_.getIPv4Routes();
        if (r) newV4 = std::move(*r);
        err = r.error();
      }
      // A failed look ends the run at once and without the exhausted mark, so taskLoop reports it
      // instead of passing it over.
      if (err) return {changed, base::errorf("enumerate newly exposed IPv4 defaults: %w", err)};
    }
    if (protectIPv6_) {
      base::Error err = missingSlot(ops_.getIPv6Routes, "getIPv6Routes");
      if (!err) {
        auto r = ops_.getIPv6Routes();
        if (r) newV6 = std::move(*r);
        err = r.error();
      }
      if (err) return {changed, base::errorf("enumerate newly exposed IPv6 defaults: %w", err)};
    }
    if (protectDNS_) {
      base::Error err = missingSlot(ops_.planDNS, "planDNS");
      if (!err) {
        auto r = ops_.planDNS(excluded, copy.dns);
        if (r) newDNS = std::move(*r);
        err = r.error();
      }
      if (err) return {changed, base::errorf("plan DNS barrier refresh: %w", err)};
    }
    std::vector<interfaceDNS> verifyDNS = copy.dns;
    if (!newV4.empty() || !newV6.empty() || !newDNS.empty()) {
      widenResult w = widen(reason, attempt, copy, newV4, newV6, newDNS);
      // Stays true once set: if attempt 1 widens and attempt 2 fails, the run still answers that
      // it changed something.
      changed = changed || w.changed;
      if (w.err) return {changed, w.err};
      verifyDNS = std::move(w.dns);
    }
    // Also runs when nothing new was found, which is how a lost barrier or tunnel policy shows. If
    // a route turns up between the look and this check, the next attempt picks it up.
    last = verify(copy, verifyDNS);
    if (!last) return {changed, {}};
  }
  // The only return that sets exhausted, the mark handsOnLocked requires before it lets a rerun
  // take over.
  return {changed,
          base::errorf("native leak barrier kept changing after %d attempts: %w",
                       nativeLeakMonitorAttempts, last),
          true};
}

base::Error nativeLeakMonitor::verify(const owned& copy, const std::vector<interfaceDNS>& dns) {
  // Every enabled check runs even after one has failed; the joined error lets handsOnLocked find a
  // policy failure among the others.
  std::vector<base::Error> errs;
  if (blockV4_) {
    base::Error err = missingSlot(ops_.verifyIPv4, "verifyIPv4");
    errs.push_back(err ? err : ops_.verifyIPv4());
  }
  if (protectIPv6_) {
    base::Error err = missingSlot(ops_.verifyIPv6, "verifyIPv6");
    errs.push_back(err ? err : ops_.verifyIPv6());
  }
  if (protectDNS_) {
    base::Error err = missingSlot(ops_.verifyDNS, "verifyDNS");
    errs.push_back(err ? err : ops_.verifyDNS(excludedDNSLUIDs(), dns));
  }
  if (copy.policy.valid()) {
    base::Error err = missingSlot(ops_.verifyPolicy, "verifyPolicy");
    errs.push_back(err ? err : ops_.verifyPolicy(copy.policy));
  }
  return base::join(errs);
}

namespace {

// What one widening's apply step changed, for its rollback and for the
// ownership taken afterwards.
struct widening {
  std::vector<defaultRoute> v4;
  std::vector<defaultRouteV6> v6;
  std::vector<interfaceDNS> dns;
  std::shared_ptr<leakState> durable;  // the target as the Teredo promotions left it
};

template <class T>
std::vector<T> valueOrEmpty(const base::Result<std::vector<T>>& r) {
  return r.hasValue() ? r.value() : std::vector<T>{};
}

// The merged ownership less the fresh routes that were gone before their
// delete: someone else removed them, so they are not ours to put back. A
// route owned before stays owned.
template <class T, class Same>
std::vector<T> withoutGone(std::vector<T> merged, const std::vector<T>& fresh,
                           const std::vector<T>& deleted, const std::vector<T>& before, Same same) {
  auto in = [&](const std::vector<T>& list, const T& r) {
    return std::any_of(list.begin(), list.end(), [&](const T& x) { return same(x, r); });
  };
  // With merged {A, B, C}, fresh {B, C}, deleted {B} and before {A}, B stays as deleted by us, C
  // is dropped as already gone, and A is not looked at: the result is {A, B}.
  for (const auto& f : fresh) {
    if (in(deleted, f) || in(before, f)) continue;
    std::erase_if(merged, [&](const T& m) { return same(m, f); });
  }
  return merged;
}

}  // namespace

nativeLeakMonitor::widenResult nativeLeakMonitor::widen(const std::string& reason, int attempt,
                                                        const owned& copy,
                                                        const std::vector<defaultRoute>& newV4,
                                                        const std::vector<defaultRouteV6>& newV6,
                                                        const std::vector<interfaceDNS>& newDNS) {
  // The teardown gives the user the routes they had: one more gateway of a
  // network already held is recorded and deleted but never put back, and a
  // held route seen again under another metric keeps its metric from before
  // the tunnel.
  const ipv4DefaultOwnership nextV4 = takeObservedIPv4Defaults({copy.v4, copy.removedV4}, newV4);
  const auto& mergedV4 = nextV4.held;
  const auto& mergedRemoved = nextV4.removed;
  const ipv6DefaultOwnership nextV6 = takeObservedIPv6Defaults({copy.v6, copy.removedV6}, newV6);
  const auto& mergedV6 = nextV6.held;
  const auto& mergedRemovedV6 = nextV6.removed;
  const auto mergedDNS = mergeScopedTransitionDNS(copy.dns, newDNS);
  const leakState previous = stateOf(copy);
  owned next = copy;
  next.v4 = mergedV4;
  next.removedV4 = mergedRemoved;
  next.v6 = mergedV6;
  next.removedV6 = mergedRemovedV6;
  next.dns = mergedDNS;
  const leakState target = stateOf(next);

  widening done;
  // Starts as a copy of the target and is shared with the Teredo durability step, so promotions
  // made during apply can still be read after the write-ahead returns.
  done.durable = std::make_shared<leakState>(target);
  auto apply = [&]() -> base::Error {
    if (!newV4.empty()) {
      if (base::Error err = missingSlot(ops_.applyIPv4, "applyIPv4")) return err;
      auto r = ops_.applyIPv4(newV4);
      // Taken before the error check: a failed result can still carry the routes deleted so far,
      // and rollback restores exactly what done lists.
      done.v4 = valueOrEmpty(r);
      if (!r.ok()) return r.error();
    }
    if (!newV6.empty()) {
      base::Result<std::vector<defaultRouteV6>> r = std::vector<defaultRouteV6>{};
      if (ops_.applyIPv6Durably) {
        if (!ops_.persistState)
          return base::newError("native Teredo ownership persistence is unavailable");
        auto persist = [this](const leakState& s) { return ops_.persistState(dir_, s); };
        r = ops_.applyIPv6Durably(newV6, teredoLeakStateDurability(done.durable, persist));
      } else {
        // The whole IPv6 batch is refused before any of it is applied. IPv4 routes may be deleted
        // by then; the error makes the write-ahead roll them back.
        for (const auto& route : newV6)
          if (isTeredoBarrier(route))
            return base::newError(
                "native Teredo barrier cannot be applied without durable promotion");
        if (base::Error err = missingSlot(ops_.applyIPv6, "applyIPv6")) return err;
        r = ops_.applyIPv6(newV6);
      }
      done.v6 = valueOrEmpty(r);
      if (!r.ok()) return r.error();
    }
    if (!newDNS.empty()) {
      if (base::Error err = missingSlot(ops_.applyDNS, "applyDNS")) return err;
      auto r = ops_.applyDNS(newDNS);
      done.dns = valueOrEmpty(r);
      if (!r.ok()) return r.error();
    }
    return {};
  };
  auto rollback = [&]() -> base::Error {
    // All three restores must be present before one is called. A missing one counts as a failed
    // rollback, so the previous record is not put back over changes that still stand.
    base::Error slots = base::join(missingSlot(ops_.restoreDNS, "restoreDNS"),
                                   missingSlot(ops_.restoreIPv6, "restoreIPv6"),
                                   missingSlot(ops_.restoreIPv4, "restoreIPv4"));
    if (slots) return slots;
    return base::join(ops_.restoreDNS(done.dns), ops_.restoreIPv6(done.v6),
                      ops_.restoreIPv4(done.v4));
  };

  base::Error err = missingSlot(ops_.writeAhead, "writeAhead");
  if (!err) err = ops_.writeAhead(dir_, target, previous, apply, rollback);
  // Taken from the durable state and not from mergedV6, because the Teredo promotions may have
  // altered the target's IPv6 entries.
  const auto ownedV6 = flattenDefaultRoutesV6(leakStateIPv6Gateways(*done.durable));
  if (!err) {
    // Teredo barriers are kept out of the test for routes already gone, so that one missing from
    // done.v6 is not dropped from the ownership.
    std::vector<defaultRouteV6> plainV6;
    for (const auto& r : flattenDefaultRoutesV6(newV6))
      if (!isTeredoBarrier(r)) plainV6.push_back(r);
    {
      std::lock_guard lock(mu_);
      // A route that vanished before its delete must not come back at teardown, so only what was
      // really deleted, or was owned before, is kept.
      owned_.v4 = withoutGone(mergedV4, newV4, done.v4, copy.v4, sameDefaultRouteIdentity);
      owned_.removedV4 =
          withoutGone(mergedRemoved, newV4, done.v4, copy.removedV4, sameDefaultRouteIdentity);
      owned_.v6 = withoutGone(ownedV6, plainV6, flattenDefaultRoutesV6(done.v6), copy.v6,
                              sameDefaultRouteV6Identity);
      owned_.removedV6 = withoutGone(mergedRemovedV6, plainV6, flattenDefaultRoutesV6(done.v6),
                                     copy.removedV6, sameDefaultRouteV6Identity);
      owned_.dns = mergedDNS;
    }
    diagnosticLogf(
        "native leak monitor barrier expanded; reason=%s ipv4_routes=%d ipv6_routes=%d "
        "dns_adapters=%d attempt=%d",
        reason, newV4.size(), newV6.size(), newDNS.size(), attempt);
    return {{}, true, mergedDNS};
  }
  if (base::is(err, errTunnelCleanupIncomplete)) {
    {
      // The rollback is unconfirmed and the file still holds the target, so memory takes the whole
      // target as well, including routes perhaps never deleted. Owning too much keeps the teardown
      // from forgetting a change.
      std::lock_guard lock(mu_);
      owned_.v4 = mergedV4;
      owned_.removedV4 = mergedRemoved;
      owned_.v6 = ownedV6;
      owned_.removedV6 = mergedRemovedV6;
      owned_.dns = mergedDNS;
    }
    diagnosticLogf(
        "native leak monitor retained fail-closed target ownership after incomplete rollback; "
        "reason=%s ipv4_routes=%d ipv6_routes=%d dns_adapters=%d",
        reason, mergedV4.size(), ownedV6.size(), mergedDNS.size());
    return {base::errorf("write-ahead native leak barrier refresh: %w", err), true, mergedDNS};
  }
  // The rollback was confirmed or nothing was applied, so owned_ stays as it was and the run
  // counts no change.
  return {base::errorf("write-ahead native leak barrier refresh: %w", err), false, {}};
}

// ---- construction and the start operations ----

nativeLeakMonitorPtr newNativeLeakMonitorWithOps(const nativeLeakMonitor::config& c,
                                                 nativeLeakMonitorOps ops) {
  return std::make_shared<nativeLeakMonitor>(c, std::move(ops));
}

nativeLeakMonitorPtr newNativeLeakMonitor(const nativeLeakMonitor::config& c) {
  return newNativeLeakMonitorWithOps(c, defaultNativeLeakMonitorOps(c.excludedLUID));
}

base::Error startNativeLeakMonitor(const nativeLeakMonitorPtr& m) {
  // A missing monitor is an error only here; the helpers below answer it with an empty value or a
  // null channel.
  if (!m) return base::newError("native leak monitor is nil");
  return m->Start();
}

nativeLeakMonitorStopAnswer stopNativeLeakMonitor(const nativeLeakMonitorPtr& m) {
  if (!m) return {};
  return m->Stop();
}

nativeLeakMonitorSnapshot nativeLeakMonitorSnapshotOf(const nativeLeakMonitorPtr& m) {
  return m ? m->Snapshot() : nativeLeakMonitorSnapshot{};
}

std::shared_ptr<base::Channel<nativeLeakMonitorEvent>> nativeLeakMonitorEvents(
    const nativeLeakMonitorPtr& m) {
  return m ? m->Events() : nullptr;
}

applicationNativeLeakMonitorStart startApplicationNativeLeakMonitorWithOps(
    const std::string& dir, const defaultRoute& origV4, bool blockV4,
    const std::vector<defaultRoute>& capturedV4, interfaceLUID adapterLUID,
    const defaultRouteV6& capturedV6, bool capturedV6Found, const std::vector<interfaceDNS>& dns,
    nativeLeakMonitorOps ops) {
  nativeLeakMonitor::config c;
  c.dir = dir;
  c.origV4 = origV4;
  c.blockV4 = blockV4;
  c.excludedLUID = adapterLUID;
  c.protectIPv6 = true;
  c.protectDNS = true;
  // capturedV6 is ignored unless it was found, so an unfilled route is not recorded as owned.
  if (capturedV6Found) c.ipv6 = flattenDefaultRoutesV6({capturedV6});
  c.dns = dns;
  auto m = newNativeLeakMonitorWithOps(c, std::move(ops));
  // Replaces the constructor's single route with the full captured list; without the block no IPv4
  // route may be owned.
  if (blockV4) m->setOwnedIPv4(capturedV4);
  m->setPolicy({adapterLUID,
                *base::ipPrefix::parse("10.255.255.9/30"),
                {*base::ipPrefix::parse("0.0.0.0/0")}});
  if (base::Error err = m->Start()) {
    // The failed start may already have widened the barriers, so the caller gets the final
    // ownership in place of a monitor and has to undo it from there.
    auto stopped = m->Stop();
    return {nullptr, std::move(stopped.snapshot), base::join(err, stopped.err)};
  }
  return {m, m->Snapshot(), {}};
}

applicationNativeLeakMonitorStart startApplicationNativeLeakMonitor(
    const std::string& dir, const defaultRoute& origV4, bool blockV4,
    const std::vector<defaultRoute>& capturedV4, interfaceLUID adapterLUID,
    const defaultRouteV6& capturedV6, bool capturedV6Found, const std::vector<interfaceDNS>& dns) {
  return startApplicationNativeLeakMonitorWithOps(dir, origV4, blockV4, capturedV4, adapterLUID,
                                                  capturedV6, capturedV6Found, dns,
                                                  defaultNativeLeakMonitorOps(adapterLUID));
}

}  // namespace tessaline
