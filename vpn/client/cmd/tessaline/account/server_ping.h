// Ordering of the account's servers: the service's preferred order, and
// orders by reported health and by a TCP connect probe of each server.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/common/server_config.h"

namespace tessaline {

struct pingedServer {
  serverConfig cfg;
  std::chrono::nanoseconds rtt{0};  // TCP connect time; zero when not answered
  bool ok = false;                  // the server accepted the connection
  bool measured = false;            // a probe was made (also when it failed)
};

struct serverProbeResult {
  std::chrono::nanoseconds rtt{0};
  bool reachable = false;
  bool measured = false;
};

using serverProbe = std::function<serverProbeResult(const serverConfig&)>;

// At most this many probes run at once, whatever the service's list holds.
inline constexpr size_t kMaxConcurrentServerProbes = 32;
inline constexpr std::chrono::seconds kServerProbeTimeout{2};

std::vector<serverConfig> serversInAutomaticOrder(const std::vector<serverConfig>& servers,
                                                  const std::vector<std::string>& identities);
std::vector<pingedServer> pingServersWithProbe(const std::vector<serverConfig>& servers,
                                               const serverProbe& probe);
std::vector<pingedServer> pingServersForModeWithProbe(const std::vector<serverConfig>& servers,
                                                      std::string_view mode,
                                                      const serverProbe& probe);
serverProbeResult probeServerForModeWithProbe(std::string_view mode, const serverProbe& probe,
                                              const serverConfig& server);
// 0 healthy, 1 unknown, 2 all unhealthy, 3 no supported transport.
int serverProtocolAvailabilityClass(std::string_view mode, const serverConfig& server);
std::vector<pingedServer> serversForMetadataRefresh(const std::vector<serverConfig>& servers,
                                                    const std::vector<std::string>& identities,
                                                    std::string_view mode = "auto");
// A TCP connect to the REALITY endpoint within 2 s, name resolution included.
serverProbeResult probeServer(const serverConfig& server);
// The probe's limit is a parameter for tests.
serverProbeResult probeServerWithin(const serverConfig& server, std::chrono::nanoseconds limit);
std::vector<pingedServer> pingServers(const std::vector<serverConfig>& servers);
std::vector<pingedServer> pingServersForMode(const std::vector<serverConfig>& servers,
                                             std::string_view mode);
// The automatic connection's candidates: the servers in the service's order,
// probed and ranked for the mode and logged, without those that have no
// transport for it; the first is the primary, the rest its fallbacks. None
// left: "нет серверов для выбранного протокола".
base::Result<std::vector<pingedServer>> rankServersForAutomaticConnectionWithProbe(
    const std::vector<serverConfig>& servers, const std::vector<std::string>& identities,
    std::string_view mode, const serverProbe& probe);
base::Result<std::vector<pingedServer>> rankServersForAutomaticConnection(
    const std::vector<serverConfig>& servers, const std::vector<std::string>& identities,
    std::string_view mode);
// (rtt + 12.5 ms) / 25 ms, the remainder dropped.
int64_t roundedLatencyBucket(std::chrono::nanoseconds rtt);
std::string pingedServerLabel(const pingedServer& result);

}  // namespace tessaline
