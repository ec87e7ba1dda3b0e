// The host's DNS client against servers in the testbed: which servers it
// asks and when, over which link, what it caches and how it answers.
#include <filesystem>

#include "dns_fixture.h"

namespace dnstest {
namespace {

using tessaline::testbed::DnsServer;
using tessaline::testbed::Topology;

// Lists the address each logged lookup came from. As every adapter has its own address, this shows
// which link a query took.
std::vector<std::string> sources(const DnsServer& s) {
  std::vector<std::string> out;
  for (const auto& e : lookups(s)) out.push_back(e.source);
  return out;
}

using DnsClient = DnsClientTest;

// The best adapter's first server alone, after 1 s every adapter's first
// server, after 2 s every server; the first answer ends the lookup.
TEST_F(DnsClient, WavesReachEveryAdapterThenEveryServer) {
  DnsServer& first = server("198.51.100.61");
  DnsServer& second = server("198.51.100.62");
  DnsServer& wifiFirst = server("198.51.100.63");
  // The servers asked in the first two waves stay silent, so only the last wave can bring an
  // answer, and only the second server has the record.
  first.setSilent(true);
  wifiFirst.setSilent(true);
  second.setRecord("waves.test", "10.9.9.9");
  setServers(eth(), u"198.51.100.61,198.51.100.62");
  setServers(wifi(), u"198.51.100.63");
  // This clock moves only when the test advances it, which holds the lookup between waves. With
  // true, as in other tests, a lookup runs to its end without any advance.
  auto clock = fakeClock(false);

  PendingLookup lookup(u"waves.test", win::AF_INET_WINDOWS);
  ASSERT_EQ(lookup.started(), static_cast<int>(win::WSA_IO_PENDING));
  // An empty log at the other servers means something only once the first wave is out, so this
  // wait comes before those checks.
  ASSERT_TRUE(first.waitForQueries(1, kLimit));
  EXPECT_EQ(sources(first), std::vector<std::string>{eth().address4});
  EXPECT_TRUE(settled(wifiFirst, "198.51.100.63").empty());
  EXPECT_TRUE(settled(second, "198.51.100.62").empty());
  EXPECT_EQ(lookup.overlappedResult(), static_cast<int>(win::WSAEINPROGRESS));

  clock->advance(1s);
  ASSERT_TRUE(waitForLookups(wifiFirst, 1));
  // The first server is asked again in the second wave, hence two lookups, while its neighbour on
  // the same adapter still waits for the third.
  ASSERT_TRUE(waitForLookups(first, 2));
  EXPECT_EQ(sources(wifiFirst), std::vector<std::string>{wifi().address4})
      << "a query leaves through its adapter";
  EXPECT_TRUE(settled(second, "198.51.100.62").empty());

  clock->advance(1s);
  ASSERT_EQ(lookup.wait(), 0);
  EXPECT_EQ(addresses(lookup.result()), std::vector<std::string>{"10.9.9.9"});
  EXPECT_EQ(lookup.result()->ai_family, win::AF_INET_WINDOWS);
  EXPECT_EQ(lookup.overlappedResult(), 0);
  EXPECT_EQ(sources(second), std::vector<std::string>{eth().address4});
}

// Without a route through the adapter its server is never asked, not even
// through another adapter that could reach it.
TEST_F(DnsClient, AdapterWithoutRouteIsSkipped) {
  DnsServer& silent = server("198.51.100.61");
  DnsServer& unrouted = server("198.51.100.63");
  silent.setSilent(true);
  unrouted.setRecord("skip.test", "10.9.9.9");
  setServers(eth(), u"198.51.100.61");
  setServers(wifi(), u"198.51.100.63");
  // Interface, destination and next hop together name the route to delete. The adapter keeps its
  // address and its server setting, so the missing route alone explains why that server is not
  // asked.
  win::MIB_IPFORWARD_ROW2 row;
  win::InitializeIpForwardEntry(&row);
  row.InterfaceLuid.Value = wifi().luid;
  winsim::net::IpAddr any;
  any.family = AF_INET;
  winsim::net::toSockaddr(any, row.DestinationPrefix.Prefix);
  winsim::net::toSockaddr(*winsim::net::IpAddr::parse(wifi().gateway4), row.NextHop);
  ASSERT_EQ(win::DeleteIpForwardEntry2(&row), win::ERROR_SUCCESS);
  fakeClock(true);

  auto [rc, addrs] = lookup("skip.test", win::AF_INET_WINDOWS);
  // Silence in all waves gives WSATRY_AGAIN and not WSAHOST_NOT_FOUND, because no server has said
  // that the name does not exist.
  EXPECT_EQ(rc, static_cast<int>(win::WSATRY_AGAIN));
  EXPECT_TRUE(addrs.empty());
  EXPECT_TRUE(settled(unrouted, "198.51.100.63").empty());
  EXPECT_EQ(settled(silent, "198.51.100.61").size(), 3u) << "one query in each wave";
}

// With 127.0.0.2 and ::1 as every adapter's servers a lookup stays on
// loopback and fails; no physical link carries a query.
TEST_F(DnsClient, BarrierLeavesNothingOnAnyLink) {
  DnsServer& reservation = server("127.0.0.2");
  // Silent, so the lookup has to go through all its waves and has every chance to try another
  // server.
  reservation.setSilent(true);
  // The third argument selects the IPv6 list. Both lists of both adapters are set, so none keeps a
  // server beyond loopback.
  for (const auto* a : {&eth(), &wifi()}) {
    setServers(*a, u"127.0.0.2");
    setServers(*a, u"::1", true);
  }
  fakeClock(true);
  // Family 0 asks for both families; the other two ask for one each.
  for (int family : {0, int(win::AF_INET_WINDOWS), int(win::AF_INET6_WINDOWS)}) {
    auto [rc, addrs] = lookup("internet.test", family);
    EXPECT_EQ(rc, static_cast<int>(win::WSATRY_AGAIN)) << family;
    EXPECT_TRUE(addrs.empty());
  }
  EXPECT_TRUE(settled(topo->dns(), Topology::dnsServerAddress()).empty());
  // The client gives up on the fake clock; the server may log a moment later.
  EXPECT_TRUE(waitForLookups(reservation, 1)) << "the barrier's address is reached over loopback";
  for (const auto& e : reservation.queryLog()) EXPECT_EQ(e.source, "127.0.0.1");
}

// The cache answers until DnsFlushResolverCache, from any process of the host.
TEST_F(DnsClient, FlushEmptiesTheCache) {
  // The server's own count is the evidence: if it stands still, the answer came from the cache.
  auto count = [&] { return topo->dns().queries(); };
  EXPECT_EQ(lookup("internet.test", win::AF_INET_WINDOWS).second,
            std::vector<std::string>{Topology::internetHostAddress()});
  EXPECT_EQ(count(), 1u);
  // Letter case and a final dot do not make another name, so this finds the entry of the first
  // lookup.
  EXPECT_EQ(lookup("INTERNET.test.", win::AF_INET_WINDOWS).first, 0);
  EXPECT_EQ(count(), 1u) << "answered from the cache";

  ASSERT_TRUE(win::DnsFlushResolverCache());
  EXPECT_EQ(lookup("internet.test", win::AF_INET_WINDOWS).first, 0);
  EXPECT_EQ(count(), 2u);

  // Runs in a process of its own, whose memory this test does not share. The outcome comes back as
  // an exit code, 0 for success.
  auto other = topo->runInClient([] { return win::DnsFlushResolverCache() ? 0 : 1; });
  ASSERT_TRUE(other) << other.error().message();
  ASSERT_EQ(*other, 0);
  EXPECT_EQ(lookup("internet.test", win::AF_INET_WINDOWS).first, 0);
  EXPECT_EQ(count(), 3u) << "a flush by another process reaches this one's cache";
}

// An answer too large for a datagram comes truncated; the client asks the
// same server again over TCP, through the same adapter.
TEST_F(DnsClient, TruncatedAnswerIsAskedAgainOverTcp) {
  std::vector<std::string> want;
  // An A record with a compressed name takes 16 bytes, so 40 of them make 640, more than the 512
  // bytes of a classic DNS datagram.
  for (int i = 1; i <= 40; ++i) {
    want.push_back("10.7.0." + std::to_string(i));
    ASSERT_TRUE(topo->dns().addRecord("many.test", want.back()));
  }
  auto [rc, addrs] = lookup("many.test", win::AF_INET_WINDOWS);
  ASSERT_EQ(rc, 0);
  // Compared as a whole list: nothing is lost, nothing from the truncated answer is added twice,
  // and the order is that of the records.
  EXPECT_EQ(addrs, want);
  auto log = topo->dns().queryLog();
  // One datagram and one repeat over TCP. It is asserted because both entries are read next.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].transport, "udp");
  EXPECT_EQ(log[1].transport, "tcp");
  for (const auto& e : log) EXPECT_EQ(e.source, eth().address4);
}

// One request and its expected result, used for both resolver functions. A null service means that
// no port is asked for, and addrs is in the order the caller must see.
struct Case {
  const char* what;
  const char* name;
  const char* service;
  int family;
  int flags;
  int rc;
  std::vector<std::string> addrs;
  bool queries;  // the ISP server is asked
};

std::vector<Case> cases() {
  using std::string;
  // Windows numbers the families in its own way: IPv6 is 23 there and 10 on Linux, so the host's
  // AF_INET6 would not do here.
  int v4 = win::AF_INET_WINDOWS, v6 = win::AF_INET6_WINDOWS;
  int notFound = win::WSAHOST_NOT_FOUND, noData = win::WSANO_DATA;
  // Two failures have to stay apart: a name that does not exist gives WSAHOST_NOT_FOUND, while a
  // name that exists without an address of the family gives WSANO_DATA. Rows ending in false must
  // be settled without a query.
  return {
      {"numeric IPv4", "192.0.2.7", "443", 0, 0, 0, {"192.0.2.7"}, false},
      {"numeric IPv6", "2001:db8::7", nullptr, 0, 0, 0, {"2001:db8::7"}, false},
      {"numeric of the other family", "192.0.2.7", nullptr, v6, 0, notFound, {}, false},
      {"localhost", "LocalHost", nullptr, 0, 0, 0, {"::1", "127.0.0.1"}, false},
      {"localhost IPv4", "localhost", nullptr, v4, 0, 0, {"127.0.0.1"}, false},
      {"numeric only", "internet.test", nullptr, 0, win::AI_NUMERICHOST, notFound, {}, false},
      {"service not a port", "192.0.2.7", "https", 0, 0, int(win::WSATYPE_NOT_FOUND), {}, false},
      {"both families", "dual.test", nullptr, 0, 0, 0, {"2001:db8:9::1", "10.8.0.1"}, true},
      {"IPv6 only asked", "dual.test", nullptr, v6, 0, 0, {"2001:db8:9::1"}, true},
      {"no such name", "nowhere.test", nullptr, 0, 0, notFound, {}, true},
      {"no address of the family", "internet.test", nullptr, v6, 0, noData, {}, true},
  };
}

// getaddrinfo and the blocking GetAddrInfoExW give the same answers, with
// Windows' families and codes.
TEST_F(DnsClient, AnswersAsWindowsGivesThem) {
  // The IPv4 address is added first although the table expects IPv6 first, so the order checked is
  // the client's and not that of the additions.
  ASSERT_TRUE(topo->dns().addRecord("dual.test", "10.8.0.1"));
  ASSERT_TRUE(topo->dns().addRecord("dual.test", "2001:db8:9::1"));
  for (const Case& c : cases()) {
    for (bool wide : {false, true}) {
      // Without the flush the second form of the call would be answered from the cache, and rows
      // that expect a query would fail.
      ASSERT_TRUE(win::DnsFlushResolverCache());
      uint64_t before = topo->dns().queries();
      int rc;
      std::vector<std::string> got;
      std::vector<int> families;
      uint16_t port = 0;
      if (!wide) {
        win::ADDRINFOA hints{};
        hints.ai_family = c.family;
        hints.ai_flags = c.flags;
        win::PADDRINFOA res = nullptr;
        rc = win::getaddrinfo(c.name, c.service, &hints, &res);
        got = addresses(res);
        for (auto* a = res; a; a = a->ai_next) families.push_back(a->ai_family);
        // The port lies at the same offset in the IPv4 and IPv6 socket addresses, so one cast
        // serves both. It is in network byte order.
        if (res) port = reinterpret_cast<win::SOCKADDR_IN*>(res->ai_addr)->sin_port;
        // Addresses, families and port have been copied by now. Each form of the call has its own
        // function to free the list.
        if (res) win::freeaddrinfo(res);
      } else {
        win::ADDRINFOEXW hints{};
        hints.ai_family = c.family;
        hints.ai_flags = c.flags;
        win::PADDRINFOEXW res = nullptr;
        // The names are plain ASCII, so widening them char by char gives correct UTF-16.
        std::u16string name(c.name, c.name + std::strlen(c.name));
        std::u16string service =
            c.service ? std::u16string(c.service, c.service + std::strlen(c.service)) : u"";
        // With no time limit, OVERLAPPED or completion routine the call blocks, and its return
        // value is the final result.
        rc = win::GetAddrInfoExW(
            reinterpret_cast<const win::WCHAR*>(name.c_str()),
            c.service ? reinterpret_cast<const win::WCHAR*>(service.c_str()) : nullptr, win::NS_ALL,
            nullptr, &hints, &res, nullptr, nullptr, nullptr, nullptr);
        got = addresses(res);
        for (auto* a = res; a; a = a->ai_next) families.push_back(a->ai_family);
        if (res) port = reinterpret_cast<win::SOCKADDR_IN*>(res->ai_addr)->sin_port;
        if (res) win::FreeAddrInfoExW(res);
      }
      SCOPED_TRACE(std::string(c.what) + (wide ? " (wide)" : ""));
      EXPECT_EQ(rc, c.rc);
      EXPECT_EQ(got, c.addrs);
      // A colon occurs only in the IPv6 texts, so the text of each address tells which family its
      // entry must carry.
      for (size_t i = 0; i < families.size(); ++i)
        EXPECT_EQ(families[i], got[i].find(':') == std::string::npos ? int(win::AF_INET_WINDOWS)
                                                                     : int(win::AF_INET6_WINDOWS));
      // Of the two rows with a service only the one asking for 443 succeeds, so the port can be
      // fixed here.
      if (c.service && rc == 0) {
        EXPECT_EQ(port, htons(443));
      }
      // Compares for growth and not for a number, since asking for both families may take more
      // than one query.
      EXPECT_EQ(topo->dns().queries() > before, c.queries);
    }
  }
}

TEST_F(DnsClient, CanonicalNameIsGivenWhenAsked) {
  win::ADDRINFOEXW hints{};
  hints.ai_flags = win::AI_CANONNAME;
  hints.ai_family = win::AF_INET_WINDOWS;
  win::PADDRINFOEXW res = nullptr;
  ASSERT_EQ(
      win::GetAddrInfoExW(reinterpret_cast<const win::WCHAR*>(u"Internet.Test"), nullptr,
                          win::NS_DNS, nullptr, &hints, &res, nullptr, nullptr, nullptr, nullptr),
      0);
  ASSERT_NE(res, nullptr);
  ASSERT_NE(res->ai_canonname, nullptr);
  // The name comes back in the letter case of the request.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(res->ai_canonname)), u"Internet.Test");
  win::FreeAddrInfoExW(res);
}

// An overlapped lookup ends early when cancelled or at its time limit; a
// handle of an ended lookup is no longer valid.
TEST_F(DnsClient, OverlappedLookupEndsOnCancelAndTimeout) {
  // With the server silent, only the cancel or the time limit can end these lookups.
  topo->dns().setSilent(true);
  auto clock = fakeClock(false);
  {
    PendingLookup lookup(u"internet.test", win::AF_INET_WINDOWS);
    ASSERT_EQ(lookup.started(), static_cast<int>(win::WSA_IO_PENDING));
    // Waits for the query to go out, so the cancel meets a lookup that is under way.
    ASSERT_TRUE(topo->dns().waitForQueries(1, kLimit));
    EXPECT_EQ(win::GetAddrInfoExCancel(lookup.handle()), 0);
    EXPECT_EQ(lookup.wait(), static_cast<int>(win::WSA_E_CANCELLED));
    EXPECT_EQ(lookup.result(), nullptr);
    EXPECT_EQ(win::GetAddrInfoExCancel(lookup.handle()), static_cast<int>(win::WSA_INVALID_HANDLE));
  }
  {
    // The limit of 1.5 s falls between the waves at 1 s and 2 s. The server's count goes on from
    // the cancelled lookup: 1 from there, 2 at the start of this one, 3 at 1 s, and another 500 ms
    // reach the limit.
    win::timeval limit{1, 500000};
    PendingLookup lookup(u"internet.test", win::AF_INET_WINDOWS, &limit);
    ASSERT_TRUE(topo->dns().waitForQueries(2, kLimit));
    clock->advance(1s);
    // The wave at 1 s must be out before the clock moves on, or the two steps could run together.
    ASSERT_TRUE(topo->dns().waitForQueries(3, kLimit));
    clock->advance(500ms);
    EXPECT_EQ(lookup.wait(), static_cast<int>(win::WSAETIMEDOUT));
  }
  win::timeval limit{1, 0};
  win::PADDRINFOEXW res = nullptr;
  EXPECT_EQ(
      win::GetAddrInfoExW(reinterpret_cast<const win::WCHAR*>(u"internet.test"), nullptr,
                          win::NS_DNS, nullptr, nullptr, &res, &limit, nullptr, nullptr, nullptr),
      static_cast<int>(win::WSAEINVAL))
      << "a time limit needs the overlapped form";
}

// Without a completion routine the overlapped lookup sets its event.
TEST_F(DnsClient, OverlappedLookupSetsItsEvent) {
  // This structure, res and handle are written to after the call has returned, so they must stay
  // in place until the event is set.
  win::OVERLAPPED overlapped{};
  // Manual reset and not signalled at first, so the wait below can end only after the lookup has
  // set it.
  overlapped.hEvent = win::CreateEventW(nullptr, win::TRUE, win::FALSE, nullptr);
  ASSERT_NE(overlapped.hEvent, nullptr);
  win::ADDRINFOEXW hints{};
  hints.ai_family = win::AF_INET_WINDOWS;
  win::PADDRINFOEXW res = nullptr;
  win::HANDLE handle = nullptr;
  ASSERT_EQ(win::GetAddrInfoExW(reinterpret_cast<const win::WCHAR*>(u"internet.test"),
                                reinterpret_cast<const win::WCHAR*>(u"80"), win::NS_DNS, nullptr,
                                &hints, &res, nullptr, &overlapped, nullptr, &handle),
            static_cast<int>(win::WSA_IO_PENDING));
  // Asserted because res is complete only once the lookup has ended.
  ASSERT_EQ(
      win::WaitForSingleObject(overlapped.hEvent,
                               static_cast<win::DWORD>(std::chrono::milliseconds(kLimit).count())),
      win::WAIT_OBJECT_0);
  EXPECT_EQ(win::GetAddrInfoExOverlappedResult(&overlapped), 0);
  EXPECT_EQ(addresses(res), std::vector<std::string>{Topology::internetHostAddress()});
  if (res) {
    EXPECT_EQ(reinterpret_cast<win::SOCKADDR_IN*>(res->ai_addr)->sin_port, htons(80));
    win::FreeAddrInfoExW(res);
  }
  // Closed only after the lookup has signalled it.
  win::CloseHandle(overlapped.hEvent);
}

// A program run in the client namespace resolves through the stub, which
// answers through the host's DNS client: the server sees the adapter's
// address.
TEST_F(DnsClient, DigInTheNamespaceTakesTheHostPath) {
  if (!std::filesystem::exists("/usr/bin/dig")) GTEST_SKIP() << "needs dig (dnsutils)";
  for (const char* transport : {"+notcp", "+tcp"}) {
    // Makes the second round reach the server as well, which gives the two upstream queries
    // counted below.
    ASSERT_TRUE(win::DnsFlushResolverCache());
    // A single try with a long limit keeps dig from repeating a query and upsetting the counts.
    auto out = tessaline::testbed::runCommand({"ip", "netns", "exec", topo->clientNamespace(),
                                               "dig", "+short", "+time=10", "+tries=1", transport,
                                               "internet.test"});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, Topology::internetHostAddress() + "\n") << transport;
  }
  // Both logs are read before the lookup of nowhere.test adds to them.
  auto log = topo->dns().queryLog();
  ASSERT_EQ(log.size(), 2u);
  for (const auto& e : log) EXPECT_EQ(e.source, eth().address4);
  // The stub's log shows the transport dig chose, while the server's log above shows the host's
  // client, so transports are compared here and source addresses there.
  auto stubLog = topo->stub().queryLog();
  ASSERT_EQ(stubLog.size(), 2u);
  EXPECT_EQ(stubLog[0].transport, "udp");
  EXPECT_EQ(stubLog[1].transport, "tcp");

  // Without +short, because the status is printed only in the full output.
  auto nx = tessaline::testbed::runCommand({"ip", "netns", "exec", topo->clientNamespace(), "dig",
                                            "+time=10", "+tries=1", "nowhere.test"});
  ASSERT_TRUE(nx) << nx.error().message();
  EXPECT_NE(nx->find("status: NXDOMAIN"), std::string::npos) << *nx;
}

// Builds a topology without the fixture, so it has to check for support and tear down by itself.
TEST(DnsTopology, ResolvConfLivesWithTheTopology) {
  if (!tessaline::testbed::topologySupported()) GTEST_SKIP() << "needs root and iproute2";
  auto built = Topology::build({});
  ASSERT_TRUE(built) << built.error().message();
  // The path where ip netns exec looks for a namespace's own resolv.conf, which it lays over the
  // system's; this is how programs run there come to ask the stub.
  std::filesystem::path conf =
      std::filesystem::path("/etc/netns") / (*built)->clientNamespace() / "resolv.conf";
  auto text = tessaline::testbed::runCommand({"cat", conf.string()});
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "nameserver 127.0.0.53\n");
  // A false result means that no error was reported. The namespace's whole directory must then be
  // gone, not just the file in it.
  EXPECT_FALSE((*built)->teardown());
  EXPECT_FALSE(std::filesystem::exists(conf.parent_path()));
}

}  // namespace
}  // namespace dnstest
