/*
 * Closes the parts of a tunnel on detached threads and waits for each only up to a limit, so a
 * stuck component cannot block network recovery. closeTunnelComponent is the one-shot form;
 * closeComponent keeps the state of each close in the handle under its name, so a later call
 * rejoins a running close instead of starting another. The leak monitor is stopped in the same
 * way, and its last snapshot is copied back into the handle. The worker threads hold shared state
 * and never the handle, whose fields are changed on the calling thread.
 */
#include "vpn/client/cmd/tessaline/tunnel/tunnel_handle_windows.h"

#include <atomic>
#include <thread>

#include "base/format.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"

namespace tessaline {

namespace {

// Kept as atomic nanosecond counts so that scopedTunnelTeardownLimits can change them while other
// threads read them.
std::atomic<int64_t> closeLimitNs{std::chrono::nanoseconds(std::chrono::seconds(2)).count()};
std::atomic<int64_t> releaseLimitNs{std::chrono::nanoseconds(std::chrono::seconds(2)).count()};

// The thread owns what it delivers into; nothing of the handle goes with it.
// The close reports its steps to progress, the result goes to out first.
void startClose(std::shared_ptr<base::Channel<base::Error>> out,
                std::shared_ptr<closeProgress> progress, closeOperation close) {
  // Detached because the caller may give up first; the shared pointers keep the channel and
  // progress alive for whichever side lasts longer.
  std::thread([out = std::move(out), progress = std::move(progress), close = std::move(close)] {
    {
      closeProgressScope scope(*progress);
      out->trySend(close());
    }
    // Must come after the result is in the channel: the waiter reads with tryRecv as soon as
    // progress is finished and would otherwise find nothing.
    progress->finish();
  }).detach();
}

std::string limitText(std::chrono::nanoseconds d) {
  return base::durationString(d);
}

}  // namespace

tunnelTeardownLimits tunnelLimits() {
  tunnelTeardownLimits l;
  l.closeTimeout = std::chrono::nanoseconds(closeLimitNs.load());
  l.releaseTimeout = std::chrono::nanoseconds(releaseLimitNs.load());
  return l;
}

scopedTunnelTeardownLimits::scopedTunnelTeardownLimits(tunnelTeardownLimits limits)
    : previous_(tunnelLimits()) {
  closeLimitNs.store(limits.closeTimeout.count());
  releaseLimitNs.store(limits.releaseTimeout.count());
}

// Puts back what was in force at construction, so nested scopes must end in reverse order of their
// creation.
scopedTunnelTeardownLimits::~scopedTunnelTeardownLimits() {
  closeLimitNs.store(previous_.closeTimeout.count());
  releaseLimitNs.store(previous_.releaseTimeout.count());
}

base::Error closeTunnelComponent(const std::string& name, const closeOperation& close) {
  if (!close) return {};
  // Room for one result, so a close that ends after the caller has left can still deliver without
  // a reader.
  auto out = std::make_shared<base::Channel<base::Error>>(1);
  auto progress = std::make_shared<closeProgress>();
  startClose(out, progress, close);
  const auto limit = tunnelComponentCloseTimeout();
  std::optional<base::Error> result;
  if (progress->awaitFor(limit)) result = out->tryRecv();
  // No value means the close did not finish in time; a value holding an empty error means it
  // succeeded.
  if (!result) {
    diagnosticLogf(
        "tunnel component close timed out; component=%s timeout=%s; continuing network recovery",
        name, limitText(limit));
    return base::errorf("закрытие %s не подтверждено за %s", name, limitText(limit));
  }
  if (*result) {
    diagnosticLogf("tunnel component close failed; component=%s error=%v", name, *result);
    return base::errorf("закрытие %s: %w", name, *result);
  }
  return {};
}

base::Error closeComponent(tunnelHandle* h, const std::string& name, const closeOperation& close) {
  if (!h || !close) return {};
  auto it = h->componentClosers.find(name);
  // A close that finished with an error is forgotten, so this call tries again. One that succeeded
  // stays and answers without running twice, and one still running is joined below.
  if (it != h->componentClosers.end() && it->second->complete && it->second->err) {
    h->componentClosers.erase(it);
    it = h->componentClosers.end();
  }
  std::shared_ptr<tunnelComponentCloseState> state;
  if (it == h->componentClosers.end()) {
    state = std::make_shared<tunnelComponentCloseState>();
    h->componentClosers[name] = state;
    std::thread([state, close] {
      {
        closeProgressScope scope(state->progress);
        state->done.trySend(close());
      }
      state->progress.finish();
    }).detach();
  } else {
    // The close passed in is not run here; the call waits for the one started earlier under this
    // name.
    state = it->second;
  }
  if (!state->complete) {
    const auto limit = tunnelComponentCloseTimeout();
    std::optional<base::Error> result;
    if (state->progress.awaitFor(limit)) result = state->done.tryRecv();
    if (!result) {
      diagnosticLogf(
          "tunnel component close timed out; component=%s timeout=%s; retaining in-flight close "
          "for retry",
          name, limitText(limit));
      // complete stays false, so the next call with this name waits again for the same close, with
      // a fresh limit.
      return base::errorf("закрытие %s не подтверждено за %s", name, limitText(limit));
    }
    state->complete = true;
    if (*result) {
      state->err = base::errorf("закрытие %s: %w", name, *result);
      diagnosticLogf("tunnel component close failed; component=%s error=%v", name, *result);
    }
  }
  return state->err;
}

bool componentCloseInFlight(const tunnelHandle* h, const std::string& name) {
  if (!h) return false;
  auto it = h->componentClosers.find(name);
  // In flight means not yet collected: a close that ended after its timeout still counts until
  // closeComponent picks up the result.
  return it != h->componentClosers.end() && !it->second->complete;
}

base::Error closeApplicationProxyAndDevice(tunnelHandle* h) {
  if (!h) return {};
  base::Error proxyErr, devErr;
  bool proxyInFlight = false;
  if (h->router.appProxy) {
    // The closer holds its own reference, so the proxy outlives the handle if its close is still
    // running.
    closablePtr proxy = h->router.appProxy;
    proxyErr = closeComponent(h, "application-proxy", [proxy] { return proxy->Close(); });
    proxyInFlight = componentCloseInFlight(h, "application-proxy");
  }
  if (h->native.dev) {
    std::shared_ptr<ipcTunnelDevice> dev = h->native.dev;
    devErr = closeComponent(h, "wireguard-device", [dev] {
      dev->Close();
      // Success is reported as soon as Close returns, so devErr can only come from the time limit.
      return base::Error();
    });
  }
  // Reached only when the first wait timed out, as the device's end may let the proxy finish. The
  // second call joins the same close, and its result replaces the earlier timeout. With limits of
  // 2 s the whole function waits for about 6 s at worst.
  if (proxyInFlight) {
    diagnosticLogf(
        "application proxy close not yet confirmed; rechecking after WireGuard device "
        "close");
    closablePtr proxy = h->router.appProxy;
    proxyErr = closeComponent(h, "application-proxy", [proxy] { return proxy->Close(); });
    if (proxyErr) {
      diagnosticLogf(
          "application proxy close still unconfirmed after WireGuard device close; error=%v",
          proxyErr);
    } else {
      diagnosticLogf("application proxy close confirmed after WireGuard device close");
    }
  }
  return base::join(proxyErr, devErr);
}

nativeLeakMonitorStopOutcome stopNativeLeakMonitorBounded(tunnelHandle* h,
                                                          std::chrono::nanoseconds timeout) {
  if (!h) return {true, {}};
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = tunnelComponentCloseTimeout();
  if (!h->nativeLeakMonitorStop) {
    if (!h->nativeLeakMonitor) return {true, {}};
    // The monitor moves out of the handle into the stop thread, so Stop is issued once; later
    // calls find nativeLeakMonitorStop set and only wait.
    std::shared_ptr<nativeLeakMonitorLifecycle> monitor = std::move(h->nativeLeakMonitor);
    h->nativeLeakMonitor.reset();
    auto state = std::make_shared<nativeLeakMonitorStopState>();
    h->nativeLeakMonitorStop = state;
    std::thread([state, monitor] { state->done.trySend(monitor->Stop()); }).detach();
  }
  auto& state = h->nativeLeakMonitorStop;
  // A finished stop gives the same answer again and does not apply the snapshot a second time,
  // which would overwrite later changes to the handle.
  if (state->complete) return {true, state->err};
  std::optional<nativeLeakMonitorStopAnswer> answer = state->done.recvFor(timeout);
  if (!answer) {
    diagnosticLogf(
        "native leak monitor stop timed out; timeout=%s behavior=retain_physical_barriers",
        limitText(timeout));
    // The false tells the caller that the monitor may still be running. The state stays in the
    // handle, so another call can go on waiting.
    return {false, base::errorf("%w: native leak monitor did not stop within %s",
                                errTunnelCleanupIncomplete, limitText(timeout))};
  }
  // Applied only once Stop has answered, even with an error, so the handle takes over the state
  // the monitor last reported.
  applyNativeLeakMonitorSnapshot(*h, answer->snapshot);
  state->complete = true;
  state->err = answer->err;
  return {true, state->err};
}

defaultRoute ownedEndpointRoute(const tunnelHandle& h) {
  // An endpoint route with an empty luid counts as unset. The fallback, origGateway, may have been
  // replaced by a monitor snapshot.
  return !h.endpointRoute.luid.empty() ? h.endpointRoute : h.origGateway;
}

std::vector<interfaceDNS> cloneNativeLeakMonitorDNS(const std::vector<interfaceDNS>& records) {
  std::vector<interfaceDNS> out;
  out.reserve(records.size());
  for (const interfaceDNS& r : records) {
    interfaceDNS c = r;
    c.servers = std::vector<base::ipAddress>(r.servers.begin(), r.servers.end());
    c.blockedServers =
        std::vector<base::ipAddress>(r.blockedServers.begin(), r.blockedServers.end());
    out.push_back(std::move(c));
  }
  return out;
}

void applyNativeLeakMonitorSnapshot(tunnelHandle& h, const nativeLeakMonitorSnapshot& s) {
  // The fields are overwritten, not merged: a false flag or an empty list in the snapshot clears
  // what the handle held. endpointRoute is not touched.
  h.origGateway = s.OrigV4;
  h.killSwitchOn = s.IPv4Blocked;
  h.origGatewaysV4 = s.GatewaysV4;
  h.origGatewayV6 = s.GatewayV6;
  h.ipv6Blocked = s.IPv6Blocked;
  h.blockedDNS = cloneNativeLeakMonitorDNS(s.DNS);
}

}  // namespace tessaline
