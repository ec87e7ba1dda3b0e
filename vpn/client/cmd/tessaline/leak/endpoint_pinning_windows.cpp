/*
 * Turns logical worker candidates into copies whose endpoint is a fixed IPv4 address and port. The
 * worker entry point checks the run marker, starts a deadline and a thread that cancels when the
 * marker says stop, then hands over to the candidate loop. That loop pins one candidate after
 * another through a lookup cache shared by the run, collects failures as problems, and succeeds
 * only if an initial candidate yielded a copy. A stop request aborts the run, while a passed
 * deadline keeps what was pinned so far.
 */
#include "vpn/client/cmd/tessaline/leak/endpoint_pinning_windows.h"

#include <algorithm>
#include <map>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/host_port.h"
#include "base/ip_address.h"
#include "base/strings.h"
#include "vpn/client/cmd/tessaline/common/run_marker.h"
#include "vpn/client/cmd/tessaline/common/transport_endpoint.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/best_route_windows.h"

namespace tessaline {
namespace {

constexpr size_t kMaxPinned = 32;
constexpr size_t kMaxPerCandidate = 4;

// The field a transport's endpoint lives in.
std::string& pinnableEndpointField(workerConfig& cfg, transportKind transport) {
  switch (transport) {
    case transportKind::realityDirect:
      return cfg.RealityEndpoint;
    case transportKind::hysteria2:
      return cfg.HysteriaEndpoint;
    case transportKind::amneziaWG:
      break;
  }
  return cfg.AmneziaWGEndpoint;
}

// Only the plain decimal form: a sign, a leading zero or a service name
// would reach the bring-up as something else than what was pinned.
bool decimalPort(std::string_view port) {
  // Five digits at most keep value well within int: the largest, 99999, is refused by the range
  // check below, as is 65536. Refusing a leading 0 also rules out port 0.
  if (port.empty() || port.size() > 5 || port.front() == '0') return false;
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value <= 65535;
}

std::string_view withoutBrackets(std::string_view h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
  return h;
}

struct splitEndpoint {
  std::string host, port;
};

base::Result<splitEndpoint> splitPinnable(std::string_view endpoint) {
  splitEndpoint out;
  if (base::Error err = base::splitHostPort(endpoint, out.host, out.port)) return err;
  if (!decimalPort(out.port)) {
    return base::errorf("endpoint port %q is not a decimal number from 1 to 65535", out.port);
  }
  out.host = std::string(withoutBrackets(out.host));
  return out;
}

std::optional<base::ipAddress> usableIPv4(std::string_view text) {
  auto addr = base::ipAddress::parse(text);
  if (!addr) return std::nullopt;
  base::ipAddress a = addr->unmap();
  if (!usableEndpointIPv4(a)) return std::nullopt;
  return a;
}

workerConfig pinnedCopy(const workerConfig& in, transportKind transport,
                        const base::ipAddress& addr, const std::string& port) {
  workerConfig out = in;
  pinnableEndpointField(out, transport) = addr.String() + ":" + port;
  return out;
}

struct cachedLookupResult {
  std::vector<std::string> addresses;
  base::Error err;
};

// Makes the cache key: " VPN.Example.com. " becomes "vpn.example.com", so spellings that differ in
// case, outer spaces or one final dot share a lookup.
std::string normalizedHost(std::string_view host) {
  std::string_view h = base::trimSpace(host);
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  return base::toLowerASCII(h);
}

// A failed name is not asked again within the run.
endpointHostLookup cachedLookup(const endpointHostLookup& lookup,
                                std::map<std::string, cachedLookupResult>& cache) {
  // Both are captured by reference, so lookup and cache must outlive the returned function;
  // pinWorkerEndpointCandidatesContext keeps them for its whole loop.
  return [&lookup, &cache](const base::ContextPtr& ctx,
                           const std::string& host) -> base::Result<std::vector<std::string>> {
    std::string key = normalizedHost(host);
    if (auto it = cache.find(key); it != cache.end()) {
      return {it->second.addresses, it->second.err};
    }
    auto got = lookup(ctx, host);
    cachedLookupResult entry{got.hasValue() ? got.value() : std::vector<std::string>{},
                             got.error()};
    cache[key] = entry;
    return {entry.addresses, entry.err};
  };
}

// Together with expired it tells a cancel from a deadline, which the candidate loop treats
// differently: a cancel is returned as the error, a deadline only ends the loop. A null context is
// neither.
bool canceled(const base::ContextPtr& ctx) {
  return ctx && ctx->done() && base::is(ctx->err(), base::errCanceled());
}
bool expired(const base::ContextPtr& ctx) {
  return ctx && ctx->done() && !base::is(ctx->err(), base::errCanceled());
}

// An endpoint already set as canonical wins, so pinning a copy again keeps the logical name
// instead of replacing it with an address.
std::string canonicalEndpointOf(const workerConfig& c) {
  std::string_view given = base::trimSpace(c.canonicalEndpoint);
  return given.empty() ? workerEndpoint(c) : std::string(given);
}

}  // namespace

base::Result<std::vector<workerConfig>> pinWorkerEndpointIPv4CandidatesContext(
    const base::ContextPtr& ctx, const endpointHostLookup& lookup, const workerConfig& candidate) {
  if (ctx && ctx->done()) return ctx->err();
  auto known = workerTransport(candidate);
  if (!known.ok()) return base::errorf("unsupported transport %q", effectiveTransport(candidate));
  const transportKind transport = *known;
  workerConfig logical = candidate;
  auto parts = splitPinnable(base::trimSpace(pinnableEndpointField(logical, transport)));
  if (!parts.ok()) return parts.error();
  // A literal address is decided here without a lookup, so this function needs no resolver for it;
  // a literal that is not usable as IPv4 fails.
  if (base::ipAddress::parse(parts->host)) {
    auto addr = usableIPv4(parts->host);
    if (!addr) return base::newError("endpoint has no usable IPv4 address");
    return std::vector<workerConfig>{pinnedCopy(logical, transport, *addr, parts->port)};
  }
  if (!lookup) return base::newError("VPN endpoint resolver is nil");
  auto found = lookup(ctx, parts->host);
  if (!found.ok()) return found.error();
  std::vector<workerConfig> out;
  std::vector<base::ipAddress> seen;
  for (const std::string& text : *found) {
    auto addr = usableIPv4(base::trimSpace(text));
    // Repeats are skipped before the limit is counted. If the answer is A, A, B, C, D, E, all
    // usable, the copies are A, B, C and D, in the resolver's order.
    if (!addr || std::find(seen.begin(), seen.end(), *addr) != seen.end()) continue;
    seen.push_back(*addr);
    out.push_back(pinnedCopy(logical, transport, *addr, parts->port));
    if (out.size() == kMaxPerCandidate) break;
  }
  if (out.empty()) return base::newError("endpoint DNS returned no usable IPv4 address");
  return out;
}

base::Result<pinnedEndpointCandidates> pinWorkerEndpointCandidatesContext(
    const base::ContextPtr& ctx, const std::vector<workerConfig>& candidates, int initialCount,
    const endpointHostLookup& lookup) {
  if (!lookup) return base::newError("VPN endpoint resolver is nil");
  const int n = static_cast<int>(candidates.size());
  if (initialCount <= 0 || initialCount > n) initialCount = 1;
  pinnedEndpointCandidates out;
  std::map<std::string, cachedLookupResult> cache;
  const endpointHostLookup cached = cachedLookup(lookup, cache);
  for (int i = 0; i < n; ++i) {
    const workerConfig& c = candidates[static_cast<size_t>(i)];
    if (canceled(ctx)) return ctx->err();
    if (expired(ctx)) {
      out.problems.push_back(base::sprintf(
          "endpoint resolution deadline reached after %d candidates", out.candidates.size()));
      break;
    }
    if (out.candidates.size() >= kMaxPinned) {
      out.problems.push_back(base::sprintf("candidate limit %d reached", kMaxPinned));
      break;
    }
    auto pinned = pinWorkerEndpointIPv4CandidatesContext(ctx, cached, c);
    // Asked again because the context may have cut the lookup short; that must not be logged as a
    // fault of the candidate, and copies obtained too late are dropped.
    if (canceled(ctx)) return ctx->err();
    if (expired(ctx)) {
      out.problems.push_back(
          base::sprintf("endpoint resolution deadline reached at %s", workerConnectionLabel(c)));
      break;
    }
    if (!pinned.ok()) {
      out.problems.push_back(
          base::sprintf("%s: %v", workerConnectionLabel(c), pinned.error().message()));
      continue;
    }
    std::vector<workerConfig>& list = *pinned;
    // At least 1, as the check above has left the loop at the limit. With 30 copies held and 4 new
    // ones, room is 2 and the last two are cut.
    const size_t room = kMaxPinned - out.candidates.size();
    if (list.size() > room) {
      list.resize(room);
      out.problems.push_back(
          base::sprintf("candidate limit %d truncated %s", kMaxPinned, workerConnectionLabel(c)));
    }
    const std::string canonical = canonicalEndpointOf(c);
    for (workerConfig& p : list) {
      p.canonicalEndpoint = canonical;
      p.canonicalCandidateIndex = i;
    }
    // Counts copies, not logical candidates. Input order is kept, so the counted copies form the
    // front of the list: with an initial count of 2, three copies of the first and none of the
    // second give 3.
    if (i < initialCount) out.initialCount += static_cast<int>(list.size());
    out.candidates.insert(out.candidates.end(), list.begin(), list.end());
  }
  const std::string joined = base::joinStrings(out.problems, "; ");
  // Copies of later candidates alone are not enough: without an initial one the run fails, and the
  // problems become part of the error text.
  if (out.initialCount > 0) {
    if (!out.problems.empty()) {
      diagnosticLogf("VPN endpoint candidates skipped before routing changes; count=%d errors=%s",
                     out.problems.size(), joined);
    }
    return out;
  }
  return base::errorf(
      "no initial VPN candidate endpoint could be resolved before changing routes (%s)", joined);
}

base::Result<pinnedEndpointCandidates> pinWorkerEndpointCandidatesForWorkerWith(
    const std::vector<workerConfig>& candidates, int initialCount, std::string_view runMarkerPath,
    const endpointHostLookup& lookup, const endpointPinningLimits& limits) {
  const bool watched = !base::trimSpace(runMarkerPath).empty();
  const std::string marker(runMarkerPath);
  if (watched && !workerShouldRun(marker)) return errWorkerStopRequested;
  auto [ctx, cancel] = base::withTimeout(base::background(), limits.run);
  std::jthread watcher;
  if (watched) {
    watcher = std::jthread([ctx = ctx, cancel = cancel, marker, poll = limits.markerPoll] {
      while (!ctx->waitFor(poll)) {
        if (!workerShouldRun(marker)) {
          cancel();
          return;
        }
      }
    });
  }
  auto result = pinWorkerEndpointCandidatesContext(ctx, candidates, initialCount, lookup);
  // Ends the watcher's wait; it would otherwise go on polling until the deadline and hold up the
  // join.
  cancel();
  if (watcher.joinable()) watcher.join();
  // The marker is read once more because a stop can arrive after the last poll; it outranks the
  // result, even a successful one.
  if (watched && !workerShouldRun(marker)) return errWorkerStopRequested;
  return result;
}

base::Result<pinnedEndpointCandidates> pinWorkerEndpointCandidatesForWorker(
    const std::vector<workerConfig>& candidates, int initialCount, std::string_view runMarkerPath,
    const endpointHostLookup& lookup) {
  return pinWorkerEndpointCandidatesForWorkerWith(candidates, initialCount, runMarkerPath, lookup,
                                                  endpointPinningLimits{});
}

bool workerEndpointIsPinnedIPv4(const workerConfig& cfg) {
  auto parts = splitPinnable(workerEndpoint(cfg));
  return parts.ok() && usableIPv4(parts->host).has_value();
}

}  // namespace tessaline
