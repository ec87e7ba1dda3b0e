/*
 * A wire query enters through answer and a plain name through resolve4. Both normally lead to
 * lookup, which orders the servers and then uses the fake pool, the cache, or one query after
 * another until a server replies. query sends over a datagram session dialed through the engine's
 * routing, so the outbounds must exist before the first lookup. The cache is shared between
 * threads under its own mutex, which is not held while a server is being asked.
 */
#include "platform/proxy/dns.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "base/format.h"
#include "base/strings.h"
#include "platform/proxy/engine.h"
#include "platform/proxy/router.h"
#include "platform/proxy/socket.h"
#include "platform/win/ws2tcpip.h"

namespace tessaline::proxy {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kFakeTtl = 60;

// Gives rules and cache keys one spelling of a name: " Example.COM." becomes "example.com". Only
// one trailing dot is removed.
std::string canonical(std::string_view name) {
  std::string n = base::toLowerASCII(base::trimSpace(name));
  if (n.ends_with('.')) n.pop_back();
  return n;
}

bool serves(const DnsServerConfig& s, const std::string& name) {
  return std::any_of(s.domains.begin(), s.domains.end(),
                     [&](const std::string& d) { return domainMatches(name, d); });
}

// A query whose answers came back through a route that leads to the engine's
// own DNS again would never end.
thread_local int answering = 0;

base::Result<std::vector<base::ipAddress>> hostResolve4(const std::string& name) {
  win::ADDRINFOA hints{};
  // Asking for one family and one socket type keeps the resolver from listing the same address
  // once per socket type.
  hints.ai_family = win::AF_INET_WINDOWS;
  hints.ai_socktype = win::SOCK_STREAM;
  win::PADDRINFOA res = nullptr;
  if (win::INT rc = win::getaddrinfo(name.c_str(), nullptr, &hints, &res); rc != 0)
    return base::errorf("resolving %q: %w", name, base::winError(static_cast<uint32_t>(rc)));
  std::vector<base::ipAddress> out;
  for (auto* p = res; p != nullptr; p = p->ai_next) {
    win::SOCKADDR_STORAGE ss{};
    std::memcpy(&ss, p->ai_addr, std::min<size_t>(p->ai_addrlen, sizeof ss));
    if (auto e = fromSockaddr(ss)) out.push_back(e->ip);
  }
  win::freeaddrinfo(res);
  if (out.empty()) return base::errorf("resolving %q: no IPv4 address", name);
  return out;
}

}  // namespace

Dns::Dns(const Config& c, Engine& e) : e_(e), config_(c.dns) {
  if (c.fakedns) fake_ = std::make_unique<FakePool>(c.fakedns->pool, c.fakedns->poolSize);
}

base::Result<std::unique_ptr<Dns>> Dns::create(const Config& c, Engine& e) {
  if (c.dns) {
    for (size_t i = 0; i < c.dns->servers.size(); ++i) {
      // Checked here because lookup uses fake_ without a null test once a "fakedns" server comes
      // first.
      if (c.dns->servers[i].address == "fakedns" && !c.fakedns)
        return base::errorf("dns.servers[%d]: \"fakedns\" needs the \"fakedns\" member", i);
    }
  }
  return std::unique_ptr<Dns>(new Dns(c, e));
}

std::vector<size_t> dnsServerOrder(const DnsConfig& c, const std::string& name, bool withFake) {
  std::vector<size_t> matched, fallback;
  for (size_t i = 0; i < c.servers.size(); ++i) {
    const DnsServerConfig& s = c.servers[i];
    if (!withFake && s.address == "fakedns") continue;
    if (serves(s, name)) {
      matched.push_back(i);
    } else if (!s.skipFallback) {
      fallback.push_back(i);
    }
  }
  if (!matched.empty() && c.disableFallbackIfMatch) return matched;
  // With server 0 without domains, server 1 matching and server 2 not matching but skipping
  // fallback, the order is {1, 0}, or {1} under disableFallbackIfMatch. If nothing matched it is
  // {0}. It can be empty when every unmatched server skips fallback.
  matched.insert(matched.end(), fallback.begin(), fallback.end());
  return matched;
}

std::vector<const DnsServerConfig*> Dns::serversFor(const std::string& name, bool withFake) const {
  std::vector<const DnsServerConfig*> out;
  if (!config_) return out;
  // The pointers lead into config_, so they are valid only as long as this object and its server
  // list stay unchanged.
  for (size_t i : dnsServerOrder(*config_, name, withFake)) out.push_back(&config_->servers[i]);
  return out;
}

base::Result<std::vector<base::ipAddress>> Dns::resolve4(const std::string& name,
                                                         const base::ContextPtr& ctx) {
  if (!config_ || config_->servers.empty()) return hostResolve4(name);
  auto l = lookup(canonical(name), base::dns::kTypeA, false, ctx);
  if (!l) return l.error();
  std::vector<base::ipAddress> out;
  for (const auto& a : l->answers) {
    if (a.type == base::dns::kTypeA && a.data.size() == 4)
      out.push_back(base::ipAddress::v4({a.data[0], a.data[1], a.data[2], a.data[3]}));
  }
  // The response code is not looked at, so a reply saying that the name does not exist also ends
  // here.
  if (out.empty()) return base::errorf("resolving %q: no IPv4 address", name);
  return out;
}

std::optional<std::string> Dns::fakeName(const base::ipAddress& ip) {
  return fake_ ? fake_->nameFor(ip) : std::nullopt;
}

std::vector<uint8_t> Dns::answer(std::span<const uint8_t> msg, const base::ContextPtr& ctx,
                                 size_t limit) {
  base::dns::question q;
  if (!base::dns::readQuestion(msg, q)) return {};
  if (answering > 0 || q.qclass != base::dns::kClassIN)
    return base::dns::buildResponse(q, base::dns::kRcodeRefused, false, {}, limit);
  ++answering;
  std::vector<uint8_t> out;
  // AAAA queries reach lookup unless ipv4Only is set. Without a dns configuration they still do,
  // and so do A queries, but lookup finds no servers and the client gets SERVFAIL.
  bool resolved = q.qtype == base::dns::kTypeA ||
                  (q.qtype == base::dns::kTypeAAAA && !(config_ && config_->ipv4Only));
  if (!resolved) {
    // Only IPv4 is answered: other types get an answer without records.
    out = base::dns::buildResponse(q, base::dns::kRcodeNoError, false, {}, limit);
  } else {
    auto l = lookup(canonical(q.name), q.qtype, true, ctx);
    // A server's own response code is passed on with its records; SERVFAIL stands for a lookup
    // that got no reply at all.
    out = l ? base::dns::buildResponse(q, l->rcode, false, l->answers, limit)
            : base::dns::buildResponse(q, base::dns::kRcodeServFail, false, {}, limit);
  }
  --answering;
  return out;
}

base::Result<Dns::Lookup> Dns::lookup(const std::string& name, uint16_t qtype, bool withFake,
                                      const base::ContextPtr& ctx) {
  auto start = Clock::now();
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  };
  std::vector<const DnsServerConfig*> servers = serversFor(name, withFake);
  if (servers.empty()) {
    e_.log().dns({"", name, elapsed(), "no DNS server for the name", ""});
    return base::errorf("no DNS server for %q", name);
  }
  // The fake pool answers only when it is first in the order; further down, the loop below skips
  // it. A type other than A gets success without records, which leaves the client with the fake
  // IPv4 address.
  if (withFake && servers.front()->address == "fakedns") {
    Lookup l;
    if (qtype == base::dns::kTypeA) {
      auto a = fake_->addressFor(name).as4();
      l.answers.push_back({base::dns::kTypeA, kFakeTtl, {a.begin(), a.end()}});
    }
    e_.log().dns({"fakedns", name, elapsed(), "", ""});
    return l;
  }
  {
    // The lock covers only the map access, so a slow server does not hold up other names. Two
    // threads may therefore ask for the same name at once, and the later reply replaces the
    // earlier one.
    std::lock_guard lock(cacheMu_);
    auto it = cache_.find({name, qtype});
    if (it != cache_.end() && it->second.expires > Clock::now()) {
      Lookup l = it->second.lookup;
      e_.log().dns({servers.front()->address, name, elapsed(), "", "cache hit"});
      return l;
    }
  }
  base::Error last;
  for (const DnsServerConfig* s : servers) {
    if (s->address == "fakedns") continue;
    auto l = query(*s, name, qtype, ctx);
    // Only a failed query moves on to the next server. A reply with an error code or no records
    // counts as an answer and ends the loop.
    if (!l) {
      last = l.error();
      continue;
    }
    // The entry lives as long as its shortest record: TTLs of 300 and 60 keep it for 60 seconds.
    // Replies without records leave the maximum here and are kept out of the cache by the test
    // below, as are those with a TTL of 0.
    uint32_t ttl = UINT32_MAX;
    for (const auto& a : l->answers) ttl = std::min(ttl, a.ttl);
    if (!l->answers.empty() && ttl > 0) {
      std::lock_guard lock(cacheMu_);
      cache_[{name, qtype}] = {*l, Clock::now() + std::chrono::seconds(ttl)};
    }
    e_.log().dns({s->address, name, elapsed(), "", ""});
    return l;
  }
  e_.log().dns({servers.back()->address, name, elapsed(), last.message(), ""});
  return last ? last : base::errorf("no answer for %q", name);
}

base::Result<Dns::Lookup> Dns::query(const DnsServerConfig& s, const std::string& name,
                                     uint16_t qtype, const base::ContextPtr& parent) {
  RouteQuery rq;
  // The query is routed as if it came from an inbound with the server's tag, so rules on that tag
  // choose the outbound.
  rq.inboundTag = s.tag;
  rq.port = s.port;
  RoutedOutbound via = e_.route(rq);
  if (via.outbound == nullptr) return base::errorf("DNS server %s: no outbound", s.address);
  auto [ctx, cancel] = base::withTimeout(parent, e_.limits().dnsQuery);
  struct Ended {
    std::function<void()> cancel;
    ~Ended() { cancel(); }
  };
  auto session = via.outbound->dialUdp({s.ip.String(), s.port}, ctx);
  if (!session) {
    cancel();
    return base::errorf("DNS server %s: %w", s.address, session.error());
  }
  auto link = abortOnDone(ctx, **session);
  // Locals are destroyed in reverse order: this cancels the context first, then link goes, then
  // the session, so the session outlives both on every return below.
  Ended ended{cancel};
  // One generator per thread needs no lock; the cast below keeps the low 16 bits, the width of a
  // DNS message id.
  static thread_local std::mt19937 rng{std::random_device{}()};
  uint16_t id = static_cast<uint16_t>(rng());
  auto msg = base::dns::buildQuery(id, name, qtype);
  if (!msg) return msg.error();
  if (base::Error e = (*session)->send(*msg))
    return base::errorf("DNS server %s: %w", s.address, e);
  if (via.uplink) via.uplink->fetch_add(msg->size(), std::memory_order_relaxed);
  std::vector<uint8_t> buf(65535);
  for (;;) {
    auto n = (*session)->recv(buf);
    // When the context ends, link aborts the session and recv fails as a result; the context's
    // error is reported then, as it is the real cause.
    if (!n || ctx->done()) {
      base::Error cause = ctx->done() ? ctx->err() : n.error();
      return base::errorf("DNS server %s: %w", s.address, cause);
    }
    if (via.downlink) via.downlink->fetch_add(*n, std::memory_order_relaxed);
    std::span<const uint8_t> reply(buf.data(), *n);
    base::dns::header h;
    size_t pos = 0;
    // A datagram that is not the reply to this query is dropped, though already counted as
    // downlink, and waiting goes on within the same time limit.
    if (base::dns::matchResponse(reply, id, name, qtype, h, pos) != base::dns::match::ours)
      continue;
    Lookup l;
    l.rcode = h.rcode();
    for (uint16_t i = 0; i < h.ancount; ++i) {
      base::dns::record r;
      // A record that cannot be read ends the parsing, but those read before it are kept.
      if (!base::dns::readRecord(reply, pos, r)) break;
      // Other types, such as a CNAME leading to the address, are left out, so their TTLs do not
      // shorten the caching.
      if (r.cls == base::dns::kClassIN && r.type == qtype) {
        uint32_t ttl = 0;
        // The TTL sits before the data length, ahead of the data.
        if (r.dataPos >= 6) {
          // Four TTL bytes, high byte first, then two length bytes come before the data: 00 00 01
          // 2C gives 300.
          const uint8_t* t = reply.data() + r.dataPos - 6;
          ttl = (uint32_t(t[0]) << 24) | (uint32_t(t[1]) << 16) | (uint32_t(t[2]) << 8) | t[3];
        }
        l.answers.push_back({r.type, ttl, {r.data.begin(), r.data.end()}});
      }
    }
    return l;
  }
}

}  // namespace tessaline::proxy
