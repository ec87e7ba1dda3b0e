#include "vpn/client/cmd/tessaline/routing/traffic_name_resolution.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <tuple>

#include "base/call_threads.h"
#include "base/dns_message.h"
#include "base/format.h"
#include "base/strings.h"
#include "vpn/client/cmd/tessaline/common/socket_dial.h"
#include "vpn/client/cmd/tessaline/routing/traffic_rules.h"

namespace tessaline {
namespace {

using clock = std::chrono::steady_clock;

// ---- DNS messages ----

void put16(std::string& b, uint16_t v) {
  b.push_back(static_cast<char>(v >> 8));
  b.push_back(static_cast<char>(v & 0xff));
}

base::Result<std::string> buildQuery(uint16_t id, std::string_view host) {
  auto q = base::dns::buildQuery(id, host, base::dns::kTypeA);
  if (!q.ok()) return q.error();
  return std::string(q->begin(), q->end());
}

enum class answerKind { notOurs, truncated, done };

struct parsedAnswer {
  answerKind kind = answerKind::notOurs;
  base::Result<std::vector<base::ipAddress>> result = std::vector<base::ipAddress>{};
};

parsedAnswer parseAnswer(std::string_view text, uint16_t id, const std::string& qname,
                         const std::string& what) {
  std::span<const uint8_t> msg(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  base::dns::header h;
  size_t pos = 0;
  // The question must be ours, or the answer belongs to another query.
  if (base::dns::matchResponse(msg, id, qname, base::dns::kTypeA, h, pos) !=
      base::dns::match::ours) {
    return {};
  }
  if (h.truncated()) return {answerKind::truncated, std::vector<base::ipAddress>{}};
  if (h.rcode() == 3) return {answerKind::done, base::errorf("%s: no such host", what)};
  if (h.rcode() != 0) return {answerKind::done, base::errorf("%s: server misbehaving", what)};

  std::vector<base::dns::record> records;
  for (uint16_t i = 0; i < h.ancount; ++i) {
    base::dns::record rec;
    if (!base::dns::readRecord(msg, pos, rec)) {
      return {answerKind::done, base::errorf("%s: cannot parse DNS answer", what)};
    }
    rec.owner = base::toLowerASCII(rec.owner);
    if (rec.cls == base::dns::kClassIN) records.push_back(std::move(rec));
  }
  // Follow the alias chain from the asked name.
  std::set<std::string> chain{qname};
  for (bool grew = true; grew && chain.size() < 16;) {
    grew = false;
    for (const base::dns::record& rec : records) {
      if (rec.type != base::dns::kTypeCNAME || !chain.contains(rec.owner)) continue;
      size_t p = rec.dataPos;
      std::string target;
      if (base::dns::readName(msg, p, target) && chain.insert(base::toLowerASCII(target)).second) {
        grew = true;
      }
    }
  }
  std::vector<base::ipAddress> out;
  for (const base::dns::record& rec : records) {
    if (rec.type != base::dns::kTypeA || rec.data.size() != 4 || !chain.contains(rec.owner)) {
      continue;
    }
    out.push_back(base::ipAddress::v4(rec.data[0], rec.data[1], rec.data[2], rec.data[3]));
  }
  if (out.empty()) return {answerKind::done, base::errorf("%s: no such host", what)};
  return {answerKind::done, std::move(out)};
}

// ---- Sockets bounded by a context ----

constexpr std::chrono::milliseconds kWaitSlice(20);
constexpr std::chrono::seconds kResend(2);

// Waits for events on s in short slices so that the end of ctx is seen.
// Returns the ready events, 0 when the slice passed, or nullopt when ctx ended.
std::optional<short> waitFd(const base::ContextPtr& ctx, win::SOCKET s, short events) {
  return waitSocket(ctx, s, events, kWaitSlice);
}

// Why a socket could not be made: Winsock not started, or the socket call.
base::Error socketFailure() {
  if (base::Error err = startWinsock()) return err;
  return lastSocketError();
}

bool wouldBlock() {
  return win::WSAGetLastError() == static_cast<int>(win::WSAEWOULDBLOCK);
}

struct serverAddress {
  socketAddress addr;
  std::string text;
};

class udpTrafficDNSResolver : public trafficDNSResolver {
 public:
  udpTrafficDNSResolver(serverAddress server, trafficDNSDialOptions options)
      : server_(std::move(server)), options_(std::move(options)) {}

  base::Result<std::vector<base::ipAddress>> lookupIPv4(const base::ContextPtr& ctx,
                                                        const std::string& host) override {
    std::string what = base::sprintf("lookup %s on %s", host, server_.text);
    // An address needs no lookup.
    if (auto ip = base::ipAddress::parse(host)) {
      if (ip->unmap().is4()) return std::vector<base::ipAddress>{ip->unmap()};
      return base::errorf("%s: no such host", what);
    }
    uint16_t id = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) {
      return base::errorf("%s: no random source for the query id", what);
    }
    auto query = buildQuery(id, host);
    if (!query.ok()) return base::wrap(what, query.error());
    std::string qname = base::toLowerASCII(host);
    if (qname.ends_with(".")) qname.pop_back();

    auto answer = askUDP(ctx, *query, id, qname, what);
    if (answer.kind == answerKind::truncated) answer = askTCP(ctx, *query, id, qname, what);
    if (answer.kind != answerKind::done) {
      if (ctx->done()) return base::errorf("%s: %w", what, ctx->err());
      return base::errorf("%s: no answer", what);
    }
    return answer.result;
  }

 private:
  parsedAnswer askUDP(const base::ContextPtr& ctx, const std::string& query, uint16_t id,
                      const std::string& qname, const std::string& what) {
    socketHandle fd = openSocket(server_.addr.family(), win::SOCK_DGRAM);
    if (!fd.ok()) return {answerKind::done, base::errorf("%s: socket: %w", what, socketFailure())};
    if (auto err = prepare(fd.get())) {
      return {answerKind::done, base::errorf("%s: dial: %w", what, err)};
    }
    // A connected socket only takes datagrams from the server itself.
    if (win::connect(fd.get(), server_.addr.get(), server_.addr.length) != 0) {
      return {answerKind::done, base::errorf("%s: connect: %w", what, lastSocketError())};
    }
    if (auto err = setNonBlocking(fd.get(), true)) {
      return {answerKind::done, base::errorf("%s: dial: %w", what, err)};
    }
    auto nextSend = clock::now();
    std::string buf(65535, '\0');
    while (true) {
      if (clock::now() >= nextSend) {
        if (win::send(fd.get(), query.data(), static_cast<int>(query.size()), 0) < 0 &&
            !wouldBlock()) {
          return {answerKind::done, base::errorf("%s: send: %w", what, lastSocketError())};
        }
        nextSend = clock::now() + kResend;
      }
      auto ready = waitFd(ctx, fd.get(), win::POLLIN);
      if (!ready) return {};
      if (*ready == 0) continue;
      int n = win::recv(fd.get(), buf.data(), static_cast<int>(buf.size()), 0);
      if (n < 0) {
        if (wouldBlock()) continue;
        return {answerKind::done, base::errorf("%s: read: %w", what, lastSocketError())};
      }
      parsedAnswer a =
          parseAnswer(std::string_view(buf.data(), static_cast<size_t>(n)), id, qname, what);
      if (a.kind != answerKind::notOurs) return a;
    }
  }

  parsedAnswer askTCP(const base::ContextPtr& ctx, const std::string& query, uint16_t id,
                      const std::string& qname, const std::string& what) {
    socketHandle fd = openSocket(server_.addr.family(), win::SOCK_STREAM);
    if (!fd.ok()) return {answerKind::done, base::errorf("%s: socket: %w", what, socketFailure())};
    if (auto err = prepare(fd.get())) {
      return {answerKind::done, base::errorf("%s: dial: %w", what, err)};
    }
    {
      base::ContextPtr dialCtx = ctx;
      std::function<void()> stopDial = [] {};
      if (options_.dialTimeout.count() > 0) {
        std::tie(dialCtx, stopDial) = base::withTimeout(ctx, options_.dialTimeout);
      }
      connectOutcome done = connectWithin(dialCtx, fd.get(), server_.addr);
      bool callerEnded = ctx->done();
      stopDial();
      if (done.ended) {
        if (callerEnded) return {};
        return {answerKind::done, base::errorf("%s: connect: i/o timeout", what)};
      }
      if (done.err) return {answerKind::done, base::errorf("%s: connect: %w", what, done.err)};
    }
    std::string out;
    put16(out, static_cast<uint16_t>(query.size()));
    out += query;
    size_t sent = 0;
    while (sent < out.size()) {
      auto ready = waitFd(ctx, fd.get(), win::POLLOUT);
      if (!ready) return {};
      if (*ready == 0) continue;
      int n = win::send(fd.get(), out.data() + sent, static_cast<int>(out.size() - sent), 0);
      if (n < 0) {
        if (wouldBlock()) continue;
        return {answerKind::done, base::errorf("%s: write: %w", what, lastSocketError())};
      }
      sent += static_cast<size_t>(n);
    }
    std::string in;
    char chunk[4096];
    while (true) {
      if (in.size() >= 2) {
        size_t want =
            static_cast<size_t>(static_cast<uint8_t>(in[0]) << 8 | static_cast<uint8_t>(in[1]));
        if (in.size() >= 2 + want) {
          parsedAnswer a = parseAnswer(std::string_view(in).substr(2, want), id, qname, what);
          if (a.kind == answerKind::done) return a;
          return {answerKind::done, base::errorf("%s: unusable DNS answer over TCP", what)};
        }
      }
      auto ready = waitFd(ctx, fd.get(), win::POLLIN);
      if (!ready) return {};
      if (*ready == 0) continue;
      int n = win::recv(fd.get(), chunk, sizeof chunk, 0);
      if (n < 0) {
        if (wouldBlock()) continue;
        return {answerKind::done, base::errorf("%s: read: %w", what, lastSocketError())};
      }
      if (n == 0) return {answerKind::done, base::errorf("%s: connection closed", what)};
      in.append(chunk, static_cast<size_t>(n));
    }
  }

  base::Error prepare(win::SOCKET fd) {
    if (!options_.beforeConnect) return {};
    return options_.beforeConnect(fd);
  }

  serverAddress server_;
  trafficDNSDialOptions options_;
};

// ---- Scope ----

std::mutex& scopeMu() {
  static std::mutex mu;
  return mu;
}
std::string& currentScope() {
  static std::string scope;
  return scope;
}

}  // namespace

base::Result<trafficDNSResolverPtr> newTrafficDNSResolver(std::string_view server,
                                                          trafficDNSDialOptions options) {
  std::string text(base::trimSpace(server));
  std::string host = text;
  int port = 53;
  size_t colon = text.rfind(':');
  if (text.starts_with("[")) {
    size_t close = text.find(']');
    if (close == std::string::npos) return base::errorf("invalid DNS server %q", text);
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return base::errorf("invalid DNS server %q", text);
      colon = close + 1;
    } else {
      colon = std::string::npos;
    }
  } else if (colon != std::string::npos && text.find(':') != colon) {
    colon = std::string::npos;  // a bare IPv6 address
  } else if (colon != std::string::npos) {
    host = text.substr(0, colon);
  }
  if (colon != std::string::npos) {
    std::string p = text.substr(colon + 1);
    if (p.empty() || p.size() > 5 ||
        !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return base::errorf("invalid DNS server %q", text);
    }
    port = std::stoi(p);
    if (port < 1 || port > 65535) return base::errorf("invalid DNS server %q", text);
  }
  auto ip = base::ipAddress::parse(host);
  if (!ip) return base::errorf("invalid DNS server %q", text);
  serverAddress addr;
  base::ipAddress a = ip->unmap();
  auto sa = socketAddressOf(a.withoutZone().String(), port);
  if (!sa) return base::errorf("invalid DNS server %q", text);
  addr.addr = *sa;
  addr.text = a.is4() ? base::sprintf("%s:%d", a.String(), port)
                      : base::sprintf("[%s]:%d", a.String(), port);
  return trafficDNSResolverPtr(
      std::make_shared<udpTrafficDNSResolver>(std::move(addr), std::move(options)));
}

std::vector<base::ipAddress> usableTrafficIPv4(const std::vector<base::ipAddress>& addresses) {
  std::vector<base::ipAddress> out;
  for (const base::ipAddress& raw : addresses) {
    base::ipAddress a = raw.unmap();
    if (!a.is4() || a.isLoopback() || a.isUnspecified() || a.isMulticast() ||
        a.isLinkLocalUnicast()) {
      continue;
    }
    out.push_back(a.withoutZone());
  }
  return out;
}

base::Result<std::vector<base::ipAddress>> collectTrafficDNSResults(
    const base::ContextPtr& ctx, base::Channel<trafficDNSResult>& results, size_t expected,
    std::chrono::nanoseconds grace) {
  std::vector<base::ipAddress> merged;
  std::set<base::ipAddress> seen;
  base::Error remembered;
  base::ContextPtr graceCtx;
  std::function<void()> stopGrace = [] {};
  auto finish = [&]() -> base::Result<std::vector<base::ipAddress>> {
    stopGrace();
    std::sort(merged.begin(), merged.end());
    return merged;
  };
  while (expected > 0) {
    std::optional<trafficDNSResult> r = results.recv(graceCtx ? graceCtx : ctx);
    if (!r) {
      if (ctx->done()) {
        if (!merged.empty()) return finish();
        stopGrace();
        if (remembered) return remembered;
        return ctx->err();
      }
      if (graceCtx && graceCtx->done()) return finish();
      break;  // the queue was closed: nothing more can come
    }
    for (const base::ipAddress& a : usableTrafficIPv4(r->addresses)) {
      if (seen.insert(a).second) merged.push_back(a);
    }
    if (!merged.empty() && !graceCtx) {
      auto [c, cancel] = base::withTimeout(ctx, grace);
      graceCtx = c;
      stopGrace = cancel;
    }
    if (expected == 1 && !merged.empty()) return finish();
    if (r->err) remembered = r->err;
    --expected;
  }
  if (!merged.empty()) return finish();
  stopGrace();
  if (remembered) return remembered;
  return base::newError("DNS не вернул IPv4-адрес");
}

base::Result<std::vector<base::ipAddress>> lookupTrafficIPv4WithGateway(
    const base::ContextPtr& ctx, const std::string& host,
    const std::vector<trafficDNSResolverPtr>& resolvers, trafficLookupLimits limits) {
  auto [lookupCtx, cancel] = base::withTimeout(ctx ? ctx : base::background(), limits.timeout);
  if (resolvers.empty()) {
    cancel();
    return base::newError("DNS physical network resolver list is empty");
  }
  // Room for every answer, so that no task ever waits to post.
  base::Channel<trafficDNSResult> results(resolvers.size());
  // The resolvers watch the context in short slices, so the wait past the
  // collection is one slice at most.
  base::callThreads tasks(cancel);
  for (const trafficDNSResolverPtr& resolver : resolvers) {
    tasks.start([&results, resolver, c = lookupCtx, &host] {
      trafficDNSResult out;
      if (!resolver) {
        out.err = base::newError("DNS resolver is missing");
      } else if (auto r = resolver->lookupIPv4(c, host); !r.ok()) {
        out.err = r.error();
      } else {
        out.addresses = usableTrafficIPv4(*r);
        if (out.addresses.empty()) {
          out.err = base::newError("DNS вернул только служебные или loopback-адреса");
        }
      }
      results.trySend(std::move(out));
    });
  }
  auto collected = collectTrafficDNSResults(lookupCtx, results, resolvers.size(), limits.grace);
  tasks.end();
  return collected;
}

std::string trafficDNSCacheScope(std::string_view mode, const std::vector<std::string>& domains,
                                 std::string_view networkIdentity, std::string_view providerNetwork,
                                 std::string_view routingRevision) {
  std::vector<std::string> sorted = domains;
  std::sort(sorted.begin(), sorted.end());
  std::string joined = base::joinStrings(sorted, ",");
  std::string key = normalizeTrafficMode(mode);
  for (std::string_view part :
       {std::string_view(joined), base::trimSpace(networkIdentity),
        base::trimSpace(providerNetwork), base::trimSpace(routingRevision)}) {
    key.push_back('\0');
    key.append(part);
  }
  return key;
}

bool activateTrafficDNSCacheScope(const std::string& scope) {
  std::lock_guard lock(scopeMu());
  if (currentScope() == scope) return false;
  // No lookup, nor its answer, outlives its call, so a new scope has nothing else to drop.
  currentScope() = scope;
  return true;
}

std::string currentTrafficDNSCacheScope() {
  std::lock_guard lock(scopeMu());
  return currentScope();
}

}  // namespace tessaline
