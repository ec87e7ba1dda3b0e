// Name lookups of the traffic policy in the tunnel worker: one IPv4 lookup
// asked of several DNS servers at once, merging what arrives within a short
// grace window, and the process-wide traffic DNS scope.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ip_address.h"
#include "platform/win/winsock2.h"
#include "base/ip_address.h"

namespace tessaline {

// One DNS server's resolver, prepared by the caller.
class trafficDNSResolver {
 public:
  virtual ~trafficDNSResolver() = default;
  // The IPv4 (A record) addresses of host; bounded by ctx.
  virtual base::Result<std::vector<base::ipAddress>> lookupIPv4(const base::ContextPtr& ctx,
                                                                const std::string& host) = 0;
};
using trafficDNSResolverPtr = std::shared_ptr<trafficDNSResolver>;

struct trafficDNSDialOptions {
  // Bounds each TCP connect beside the context; zero: the context alone.
  std::chrono::nanoseconds dialTimeout{0};
  // Runs on every new socket before it connects (for example to send it out
  // of one interface); an error fails that dial.
  std::function<base::Error(win::SOCKET s)> beforeConnect;
};

// A resolver that asks one DNS server over UDP (TCP when the answer is
// truncated), never the system's resolver. server is an IP address with an
// optional port ("1.1.1.1", "10.0.0.1:5353", "[2001:db8::1]:53"); port 53
// when none is given.
base::Result<trafficDNSResolverPtr> newTrafficDNSResolver(std::string_view server,
                                                          trafficDNSDialOptions options = {});

struct trafficDNSResult {
  std::vector<base::ipAddress> addresses;  // already usable ones only
  base::Error err;
};

struct trafficLookupLimits {
  std::chrono::nanoseconds timeout = std::chrono::seconds(8);
  std::chrono::nanoseconds grace = std::chrono::milliseconds(350);
};

// Asks every resolver at once; the non-empty, sorted, duplicate-free usable
// addresses, or the last resolver error when none delivered one.
base::Result<std::vector<base::ipAddress>> lookupTrafficIPv4WithGateway(
    const base::ContextPtr& ctx, const std::string& host,
    const std::vector<trafficDNSResolverPtr>& resolvers, trafficLookupLimits limits = {});

// Merges up to expected results from the queue: the first usable answer
// opens the grace window; all expected answers, the window or ctx end it.
base::Result<std::vector<base::ipAddress>> collectTrafficDNSResults(
    const base::ContextPtr& ctx, base::Channel<trafficDNSResult>& results, size_t expected,
    std::chrono::nanoseconds grace);

// IPv4 addresses (IPv4-mapped ones unmapped) other than loopback,
// unspecified, multicast and link-local, in input order.
std::vector<base::ipAddress> usableTrafficIPv4(const std::vector<base::ipAddress>& addresses);

// The key of a routing situation: normalised mode, sorted domains joined by
// ",", and the trimmed network identity, provider network and routing
// revision, the five joined by NUL characters.
std::string trafficDNSCacheScope(std::string_view mode, const std::vector<std::string>& domains,
                                 std::string_view networkIdentity, std::string_view providerNetwork,
                                 std::string_view routingRevision);
// Makes scope current; true when it differed from the current one.
bool activateTrafficDNSCacheScope(const std::string& scope);
std::string currentTrafficDNSCacheScope();

}  // namespace tessaline
