#include "vpn/client/cmd/tessaline/account/server_ping.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "base/context.h"
#include "base/format.h"
#include "base/strings.h"
#include "vpn/client/cmd/tessaline/account/control_plane_dns.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"

namespace tessaline {

namespace {

bool answered(const pingedServer& p) {
  return p.measured && p.ok;
}

// Runs probe for every index, each result in its own slot, with a bounded
// number of worker threads; returns once every probe has finished.
std::vector<pingedServer> probeAll(
    const std::vector<serverConfig>& servers,
    const std::function<serverProbeResult(const serverConfig&)>& probe) {
  std::vector<pingedServer> out(servers.size());
  if (servers.empty()) return out;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < servers.size(); i = next++) {
      serverConfig copy = servers[i];
      serverProbeResult r = probe(copy);
      out[i] = pingedServer{std::move(copy), r.rtt, r.reachable, r.measured};
    }
  };
  size_t workers = std::min(servers.size(), kMaxConcurrentServerProbes);
  {
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (size_t i = 0; i < workers; ++i) threads.emplace_back(work);
  }
  return out;
}

}  // namespace

std::vector<serverConfig> serversInAutomaticOrder(const std::vector<serverConfig>& servers,
                                                  const std::vector<std::string>& identities) {
  if (identities.empty() || servers.size() < 2) return servers;
  std::map<std::string, const serverConfig*> index;
  for (const serverConfig& s : servers) index[base::toLowerASCII(s.stableID())] = &s;
  std::set<std::string> used;
  std::vector<serverConfig> out;
  for (const std::string& raw : identities) {
    std::string id = base::toLowerASCII(base::trimSpace(raw));
    auto it = index.find(id);
    if (it == index.end() || used.count(id)) continue;
    used.insert(id);
    out.push_back(*it->second);
  }
  for (const serverConfig& s : servers) {
    std::string id = base::toLowerASCII(s.stableID());
    if (used.insert(id).second) out.push_back(s);
  }
  return out;
}

int64_t roundedLatencyBucket(std::chrono::nanoseconds rtt) {
  constexpr int64_t step = 25'000'000;
  return (rtt.count() + step / 2) / step;
}

std::vector<pingedServer> pingServersWithProbe(const std::vector<serverConfig>& servers,
                                               const serverProbe& probe) {
  std::vector<pingedServer> out = probeAll(servers, probe);
  auto group = [](const pingedServer& p) { return answered(p) ? 0 : (p.measured ? 2 : 1); };
  std::stable_sort(out.begin(), out.end(), [&](const pingedServer& a, const pingedServer& b) {
    int ga = group(a), gb = group(b);
    if (ga != gb) return ga < gb;
    if (ga == 0) return roundedLatencyBucket(a.rtt) < roundedLatencyBucket(b.rtt);
    return false;
  });
  return out;
}

serverProbeResult probeServerForModeWithProbe(std::string_view modeText, const serverProbe& probe,
                                              const serverConfig& server) {
  std::string mode = normalizeProtocolMode(modeText);
  bool serves = mode == protocolAuto ? !protocolFallbackOrder(mode, server).empty()
                                     : server.supportsTransport(mode);
  if (!serves || base::trimSpace(server.RealityEndpoint).empty()) return {};
  return probe(server);
}

int serverProtocolAvailabilityClass(std::string_view modeText, const serverConfig& server) {
  std::string mode = normalizeProtocolMode(modeText);
  if (mode == protocolAuto) {
    bool unknown = false, supported = false;
    for (std::string_view t : {protocolAmneziaWG, protocolRealityDirect, protocolHysteria2}) {
      if (!server.supportsTransport(t)) continue;
      supported = true;
      auto [known, healthy] = server.reportedTransportHealth(t);
      if (known && healthy) return 0;
      if (!known) unknown = true;
    }
    if (unknown) return 1;
    return supported ? 2 : 3;
  }
  if (!server.supportsTransport(mode)) return 3;
  auto [known, healthy] = server.reportedTransportHealth(mode);
  if (!known) return 1;
  return healthy ? 0 : 2;
}

std::vector<pingedServer> pingServersForModeWithProbe(const std::vector<serverConfig>& servers,
                                                      std::string_view mode,
                                                      const serverProbe& probe) {
  std::string m = normalizeProtocolMode(mode);
  std::vector<pingedServer> out = probeAll(
      servers, [&](const serverConfig& s) { return probeServerForModeWithProbe(m, probe, s); });
  // Classes are computed once per server and carried with it through the sort.
  std::vector<std::pair<int, pingedServer>> keyed;
  keyed.reserve(out.size());
  for (auto& p : out) keyed.emplace_back(serverProtocolAvailabilityClass(m, p.cfg), std::move(p));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    bool aa = answered(a.second), ab = answered(b.second);
    if (aa != ab) return aa;
    if (aa) return roundedLatencyBucket(a.second.rtt) < roundedLatencyBucket(b.second.rtt);
    return false;
  });
  out.clear();
  for (auto& [c, p] : keyed) out.push_back(std::move(p));
  return out;
}

std::vector<pingedServer> serversForMetadataRefresh(const std::vector<serverConfig>& servers,
                                                    const std::vector<std::string>& identities,
                                                    std::string_view mode) {
  std::vector<serverConfig> ordered = serversInAutomaticOrder(servers, identities);
  std::string m = normalizeProtocolMode(mode);
  std::vector<std::pair<int, serverConfig>> keyed;
  for (auto& s : ordered) keyed.emplace_back(serverProtocolAvailabilityClass(m, s), std::move(s));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<pingedServer> out;
  for (auto& [c, s] : keyed) {
    bool usable = s.healthUsable();
    out.push_back(pingedServer{std::move(s), std::chrono::nanoseconds(0), usable, false});
  }
  return out;
}

serverProbeResult probeServerWithin(const serverConfig& server, std::chrono::nanoseconds limit) {
  std::string endpoint(base::trimSpace(server.RealityEndpoint));
  if (endpoint.empty()) return {};
  std::string host, port;
  if (base::splitHostPort(endpoint, host, port)) return {std::chrono::nanoseconds(0), false, true};
  int portNumber = 0;
  try {
    size_t used = 0;
    portNumber = std::stoi(port, &used);
    if (used != port.size() || portNumber < 0 || portNumber > 65535) portNumber = -1;
  } catch (const std::exception&) {
    portNumber = -1;
  }
  serverProbeResult failed{std::chrono::nanoseconds(0), false, true};
  if (portNumber < 0) return failed;
  auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = base::withTimeout(base::background(), limit);
  std::vector<std::string> addresses;
  if (std::string ip = canonicalIP(host); !ip.empty()) {
    addresses.push_back(ip);
  } else {
    auto resolved = systemLookup(ctx, host);
    if (!resolved.ok()) {
      cancel();
      return failed;
    }
    addresses = *resolved;
  }
  for (const std::string& ip : addresses) {
    if (ctx->done()) break;
    auto conn = dialTCP(ctx, "tcp", ip, portNumber);
    if (conn.ok()) {
      auto rtt = std::chrono::steady_clock::now() - start;
      conn->close();
      cancel();
      return {std::chrono::duration_cast<std::chrono::nanoseconds>(rtt), true, true};
    }
  }
  cancel();
  return failed;
}

serverProbeResult probeServer(const serverConfig& server) {
  return probeServerWithin(server, kServerProbeTimeout);
}

std::vector<pingedServer> pingServers(const std::vector<serverConfig>& servers) {
  return pingServersWithProbe(servers, probeServer);
}

std::vector<pingedServer> pingServersForMode(const std::vector<serverConfig>& servers,
                                             std::string_view mode) {
  return pingServersForModeWithProbe(servers, mode, probeServer);
}

base::Result<std::vector<pingedServer>> rankServersForAutomaticConnectionWithProbe(
    const std::vector<serverConfig>& servers, const std::vector<std::string>& identities,
    std::string_view mode, const serverProbe& probe) {
  std::vector<serverConfig> ordered = serversInAutomaticOrder(servers, identities);
  std::vector<pingedServer> ranked = pingServersForModeWithProbe(ordered, mode, probe);
  std::string panel, client;
  for (const serverConfig& s : ordered) panel += (panel.empty() ? "" : " -> ") + s.ServerName;
  for (const pingedServer& p : ranked) {
    std::string result =
        !p.measured ? "unknown"
        : p.ok      ? base::sprintf("%dms",
                                    std::chrono::duration_cast<std::chrono::milliseconds>(p.rtt).count())
                    : "probe-failed";
    client += (client.empty() ? "" : " -> ") +
              base::sprintf("%s[%s,class=%d]", p.cfg.ServerName, result,
                            serverProtocolAvailabilityClass(mode, p.cfg));
  }
  diagnosticLogf(
      "automatic server ranking; protocol_mode=%s panel_order=%s client_order=%s "
      "latency_bucket_ms=%d",
      protocolDisplayName(mode), panel, client, 25);
  std::vector<pingedServer> candidates;
  for (pingedServer& p : ranked) {
    if (!protocolFallbackOrder(mode, p.cfg).empty()) candidates.push_back(std::move(p));
  }
  if (candidates.empty()) return base::newError("нет серверов для выбранного протокола");
  return candidates;
}

base::Result<std::vector<pingedServer>> rankServersForAutomaticConnection(
    const std::vector<serverConfig>& servers, const std::vector<std::string>& identities,
    std::string_view mode) {
  return rankServersForAutomaticConnectionWithProbe(servers, identities, mode, probeServer);
}

std::string pingedServerLabel(const pingedServer& r) {
  const std::string& name = r.cfg.ServerName;
  bool usable = r.cfg.healthUsable();
  if (r.measured && r.ok) {
    std::string label = base::sprintf(
        "%s (%d мс)", name, std::chrono::duration_cast<std::chrono::milliseconds>(r.rtt).count());
    if (!usable) label += " ⚠ проверка сервера не прошла";
    return label;
  }
  if (r.measured) return name + " — недоступен";
  return usable ? name : name + " — недоступен";
}

}  // namespace tessaline
