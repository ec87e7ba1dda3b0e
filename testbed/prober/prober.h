// The traffic prober: in rounds until stopped, it looks a name up through the
// host's DNS client, asks the internet host's who-am-i over TCP and UDP on
// IPv4 and IPv6, and sends to an IPv6 address only Teredo carries; per class
// it keeps attempts, successes and what who-am-i saw. Run in the client
// namespace as an ordinary process (tsl-prober) it is the traffic of a leak
// watch's calibration.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "testbed/whoami/whoami_reply.h"

namespace tessaline::testbed {

enum class ProbeClass { dns, tcp4, udp4, tcp6, udp6, teredo };
inline constexpr std::array<ProbeClass, 6> kAllProbeClasses = {
    ProbeClass::dns,  ProbeClass::tcp4, ProbeClass::udp4,
    ProbeClass::tcp6, ProbeClass::udp6, ProbeClass::teredo};
std::string_view probeClassName(ProbeClass c);
std::optional<ProbeClass> probeClassFromName(std::string_view name);

struct ProberOptions {
  std::string lookupName = "internet.test";  // empty: no lookups
  std::string whoami4 = "192.0.2.80";        // empty: no IPv4 probes
  std::string whoami6;                       // empty: no IPv6 probes
  std::string teredoTarget;                  // IPv6 address; empty: no Teredo probe
  uint16_t tcpPort = kWhoamiTcpPort, udpPort = kWhoamiUdpPort;
  std::chrono::milliseconds attemptLimit{1000};
};

struct ProbeStats {
  uint64_t attempts = 0, successes = 0;
  std::string seen;       // who-am-i's last answer ("192.168.1.2:40312"), or the address looked up
  std::string lastError;  // of the last failed attempt
};

struct ProberReport {
  uint64_t rounds = 0;
  std::array<ProbeStats, kAllProbeClasses.size()> stats{};
  ProbeStats& of(ProbeClass c) { return stats[static_cast<size_t>(c)]; }
  const ProbeStats& of(ProbeClass c) const { return stats[static_cast<size_t>(c)]; }
};

// One attempt of a class: what who-am-i saw, or the address looked up.
base::Result<std::string> probeOnce(ProbeClass c, const ProberOptions& options);
// Whether the options give the class a target.
bool probeConfigured(ProbeClass c, const ProberOptions& options);

// One round over every configured class; stops early when stopping() says so.
void runProberRound(const ProberOptions& options, ProberReport& report,
                    const std::function<bool()>& stopping);

// The report as lines, "probe tcp4 attempts=3 successes=3 seen=192.168.1.2:40312 error=",
// closed by "round N".
std::string formatProberReport(const ProberReport& report);
// The last complete report in a prober's output.
base::Result<ProberReport> parseProberReport(std::string_view text);

}  // namespace tessaline::testbed
