// The engine's DNS: servers tried in order by their domains, the fake pool,
// a TTL cache, and one log message per query. A server's queries leave by
// the outbound that routing picks for an inbound of the server's tag.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/dns_message.h"
#include "base/error.h"
#include "base/ip_address.h"
#include "platform/proxy/config.h"
#include "platform/proxy/fake_pool.h"

namespace tessaline::proxy {

class Engine;

// The servers tried for a name, as indexes in order: those whose domains
// match it, then, unless a match forbids fallback, every other server that
// does not skip fallback. The fake server only when withFake.
std::vector<size_t> dnsServerOrder(const DnsConfig& c, const std::string& name, bool withFake);

class Dns {
 public:
  static base::Result<std::unique_ptr<Dns>> create(const Config& c, Engine& e);

  // IPv4 addresses of a name from the real servers (never the fake pool);
  // without servers, from the host's resolver.
  base::Result<std::vector<base::ipAddress>> resolve4(const std::string& name,
                                                      const base::ContextPtr& ctx);
  // The answer to one query message; empty when it is no query.
  std::vector<uint8_t> answer(std::span<const uint8_t> query, const base::ContextPtr& ctx,
                              size_t limit);
  // The name a fake address stands for.
  std::optional<std::string> fakeName(const base::ipAddress& ip);

 private:
  struct Lookup {
    int rcode = base::dns::kRcodeNoError;
    std::vector<base::dns::answer> answers;
  };
  Dns(const Config& c, Engine& e);
  // The servers for a name, in the order they are tried.
  std::vector<const DnsServerConfig*> serversFor(const std::string& name, bool withFake) const;
  base::Result<Lookup> lookup(const std::string& name, uint16_t qtype, bool withFake,
                              const base::ContextPtr& ctx);
  base::Result<Lookup> query(const DnsServerConfig& s, const std::string& name, uint16_t qtype,
                             const base::ContextPtr& ctx);

  Engine& e_;
  std::optional<DnsConfig> config_;
  std::unique_ptr<FakePool> fake_;

  struct Cached {
    Lookup lookup;
    std::chrono::steady_clock::time_point expires;
  };
  std::mutex cacheMu_;
  std::map<std::pair<std::string, uint16_t>, Cached> cache_;
};

}  // namespace tessaline::proxy
