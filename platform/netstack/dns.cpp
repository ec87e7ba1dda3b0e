#include "platform/netstack/dns.h"

#include <algorithm>
#include <random>

#include "base/dns_message.h"
#include "base/format.h"
#include "base/strings.h"

namespace netstack::dns {
namespace {

uint16_t randomId() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return uint16_t(rng());
}

// Closes conn when ctx ends, so a blocked read returns.
std::shared_ptr<void> closeOnDone(const base::ContextPtr& ctx, const std::shared_ptr<Conn>& c) {
  std::weak_ptr<Conn> weak = c;
  return ctx->onDone([weak] {
    if (auto p = weak.lock()) p->Close();
  });
}

base::Result<std::vector<uint8_t>> exchange(Dialer& dialer, const base::ContextPtr& ctx,
                                            const std::string& server, bool tcp,
                                            const std::vector<uint8_t>& query, TimePoint until) {
  auto c = dialer.DialContext(ctx, tcp ? "tcp" : "udp", server);
  if (!c.ok()) return c.error();
  auto conn = *c;
  auto guard = closeOnDone(ctx, conn);
  conn->SetDeadline(until);
  std::vector<uint8_t> buf;
  if (!tcp) {
    auto w = conn->Write(query);
    if (!w.ok()) return w.error();
    // Answers that do not carry the query's id are strays (or forgeries): wait on.
    for (;;) {
      buf.resize(65535);
      auto r = conn->Read(buf);
      if (!r.ok()) return r.error();
      buf.resize(*r);
      if (buf.size() >= 2 && buf[0] == query[0] && buf[1] == query[1]) return buf;
    }
  }
  std::vector<uint8_t> framed{uint8_t(query.size() >> 8), uint8_t(query.size())};
  framed.insert(framed.end(), query.begin(), query.end());
  auto w = conn->Write(framed);
  if (!w.ok()) return w.error();
  auto readFull = [&](uint8_t* p, size_t n) -> base::Error {
    for (size_t got = 0; got < n;) {
      auto r = conn->Read(std::span<uint8_t>(p + got, n - got));
      if (!r.ok()) return r.error();
      if (*r == 0) return base::newError("unexpected end of DNS stream");
      got += *r;
    }
    return {};
  };
  uint8_t len[2];
  if (auto e = readFull(len, 2)) return e;
  buf.resize(size_t(len[0]) << 8 | len[1]);
  if (auto e = readFull(buf.data(), buf.size())) return e;
  return buf;
}

}  // namespace

const base::Error& errNoSuchHost() {
  static const base::Error e = base::newError("no such host");
  return e;
}

base::Result<std::vector<uint8_t>> buildQuery(uint16_t id, std::string_view name, uint16_t qtype) {
  std::string n = base::toLowerASCII(name);
  bool ok = std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  });
  auto q = ok ? base::dns::buildQuery(id, n, qtype) : base::newError("invalid name");
  if (!q.ok()) return base::errorf("invalid host name %q", std::string(name));
  return q;
}

base::Result<Answer> parseResponse(std::span<const uint8_t> msg, uint16_t id, std::string_view name,
                                   uint16_t qtype) {
  static const base::Error bad = base::newError("malformed DNS answer");
  base::dns::header h;
  size_t pos = 0;
  switch (base::dns::matchResponse(msg, id, name, qtype, h, pos)) {
    case base::dns::match::ours:
      break;
    case base::dns::match::malformed:
      return bad;
    case base::dns::match::otherQuery:
      return base::newError("DNS answer to another query");
    case base::dns::match::otherQuestion:
      return base::newError("DNS answer to another question");
  }
  Answer a;
  a.rcode = h.rcode();
  a.truncated = h.truncated();
  for (size_t i = 0; i < h.ancount; ++i) {
    base::dns::record rr;
    if (!base::dns::readRecord(msg, pos, rr)) return bad;
    if (rr.cls != base::dns::kClassIN || rr.type != qtype) continue;
    if (rr.type == kTypeA && rr.data.size() == 4) a.addrs.push_back(ipFromWire4(rr.data.data()));
    if (rr.type == kTypeAAAA && rr.data.size() == 16) {
      a.addrs.push_back(ipFromWire6(rr.data.data()));
    }
  }
  return a;
}

base::Result<std::vector<base::ipAddress>> resolve(Dialer& dialer,
                                                   const std::vector<base::ipAddress>& servers,
                                                   const base::ContextPtr& ctxIn,
                                                   std::string_view host, bool want4, bool want6,
                                                   std::chrono::nanoseconds attemptTimeout) {
  auto ctx = ctxIn ? ctxIn : base::background();
  if (servers.empty()) return base::errorf("lookup %s: no DNS servers", std::string(host));
  std::vector<uint16_t> types;
  if (want4) types.push_back(kTypeA);
  if (want6) types.push_back(kTypeAAAA);
  std::vector<base::ipAddress> out;
  base::Error lastErr;
  bool answered = false;
  for (uint16_t qtype : types) {
    for (const auto& server : servers) {
      if (ctx->done()) return base::wrap(base::sprintf("lookup %s", std::string(host)), ctx->err());
      uint16_t id = randomId();
      auto q = buildQuery(id, host, qtype);
      if (!q.ok()) return q.error();
      auto until = Clock::now() + attemptTimeout;
      if (auto d = ctx->deadline(); d && *d < until) until = *d;
      std::string addr = Endpoint{server, 53}.String();
      auto r = exchange(dialer, ctx, addr, false, *q, until);
      if (!r.ok()) {
        lastErr = ctx->done() ? ctx->err() : r.error();
        continue;
      }
      auto ans = parseResponse(*r, id, host, qtype);
      if (ans.ok() && ans->truncated) {
        auto r2 = exchange(dialer, ctx, addr, true, *q, until);
        if (!r2.ok()) {
          lastErr = ctx->done() ? ctx->err() : r2.error();
          continue;
        }
        ans = parseResponse(*r2, id, host, qtype);
      }
      if (!ans.ok()) {
        lastErr = ans.error();
        continue;
      }
      if (ans->rcode == 3) return base::errorf("lookup %s: %w", std::string(host), errNoSuchHost());
      if (ans->rcode != 0) {
        lastErr = base::errorf("server %s answered with code %d", addr, ans->rcode);
        continue;
      }
      answered = true;
      out.insert(out.end(), ans->addrs.begin(), ans->addrs.end());
      break;
    }
  }
  if (!out.empty()) return out;
  if (answered) return base::errorf("lookup %s: %w", std::string(host), errNoSuchHost());
  return base::errorf("lookup %s: %w", std::string(host), lastErr);
}

}  // namespace netstack::dns
