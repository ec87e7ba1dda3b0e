// The DNS client's cache of answers. DnsFlushResolverCache counts its
// flushes in the host's state; a count other than the one the cache was
// filled under empties it, so a flush by any process of the host reaches
// every process's cache. Answers are kept per host folder.
#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "base/strings.h"
#include "platform/winsim/dns_client.h"
#include "platform/winsim/state_store.h"

namespace winsim::dns {
namespace {

constexpr uint32_t kMaxTtl = 24 * 60 * 60;
constexpr size_t kMaxEntries = 4096;

struct Entry {
  Answer answer;
  Clock::time_point expires;
};

struct Cache {
  std::mutex mu;
  std::string host;
  int64_t flushes = -1;
  std::map<std::tuple<std::string, uint16_t>, Entry> entries;
};

// Never destroyed: a lookup the caller stopped waiting for may still finish
// on its own thread while the process exits, as it may on Windows.
Cache& cache() {
  static Cache* c = new Cache;
  return *c;
}

std::string key(const std::string& name) {
  std::string k = base::toLowerASCII(name);
  if (!k.empty() && k.back() == '.') k.pop_back();
  return k;
}

// The host and its flush count; none without a host (nothing is cached).
std::optional<std::pair<std::string, int64_t>> generation() {
  auto dir = winsim::hostDir();
  if (!dir) return std::nullopt;
  auto doc = winsim::readState("net");
  if (!doc) return std::nullopt;
  return std::pair{dir->string(), doc->value("dnsFlushes", int64_t(0))};
}

// Under the lock: empties the cache when the host or its flush count moved.
void follow(Cache& c, const std::pair<std::string, int64_t>& g) {
  if (c.host == g.first && c.flushes == g.second) return;
  c.entries.clear();
  c.host = g.first;
  c.flushes = g.second;
}

}  // namespace

std::optional<Answer> cachedAnswer(const std::string& name, uint16_t type) {
  auto g = generation();
  if (!g) return std::nullopt;
  auto now = currentTimer()->now();
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  follow(c, *g);
  auto it = c.entries.find({key(name), type});
  if (it == c.entries.end()) return std::nullopt;
  if (now >= it->second.expires) {
    c.entries.erase(it);
    return std::nullopt;
  }
  Answer a = it->second.answer;
  auto left = std::chrono::ceil<std::chrono::seconds>(it->second.expires - now).count();
  a.ttl = static_cast<uint32_t>(std::max<long long>(left, 1));
  return a;
}

void storeAnswer(const std::string& name, uint16_t type, const Answer& answer) {
  auto g = generation();
  if (!g || answer.ttl == 0) return;
  auto now = currentTimer()->now();
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  follow(c, *g);
  if (c.entries.size() >= kMaxEntries) c.entries.clear();
  auto expires = now + std::chrono::seconds(std::min(answer.ttl, kMaxTtl));
  c.entries[{key(name), type}] = Entry{answer, expires};
}

}  // namespace winsim::dns
