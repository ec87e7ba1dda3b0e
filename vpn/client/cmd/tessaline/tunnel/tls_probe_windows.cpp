/*
 * Checks that a tunnel carries traffic by completing TLS handshakes with a list of targets through
 * a given dialler. The list is either built in or parsed from an override and is fixed at first
 * use. probeTLSRoundTripAny passes it to probeTLSTargetsAny, which tries the first target alone
 * and, if that fails, the rest in parallel until one succeeds. Failures are collected as text, so
 * the final error names each target that was tried.
 */
#include "vpn/client/cmd/tessaline/tunnel/tls_probe_windows.h"
#include "vpn/client/cmd/tessaline/common/environment.h"

#include <optional>

#include "base/call_threads.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/format.h"
#include "base/host_port.h"
#include "base/ip_address.h"
#include "base/strings.h"
#include "tessaline/build_config.h"
#include "vpn/client/cmd/tessaline/account/service_endpoint.h"
#include "vpn/client/cmd/tessaline/account/service_trust.h"

namespace tessaline {

const std::vector<tlsHealthTarget>& builtInTLSHealthTargets() {
  static const std::vector<tlsHealthTarget> targets = {
      {"1.1.1.1:443", "one.one.one.one"},
      {"8.8.8.8:443", "dns.google"},
      {"9.9.9.9:443", "dns.quad9.net"},
      {"94.140.14.14:443", "dns.adguard-dns.com"},
  };
  return targets;
}

std::vector<tlsHealthTarget> parseTLSHealthTargets(const std::string& text) {
  std::vector<tlsHealthTarget> out;
  std::string_view rest = text;
  // All or nothing: one bad entry discards the whole list. An empty text or a trailing comma gives
  // an entry without "=", so both count as malformed.
  for (;;) {
    size_t comma = rest.find(',');
    // For the last entry comma is npos, and substr then takes everything that is left.
    std::string_view entry = base::trimSpace(rest.substr(0, comma));
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) return {};
    tlsHealthTarget t{std::string(base::trimSpace(entry.substr(0, eq))),
                      std::string(base::trimSpace(entry.substr(eq + 1)))};
    std::string host, port;
    auto ip =
        base::splitHostPort(t.Address, host, port) ? std::nullopt : base::ipAddress::parse(host);
    // Only IPv4 literals pass, so no probe depends on name resolution. The port must merely be
    // present here; its value is left to the dialler.
    if (t.ServerName.empty() || !ip || !ip->is4() || port.empty()) {
      return {};
    }
    out.push_back(std::move(t));
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return out;
}

std::vector<tlsHealthTarget> tlsHealthTargetsFor(bool overrideAllowed,
                                                 const std::string& overrideText) {
  if (overrideAllowed) {
    auto parsed = parseTLSHealthTargets(overrideText);
    if (!parsed.empty()) return parsed;
  }
  return builtInTLSHealthTargets();
}

const std::vector<tlsHealthTarget>& tlsHealthTargets() {
  // Evaluated once per process, so a later change of the environment variable has no effect;
  // builds without overrides do not read it.
  static const std::vector<tlsHealthTarget> targets = tlsHealthTargetsFor(
      build::kAllowEndpointOverride,
      build::kAllowEndpointOverride ? environmentValue(kHealthTargetsEnv) : std::string());
  return targets;
}

base::Error probeTLSRoundTripError(const base::ContextPtr& ctx, const proxyDialer& dialer,
                                   const std::string& address, const std::string& serverName,
                                   std::chrono::nanoseconds timeout) {
  auto conn = dialer(ctx, "tcp", address);
  if (!conn.ok()) return conn.error();
  // The timeout starts after the dial and covers the handshake alone; the dial is bounded by the
  // dialler and ctx.
  auto [handshakeCtx, cancel] = base::withTimeout(ctx, timeout);
  tlsConfig cfg;
  cfg.serverName = serverName;
  // The handshake owns the socket from here and closes it on failure.
  auto tls = tlsHandshake(handshakeCtx, conn->sock.release(), cfg);
  cancel();
  if (!tls.ok()) return tls.error();
  tls->close();
  return base::Error();
}

base::Error probeTLSTargetsAny(const std::vector<tlsHealthTarget>& targets,
                               const tlsTargetProbe& probe,
                               const std::function<void(const probeResult&)>& taken) {
  if (targets.empty()) return base::newError("не заданы узлы проверки туннеля");
  auto [ctx, cancel] = base::withCancel(base::background());
  base::Error first = probe(ctx, targets[0]);
  if (!first) {
    cancel();
    return base::Error();
  }
  std::vector<std::string> failures{base::sprintf("%s: %s", targets[0].Address, first.message())};
  // Room for every result, so a probe that finishes after the answer never
  // blocks. The probes' dialler may lead to a router or a port torn down
  // once the answer is out: they end and are joined before it is.
  base::Channel<probeResult> results(targets.size() - 1);
  // Declared after results so that it is destroyed first: the threads use results and probe by
  // reference and must be joined while both still exist.
  base::callThreads probes(cancel);
  for (size_t i = 1; i < targets.size(); ++i) {
    // The target is copied into the thread, while the context is shared so that one cancel reaches
    // all probes.
    probes.start([&results, &probe, c = ctx, target = targets[i]] {
      results.trySend(probeResult{target, probe(c, target)});
    });
  }
  // One receive for each started probe, in the order they finish, so the failures after the first
  // need not follow the list. With a single target both loops are skipped.
  for (size_t i = 1; i < targets.size(); ++i) {
    std::optional<probeResult> r = results.recv();
    if (!r) break;
    if (taken) taken(*r);
    if (!r->err) return base::Error();
    failures.push_back(base::sprintf("%s: %s", r->target.Address, r->err.message()));
  }
  return base::errorf("ни один независимый TLS-узел не ответил (%s)",
                      base::joinStrings(failures, "; "));
}

base::Error probeTLSRoundTripAny(const proxyDialer& dialer, std::chrono::nanoseconds timeout) {
  // The timeout applies to each handshake, not to the call: with 5 s, total failure can take 5 s
  // for the first and 5 s for the parallel rest, plus the dials.
  return probeTLSTargetsAny(
      tlsHealthTargets(), [dialer, timeout](const base::ContextPtr& ctx, const tlsHealthTarget& t) {
        return probeTLSRoundTripError(ctx, dialer, t.Address, t.ServerName, timeout);
      });
}

}  // namespace tessaline
