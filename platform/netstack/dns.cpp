#include "platform/netstack/dns.h"

#include <algorithm>
#include <random>

#include "base/format.h"

namespace netstack::dns {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// Reads a possibly compressed name at pos; pos moves past it.
bool readName(std::span<const uint8_t> msg, size_t& pos, std::string& out) {
  out.clear();
  size_t p = pos;
  bool jumped = false;
  for (int hops = 0; hops < 64; ++hops) {
    if (p >= msg.size()) return false;
    uint8_t len = msg[p];
    if (len == 0) {
      if (!jumped) pos = p + 1;
      return true;
    }
    if ((len & 0xc0) == 0xc0) {
      if (p + 1 >= msg.size()) return false;
      size_t target = size_t(len & 0x3f) << 8 | msg[p + 1];
      if (!jumped) pos = p + 2;
      jumped = true;
      p = target;
      continue;
    }
    if (len & 0xc0) return false;
    if (p + 1 + len > msg.size()) return false;
    if (!out.empty()) out += '.';
    out.append(reinterpret_cast<const char*>(msg.data() + p + 1), len);
    if (out.size() > 255) return false;
    p += 1 + len;
  }
  return false;
}

uint16_t get16(std::span<const uint8_t> m, size_t p) {
  return uint16_t(m[p] << 8 | m[p + 1]);
}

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
  std::string n = lower(name);
  if (!n.empty() && n.back() == '.') n.pop_back();
  if (n.empty() || n.size() > 253) return base::errorf("invalid host name %q", std::string(name));
  std::vector<uint8_t> q = {uint8_t(id >> 8), uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start <= n.size()) {
    size_t dot = n.find('.', start);
    if (dot == std::string::npos) dot = n.size();
    size_t len = dot - start;
    if (len == 0 || len > 63) return base::errorf("invalid host name %q", std::string(name));
    q.push_back(uint8_t(len));
    for (size_t i = start; i < dot; ++i) {
      char c = n[i];
      bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return base::errorf("invalid host name %q", std::string(name));
      q.push_back(uint8_t(c));
    }
    start = dot + 1;
  }
  q.insert(q.end(), {0, uint8_t(qtype >> 8), uint8_t(qtype), 0, 1});
  return q;
}

base::Result<Answer> parseResponse(std::span<const uint8_t> msg, uint16_t id, std::string_view name,
                                   uint16_t qtype) {
  static const base::Error bad = base::newError("malformed DNS answer");
  if (msg.size() < 12) return bad;
  if (get16(msg, 0) != id) return base::newError("DNS answer to another query");
  uint16_t flags = get16(msg, 2);
  if (!(flags & 0x8000)) return bad;
  Answer a;
  a.rcode = flags & 0x0f;
  a.truncated = flags & 0x0200;
  size_t qd = get16(msg, 4), an = get16(msg, 6);
  if (qd != 1) return bad;
  size_t pos = 12;
  std::string qname;
  if (!readName(msg, pos, qname) || pos + 4 > msg.size()) return bad;
  std::string want = lower(name);
  if (!want.empty() && want.back() == '.') want.pop_back();
  if (lower(qname) != want || get16(msg, pos) != qtype || get16(msg, pos + 2) != 1) {
    return base::newError("DNS answer to another question");
  }
  pos += 4;
  for (size_t i = 0; i < an; ++i) {
    std::string owner;
    if (!readName(msg, pos, owner) || pos + 10 > msg.size()) return bad;
    uint16_t type = get16(msg, pos), cls = get16(msg, pos + 2);
    size_t rdlen = get16(msg, pos + 8);
    pos += 10;
    if (pos + rdlen > msg.size()) return bad;
    if (cls == 1 && type == qtype) {
      if (type == kTypeA && rdlen == 4) a.addrs.push_back(IpAddress::fromV4(msg.data() + pos));
      if (type == kTypeAAAA && rdlen == 16) a.addrs.push_back(IpAddress::fromV6(msg.data() + pos));
    }
    pos += rdlen;
  }
  return a;
}

base::Result<std::vector<IpAddress>> resolve(Dialer& dialer, const std::vector<IpAddress>& servers,
                                             const base::ContextPtr& ctxIn, std::string_view host,
                                             bool want4, bool want6,
                                             std::chrono::nanoseconds attemptTimeout) {
  auto ctx = ctxIn ? ctxIn : base::background();
  if (servers.empty()) return base::errorf("lookup %s: no DNS servers", std::string(host));
  std::vector<uint16_t> types;
  if (want4) types.push_back(kTypeA);
  if (want6) types.push_back(kTypeAAAA);
  std::vector<IpAddress> out;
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
