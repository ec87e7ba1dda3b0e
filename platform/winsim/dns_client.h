// The host's DNS client: asks the DNS servers of the up adapters as Windows
// does and keeps a cache that DnsFlushResolverCache empties. The Winsock
// name calls, and the testbed's stub resolver, resolve through it.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/winsim/net_internal.h"

namespace winsim::dns {

using Clock = std::chrono::steady_clock;

// Time as the client sees it; tests put a clock of their own in its place.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual Clock::time_point now() = 0;
  // poll(2) on fds until one is ready or now() reaches deadline; poll's
  // result (0 at the deadline, -1 with errno on failure).
  virtual int wait(std::span<pollfd> fds, Clock::time_point deadline) = 0;
};

// The timer in force: the real clock unless a test set one.
std::shared_ptr<Timer> currentTimer();
// Puts a timer in force for the whole process; null restores the real clock.
void setTimerForTesting(std::shared_ptr<Timer> timer);

// When each wave of queries leaves, counted from the start of a lookup: the
// best adapter's first server at once, every adapter's first server after
// 1 s, every server after 2 s; without an answer the lookup ends at 10 s.
inline constexpr std::chrono::milliseconds kEveryAdapterAfter{1000};
inline constexpr std::chrono::milliseconds kEveryServerAfter{2000};
inline constexpr std::chrono::milliseconds kGiveUpAfter{10000};

// One server as a query reaches it: through the adapter's interface, or over
// loopback (ifindex 0) for a server on a loopback address.
struct Target {
  net::IpAddr server;
  uint32_t ifindex = 0;
  bool operator==(const Target&) const = default;
};

// The waves of targets, in the order above; empty when no up adapter has a
// server it can reach. A Windows code when the adapters cannot be read.
struct Plan {
  std::vector<std::vector<Target>> waves;
};
win::DWORD planQueries(Plan& out);

// The outcome of one name and record type. status is 0 (addrs holds at
// least one address), WSAHOST_NOT_FOUND, WSANO_DATA, WSATRY_AGAIN,
// WSAETIMEDOUT (the caller's deadline) or WSA_E_CANCELLED.
struct Answer {
  win::DWORD status = 0;
  std::vector<net::IpAddr> addrs;
  std::string canonicalName;  // the last CNAME target, else the name asked
  uint32_t ttl = 0;           // seconds the answer stays valid
};

struct Request {
  std::string name;                           // no final dot needed
  std::vector<uint16_t> types;                // base::dns::kTypeA and/or kTypeAAAA
  int cancelFd = -1;                          // readable: the lookup ends with WSA_E_CANCELLED
  std::optional<Clock::time_point> deadline;  // reached: WSAETIMEDOUT
};

// One answer per type, in the order asked, from the cache or the servers.
std::vector<Answer> resolve(const Request& request);

// The exchange with the servers alone, without the cache.
std::vector<Answer> exchange(const Request& request, const Plan& plan);

// ---- Host names as the Winsock calls take them ----

struct HostLookup {
  win::DWORD status = 0;  // 0 or the Winsock code the name calls return
  std::vector<net::IpAddr> addrs;
  std::string canonicalName;
  uint16_t port = 0;
};

// node (UTF-8; none: the any or loopback address), service (a port number
// or none), family and flags in Windows' numbers. Numeric hosts and
// "localhost" are answered without a query.
HostLookup lookupHost(const std::optional<std::string>& node, const char* service, int family,
                      int flags, int cancelFd = -1,
                      std::optional<Clock::time_point> deadline = std::nullopt);

// ---- Cache ----

std::optional<Answer> cachedAnswer(const std::string& name, uint16_t type);
void storeAnswer(const std::string& name, uint16_t type, const Answer& answer);

}  // namespace winsim::dns
