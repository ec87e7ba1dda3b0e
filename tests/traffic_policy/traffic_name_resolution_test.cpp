#include "vpn/client/cmd/tessaline/routing/traffic_name_resolution.h"

#include "base/strings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace tessaline {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::string_literals;

std::vector<base::ipAddress> ips(std::initializer_list<const char*> texts) {
  std::vector<base::ipAddress> out;
  for (const char* t : texts) out.push_back(*base::ipAddress::parse(t));
  return out;
}

std::vector<std::string> texts(const std::vector<base::ipAddress>& addrs) {
  std::vector<std::string> out;
  for (const base::ipAddress& a : addrs) out.push_back(a.String());
  return out;
}

// ---- A tiny DNS server on 127.0.0.1, UDP and TCP on one port ----

struct dnsBehaviour {
  std::vector<std::string> a;
  int rcode = 0;
  std::string cname;          // answer with this alias first, its A records after
  std::string unrelatedA;     // an A record for a name outside the asked chain
  bool truncateUdp = false;   // full answer only over TCP
  bool silent = false;        // never answers
  bool wrongIdFirst = false;  // a stray reply with another id comes first
};

void put16(std::string& b, uint16_t v) {
  b.push_back(static_cast<char>(v >> 8));
  b.push_back(static_cast<char>(v & 0xff));
}

void putName(std::string& b, const std::string& name) {
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    b.push_back(static_cast<char>(dot - start));
    b.append(name, start, dot - start);
    start = dot + 1;
  }
  b.push_back('\0');
}

void putA(std::string& b, const std::string& owner, bool pointer, const std::string& ip) {
  if (pointer) {
    put16(b, 0xC00C);
  } else {
    putName(b, owner);
  }
  put16(b, 1);
  put16(b, 1);
  put16(b, 0);
  put16(b, 60);
  put16(b, 4);
  in_addr a{};
  inet_pton(AF_INET, ip.c_str(), &a);
  b.append(reinterpret_cast<const char*>(&a), 4);
}

class fakeDNSServer {
 public:
  explicit fakeDNSServer(std::map<std::string, dnsBehaviour> names) : names_(std::move(names)) {
    for (int attempt = 0; attempt < 20 && tcp_ < 0; ++attempt) {
      if (udp_ >= 0) ::close(udp_);
      udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(udp_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) continue;
      socklen_t len = sizeof sin;
      ::getsockname(udp_, reinterpret_cast<sockaddr*>(&sin), &len);
      port_ = ntohs(sin.sin_port);
      int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(t, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (::bind(t, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0 && ::listen(t, 8) == 0) {
        tcp_ = t;
      } else {
        ::close(t);
      }
    }
    if (::pipe(stop_) != 0) stop_[0] = stop_[1] = -1;
    thread_ = std::thread([this] { serve(); });
  }
  ~fakeDNSServer() {
    char b = 1;
    [[maybe_unused]] auto n = ::write(stop_[1], &b, 1);
    thread_.join();
    for (int fd : {udp_, tcp_, stop_[0], stop_[1]})
      if (fd >= 0) ::close(fd);
  }
  bool ok() const { return udp_ >= 0 && tcp_ >= 0 && stop_[0] >= 0; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int tcpQueries() const { return tcpQueries_.load(); }
  void set(const std::string& name, dnsBehaviour b) {
    std::lock_guard lock(mu_);
    names_[name] = std::move(b);
  }

 private:
  // The answer to a query, or nothing for a silent name.
  std::optional<std::string> answer(std::string_view q, bool overUdp, bool wrongId) {
    std::lock_guard lock(mu_);
    if (q.size() < 17) return std::nullopt;
    std::string qname;
    size_t p = 12;
    while (p < q.size() && q[p] != 0) {
      size_t len = static_cast<uint8_t>(q[p]);
      if (!qname.empty()) qname += '.';
      qname.append(q.substr(p + 1, len));
      p += 1 + len;
    }
    std::string question(q.substr(12, p + 5 - 12));
    std::string key = base::toLowerASCII(qname);
    auto it = names_.find(key);
    dnsBehaviour b = it == names_.end() ? dnsBehaviour{.rcode = 3} : it->second;
    if (b.silent) return std::nullopt;
    bool truncated = overUdp && b.truncateUdp;
    std::string body;
    int count = 0;
    if (!truncated) {
      std::string owner = qname;
      if (!b.cname.empty()) {
        put16(body, 0xC00C);
        put16(body, 5);
        put16(body, 1);
        put16(body, 0);
        put16(body, 60);
        std::string target;
        putName(target, b.cname);
        put16(body, static_cast<uint16_t>(target.size()));
        body += target;
        ++count;
        owner = b.cname;
      }
      for (const std::string& ip : b.a) {
        putA(body, owner, owner == qname, ip);
        ++count;
      }
      if (!b.unrelatedA.empty()) {
        putA(body, "elsewhere.test", false, b.unrelatedA);
        ++count;
      }
    }
    std::string out;
    uint16_t id =
        static_cast<uint16_t>(static_cast<uint8_t>(q[0]) << 8 | static_cast<uint8_t>(q[1]));
    put16(out, wrongId ? static_cast<uint16_t>(id + 1) : id);
    put16(out, static_cast<uint16_t>(0x8180 | (truncated ? 0x0200 : 0) | b.rcode));
    put16(out, 1);
    put16(out, static_cast<uint16_t>(count));
    put16(out, 0);
    put16(out, 0);
    out += question;
    out += body;
    return out;
  }

  void serve() {
    while (true) {
      pollfd fds[3] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) continue;
      if (fds[2].revents) return;
      if (fds[0].revents & POLLIN) {
        char buf[1500];
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        ssize_t n =
            ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n <= 0) continue;
        std::string_view q(buf, static_cast<size_t>(n));
        bool stray = false;
        {
          std::lock_guard lock(mu_);
          for (const auto& [name, b] : names_) stray = stray || b.wrongIdFirst;
        }
        if (stray) {
          if (auto reply = answer(q, true, true)) {
            ::sendto(udp_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from),
                     fromLen);
          }
        }
        if (auto a = answer(q, true, false)) {
          ::sendto(udp_, a->data(), a->size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
        }
      }
      if (fds[1].revents & POLLIN) {
        int c = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++tcpQueries_;
        std::string in;
        char buf[1500];
        while (true) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          in.append(buf, static_cast<size_t>(n));
          if (in.size() >= 2 &&
              in.size() >= 2u + (static_cast<uint8_t>(in[0]) << 8 | static_cast<uint8_t>(in[1])))
            break;
        }
        if (in.size() > 2) {
          if (auto a = answer(std::string_view(in).substr(2), false, false)) {
            std::string framed;
            put16(framed, static_cast<uint16_t>(a->size()));
            framed += *a;
            [[maybe_unused]] auto n = ::send(c, framed.data(), framed.size(), MSG_NOSIGNAL);
          }
        }
        ::close(c);
      }
    }
  }

  std::mutex mu_;
  std::map<std::string, dnsBehaviour> names_;
  int udp_ = -1, tcp_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> tcpQueries_{0};
  std::thread thread_;
};

// ---- Scripted resolvers for the merging logic ----

class scriptedResolver : public trafficDNSResolver {
 public:
  // Answers at once, or, with hang, waits for the end of the context.
  scriptedResolver(base::Result<std::vector<base::ipAddress>> answer, bool hang = false)
      : answer_(std::move(answer)), hang_(hang) {}
  base::Result<std::vector<base::ipAddress>> lookupIPv4(const base::ContextPtr& ctx,
                                                        const std::string&) override {
    if (hang_) {
      ctx->wait();
      return ctx->err();
    }
    return answer_;
  }

 private:
  base::Result<std::vector<base::ipAddress>> answer_;
  bool hang_;
};

trafficDNSResolverPtr answers(std::initializer_list<const char*> addrs) {
  return std::make_shared<scriptedResolver>(ips(addrs));
}
trafficDNSResolverPtr fails(base::Error err) {
  return std::make_shared<scriptedResolver>(err);
}
trafficDNSResolverPtr hangs() {
  return std::make_shared<scriptedResolver>(std::vector<base::ipAddress>{}, true);
}

TEST(UsableTrafficIPv4, KeepsRoutableIPv4InOrder) {
  auto got =
      usableTrafficIPv4(ips({"10.0.0.1", "127.0.0.1", "127.1.2.3", "0.0.0.0", "224.0.0.1",
                             "239.255.255.250", "169.254.1.1", "::ffff:198.51.100.7", "2001:db8::1",
                             "::1", "255.255.255.255", "192.168.1.1", "10.0.0.1"}));
  EXPECT_THAT(texts(got), ElementsAre("10.0.0.1", "198.51.100.7", "255.255.255.255", "192.168.1.1",
                                      "10.0.0.1"));
}

TEST(LookupTrafficIPv4, MergesAnswersOfAllResolvers) {
  // A grace window far beyond the caller's limit: the result must not wait
  // for it once every resolver has answered.
  auto [ctx, cancel] = base::withTimeout(base::background(), std::chrono::minutes(5));
  trafficLookupLimits limits{std::chrono::minutes(10), std::chrono::minutes(10)};
  auto got = lookupTrafficIPv4WithGateway(
      ctx, "svc.test", {answers({"10.0.0.2", "10.0.0.1"}), answers({"10.0.0.1", "10.0.0.2"})},
      limits);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_THAT(texts(*got), ElementsAre("10.0.0.1", "10.0.0.2"));
  EXPECT_FALSE(ctx->done());
  cancel();
}

TEST(LookupTrafficIPv4, SilentResolverCostsOnlyTheGraceWindow) {
  auto got = lookupTrafficIPv4WithGateway(base::background(), "svc.test",
                                          {answers({"203.0.113.5"}), hangs()});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_THAT(texts(*got), ElementsAre("203.0.113.5"));
}

TEST(LookupTrafficIPv4, FailuresWithoutUsableAddresses) {
  auto mine = base::newError("resolver exploded");
  struct failCase {
    const char* name;
    std::vector<trafficDNSResolverPtr> resolvers;
    std::string wantErr;
  } cases[] = {
      {"no resolvers", {}, "DNS physical network resolver list is empty"},
      {"service addresses only",
       {answers({"127.0.0.1", "0.0.0.0", "169.254.1.1"}),
        answers({"::ffff:127.0.0.1", "2001:db8::1"})},
       "DNS вернул только служебные или loopback-адреса"},
      {"resolver error", {fails(mine), fails(mine)}, "resolver exploded"},
  };
  for (const failCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = lookupTrafficIPv4WithGateway(base::background(), "svc.test", c.resolvers);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.wantErr);
  }
  // A failing resolver does not spoil the others' answer.
  auto got = lookupTrafficIPv4WithGateway(base::background(), "svc.test",
                                          {fails(mine), answers({"198.51.100.1"})});
  ASSERT_TRUE(got.ok());
  EXPECT_THAT(texts(*got), ElementsAre("198.51.100.1"));
}

TEST(LookupTrafficIPv4, CallerContextEndsTheWait) {
  auto [ctx, cancel] = base::withCancel(base::background());
  cancel();
  auto got = lookupTrafficIPv4WithGateway(ctx, "svc.test", {hangs(), hangs()});
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::is(got.error(), base::errCanceled()));
}

// Stands in for the per-thread state a library keeps for a thread that used
// it (a random source's, say): released only as that thread ends, and only
// once the lookup's context has ended, when its caller may already have moved
// on or the process may be on its way out.
struct lookupThreadState {
  base::ContextPtr until;
  std::shared_ptr<std::atomic<int>> released;
  ~lookupThreadState() {
    if (!released) return;
    until->wait();
    released->fetch_add(1);
  }
};
thread_local lookupThreadState threadState;

class threadStateResolver : public trafficDNSResolver {
 public:
  threadStateResolver(trafficDNSResolverPtr inner, std::shared_ptr<std::atomic<int>> released)
      : inner_(std::move(inner)), released_(std::move(released)) {}
  base::Result<std::vector<base::ipAddress>> lookupIPv4(const base::ContextPtr& ctx,
                                                        const std::string& host) override {
    threadState.until = ctx;
    threadState.released = released_;
    return inner_->lookupIPv4(ctx, host);
  }

 private:
  trafficDNSResolverPtr inner_;
  std::shared_ptr<std::atomic<int>> released_;
};

TEST(LookupTrafficIPv4, NoTaskOutlivesTheLookup) {
  struct taskCase {
    const char* name;
    std::vector<trafficDNSResolverPtr> resolvers;
    bool wantOK;
  } cases[] = {
      {"every resolver answers", {answers({"192.0.2.1"}), answers({"192.0.2.2"})}, true},
      {"one still asking when the window closes", {answers({"192.0.2.1"}), hangs()}, true},
      {"all fail", {fails(base::newError("refused")), fails(base::newError("refused"))}, false},
  };
  for (const taskCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto released = std::make_shared<std::atomic<int>>(0);
    std::vector<trafficDNSResolverPtr> resolvers;
    for (const trafficDNSResolverPtr& r : c.resolvers) {
      resolvers.push_back(std::make_shared<threadStateResolver>(r, released));
    }
    auto got =
        lookupTrafficIPv4WithGateway(base::background(), "svc.test", resolvers,
                                     {std::chrono::seconds(8), std::chrono::milliseconds(1)});
    EXPECT_EQ(got.ok(), c.wantOK);
    // Every task has ended, its thread's state released, before the call returns.
    EXPECT_EQ(released->load(), static_cast<int>(resolvers.size()));
  }
}

TEST(CollectTrafficDNSResults, OrderOfOutcomes) {
  auto first = base::newError("first");
  auto last = base::newError("last");
  {
    // The last error wins when nothing usable arrived.
    base::Channel<trafficDNSResult> q(3);
    q.trySend({{}, first});
    q.trySend({ips({"127.0.0.1"}), base::Error{}});
    q.trySend({{}, last});
    auto got = collectTrafficDNSResults(base::background(), q, 3, std::chrono::hours(1));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), last);
  }
  {
    base::Channel<trafficDNSResult> q(2);
    q.trySend({{}, base::Error{}});
    q.trySend({{}, base::Error{}});
    auto got = collectTrafficDNSResults(base::background(), q, 2, std::chrono::hours(1));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "DNS не вернул IPv4-адрес");
  }
  {
    // The addresses are filtered again, and an error beside them is dropped.
    base::Channel<trafficDNSResult> q(2);
    q.trySend({ips({"10.9.0.1", "127.0.0.1", "::ffff:10.1.0.1"}), first});
    q.trySend({ips({"10.1.0.1"}), last});
    auto got = collectTrafficDNSResults(base::background(), q, 2, std::chrono::hours(1));
    ASSERT_TRUE(got.ok());
    EXPECT_THAT(texts(*got), ElementsAre("10.1.0.1", "10.9.0.1"));
  }
  {
    // An ended context with a remembered error gives that error.
    auto [ctx, cancel] = base::withCancel(base::background());
    base::Channel<trafficDNSResult> q(2);
    q.trySend({{}, first});
    std::thread([cancel = cancel] { cancel(); }).join();
    auto got = collectTrafficDNSResults(ctx, q, 2, std::chrono::hours(1));
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error() == first || base::is(got.error(), base::errCanceled()));
  }
}

TEST(TrafficDNSResolver, AsksTheServerOverUDPAndTCP) {
  fakeDNSServer server({
      {"svc.test", {.a = {"192.0.2.2", "192.0.2.1"}}},
      {"alias.test", {.a = {"192.0.2.7"}, .cname = "real.test", .unrelatedA = "192.0.2.66"}},
      {"big.test", {.a = {"198.51.100.9"}, .truncateUdp = true}},
      {"stray.test", {.a = {"198.51.100.10"}, .wrongIdFirst = true}},
      {"broken.test", {.rcode = 2}},
  });
  ASSERT_TRUE(server.ok());
  auto resolver = newTrafficDNSResolver(server.address());
  ASSERT_TRUE(resolver.ok()) << resolver.error().message();

  struct lookupCase {
    std::string host;
    std::vector<std::string> want;
    std::string wantErr;
  } cases[] = {
      {"svc.test", {"192.0.2.2", "192.0.2.1"}, ""},
      {"SVC.test.", {"192.0.2.2", "192.0.2.1"}, ""},
      {"alias.test", {"192.0.2.7"}, ""},
      {"big.test", {"198.51.100.9"}, ""},
      {"stray.test", {"198.51.100.10"}, ""},
      {"203.0.113.4", {"203.0.113.4"}, ""},
      {"missing.test", {}, "lookup missing.test on " + server.address() + ": no such host"},
      {"broken.test", {}, "lookup broken.test on " + server.address() + ": server misbehaving"},
  };
  for (const lookupCase& c : cases) {
    SCOPED_TRACE(c.host);
    auto [ctx, cancel] = base::withTimeout(base::background(), std::chrono::seconds(20));
    auto got = (*resolver)->lookupIPv4(ctx, c.host);
    cancel();
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(texts(*got), c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.wantErr);
    }
  }
  EXPECT_EQ(server.tcpQueries(), 1);
}

TEST(TrafficDNSResolver, SilentServerEndsWithTheContext) {
  fakeDNSServer server({{"quiet.test", {.silent = true}}});
  ASSERT_TRUE(server.ok());
  auto resolver = newTrafficDNSResolver(server.address());
  ASSERT_TRUE(resolver.ok());
  // The query goes out and nothing comes back until the deadline.
  auto [ctx, cancel] = base::withTimeout(base::background(), std::chrono::milliseconds(100));
  auto got = (*resolver)->lookupIPv4(ctx, "quiet.test");
  cancel();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::is(got.error(), base::errDeadlineExceeded()));
  EXPECT_THAT(got.error().message(), HasSubstr("lookup quiet.test on 127.0.0.1:"));
}

TEST(TrafficDNSResolver, SocketsArePreparedBeforeTheyConnect) {
  fakeDNSServer server({{"big.test", {.a = {"198.51.100.9"}, .truncateUdp = true}}});
  ASSERT_TRUE(server.ok());
  std::vector<int> types;
  trafficDNSDialOptions options;
  options.dialTimeout = std::chrono::seconds(4);
  options.beforeConnect = [&types](int fd) -> base::Error {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
      return base::newError("socket already connected");
    }
    int type = 0;
    socklen_t tlen = sizeof type;
    ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen);
    types.push_back(type);
    return {};
  };
  auto resolver = newTrafficDNSResolver(server.address(), options);
  ASSERT_TRUE(resolver.ok());
  auto got = (*resolver)->lookupIPv4(base::background(), "big.test");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_THAT(types, ElementsAre(SOCK_DGRAM, SOCK_STREAM));

  auto refused = base::newError("cannot pin interface");
  options.beforeConnect = [refused](int) { return refused; };
  resolver = newTrafficDNSResolver(server.address(), options);
  ASSERT_TRUE(resolver.ok());
  got = (*resolver)->lookupIPv4(base::background(), "big.test");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::is(got.error(), refused));
}

TEST(TrafficDNSResolver, ServerAddressForms) {
  for (const char* good : {"127.0.0.1", "127.0.0.1:5353", "[::1]:53", "::1", " 10.0.0.1 "}) {
    EXPECT_TRUE(newTrafficDNSResolver(good).ok()) << good;
  }
  for (const char* bad : {"", "dns.example", "127.0.0.1:", "127.0.0.1:70000", "[::1", "[::1]x"}) {
    EXPECT_FALSE(newTrafficDNSResolver(bad).ok()) << bad;
  }
}

TEST(LookupTrafficIPv4, TwoRealServersMerge) {
  fakeDNSServer a({{"node.test", {.a = {"192.0.2.20", "192.0.2.10"}}}});
  fakeDNSServer b({{"node.test", {.a = {"192.0.2.30", "192.0.2.10", "127.0.0.1"}}}});
  ASSERT_TRUE(a.ok() && b.ok());
  auto ra = newTrafficDNSResolver(a.address());
  auto rb = newTrafficDNSResolver(b.address());
  ASSERT_TRUE(ra.ok() && rb.ok());
  auto got = lookupTrafficIPv4WithGateway(base::background(), "node.test", {*ra, *rb},
                                          {std::chrono::seconds(8), std::chrono::minutes(10)});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_THAT(texts(*got), ElementsAre("192.0.2.10", "192.0.2.20", "192.0.2.30"));
}

TEST(TrafficDNSCacheScope, NoAnswerOutlivesItsLookup) {
  fakeDNSServer server({{"moving.test", {.a = {"192.0.2.1"}}}});
  ASSERT_TRUE(server.ok());
  auto resolver = newTrafficDNSResolver(server.address());
  ASSERT_TRUE(resolver.ok());
  activateTrafficDNSCacheScope(
      trafficDNSCacheScope("exclude_domains", {}, "1@192.0.2.254", "", ""));
  for (const char* want : {"192.0.2.1", "192.0.2.2"}) {
    server.set("moving.test", {.a = {want}});
    auto got = lookupTrafficIPv4WithGateway(base::background(), "moving.test", {*resolver});
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_THAT(texts(*got), ElementsAre(want));
  }
}

TEST(TrafficDNSCacheScope, KeyAndActivation) {
  std::string key = trafficDNSCacheScope("EXCLUDE_DOMAINS", {"b.com", "a.com"}, "  12@10.0.0.1 ",
                                         "\tprov-1 ", " rev-7\n");
  EXPECT_EQ(key, "exclude_domains\0a.com,b.com\00012@10.0.0.1\0prov-1\0rev-7"s);
  EXPECT_EQ(trafficDNSCacheScope("only_domains", {}, "", "", ""), "only_domains\0\0\0\0"s);

  std::string other = trafficDNSCacheScope("only_domains", {"x.org"}, "1@10.0.0.1", "p", "r");
  activateTrafficDNSCacheScope(other);
  EXPECT_TRUE(activateTrafficDNSCacheScope(key));
  EXPECT_FALSE(activateTrafficDNSCacheScope(key));
  EXPECT_EQ(currentTrafficDNSCacheScope(), key);
  EXPECT_TRUE(activateTrafficDNSCacheScope(other));
  EXPECT_EQ(currentTrafficDNSCacheScope(), other);
}

}  // namespace
}  // namespace tessaline
