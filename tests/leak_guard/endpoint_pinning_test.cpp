// Endpoint pinning with a scripted resolver: which endpoints pin to which
// IPv4 addresses, the limits of a run, its cache and its run marker; and
// one lookup through the host's DNS client in a testbed namespace.
#include "vpn/client/cmd/tessaline/leak/endpoint_pinning_windows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include "platform/win/winsock2.h"
#include "testbed/topology/topology.h"
#include "vpn/client/cmd/tessaline/common/run_marker.h"
#include "vpn/client/cmd/tessaline/common/transport_endpoint.h"
#include "vpn/client/cmd/tessaline/guard/endpoint_lookup_windows.h"

namespace {

using namespace std::chrono_literals;
using tessaline::workerConfig;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Answers from a table and counts what it was asked.
struct ScriptedResolver {
  // Keys are matched against the host string exactly as the code under test passes it. Nothing is
  // normalised here, so a name asked for with different case or a trailing dot finds no entry.
  std::map<std::string, std::vector<std::string>> answers;
  std::map<std::string, base::Error> failures;
  mutable std::mutex mu;
  // Host names in call order, repeats included. Its length is the number of lookups made, and the
  // tests read it once the pinning call has returned.
  mutable std::vector<std::string> asked;

  tessaline::endpointHostLookup lookup() {
    // The lambda holds a pointer to this object, so the resolver must outlive every copy of the
    // function. It ignores the context, which is why the tests can pass a null one.
    return [this](const base::ContextPtr&,
                  const std::string& host) -> base::Result<std::vector<std::string>> {
      std::lock_guard lock(mu);
      asked.push_back(host);
      // A scripted failure wins over an answer for the same host. The stored error itself is
      // returned, so base::is can match it later, not just its text.
      if (auto f = failures.find(host); f != failures.end()) return f->second;
      if (auto a = answers.find(host); a != answers.end()) return a->second;
      return base::errorf("lookup %s: no such host", host);
    };
  }
};

// The transport decides which endpoint field is filled. An empty or unrecognised transport ends up
// in AmneziaWGEndpoint, so the "unknown transport" row still carries a well-formed endpoint and
// fails on the transport alone.
workerConfig candidate(std::string name, std::string endpoint, std::string transport = "") {
  workerConfig c;
  c.ServerName = std::move(name);
  c.Transport = transport;
  if (transport == "reality_direct") {
    c.RealityEndpoint = endpoint;
  } else if (transport == "hysteria2") {
    c.HysteriaEndpoint = endpoint;
  } else {
    c.AmneziaWGEndpoint = endpoint;
  }
  return c;
}

std::vector<std::string> endpoints(const std::vector<workerConfig>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(tessaline::workerEndpoint(c));
  return out;
}

TEST(EndpointPinning, OneCandidate) {
  ScriptedResolver dns;
  // Only four addresses survive, in answer order. .1 is taken, the IPv6 one dropped, " .2 "
  // trimmed and taken, the second .1 and the mapped .2 dropped as duplicates, junk and loopback
  // dropped, then .3 and .4 fill the limit, leaving .5 and .6 unused.
  dns.answers["six.test"] = {"203.0.113.1",        "2001:db8::1", " 203.0.113.2 ", "203.0.113.1",
                             "::ffff:203.0.113.2", "junk",        "127.0.0.1",     "203.0.113.3",
                             "203.0.113.4",        "203.0.113.5", "203.0.113.6"};
  // Each entry is unusable for its own reason: IPv6, loopback, link-local, multicast and
  // unspecified. The lookup succeeds, yet the error differs from the one for a literal address
  // that is unusable.
  dns.answers["v6only.test"] = {"2001:db8::1", "127.0.0.1", "169.254.1.1", "224.0.0.1", "0.0.0.0"};
  const base::Error refused = base::newError("lookup refused.test: server misbehaving");
  dns.failures["refused.test"] = refused;
  struct Case {
    const char* name;
    std::string endpoint, transport;
    // A row fills either pinned or error. A non-empty error sends it through the failure branch of
    // the loop, where pinned is not looked at.
    std::vector<std::string> pinned;  // or
    std::string error;
  } cases[] = {
      {"mapped in brackets", "[::ffff:203.0.113.10]:51820", "", {"203.0.113.10:51820"}, ""},
      {"plain IPv4", " 203.0.113.10:443 ", "reality_direct", {"203.0.113.10:443"}, ""},
      {"bracketed IPv4", "[203.0.113.10]:443", "hysteria2", {"203.0.113.10:443"}, ""},
      {"IPv6", "[2001:db8::10]:443", "", {}, "endpoint has no usable IPv4 address"},
      {"loopback", "127.0.0.1:443", "", {}, "endpoint has no usable IPv4 address"},
      {"unspecified", "0.0.0.0:443", "", {}, "endpoint has no usable IPv4 address"},
      {"link-local", "169.254.0.9:443", "", {}, "endpoint has no usable IPv4 address"},
      {"six to four",
       "six.test:51820",
       "",
       {"203.0.113.1:51820", "203.0.113.2:51820", "203.0.113.3:51820", "203.0.113.4:51820"},
       ""},
      {"nothing usable", "v6only.test:443", "", {}, "endpoint DNS returned no usable IPv4 address"},
      {"lookup failure", "refused.test:443", "", {}, "lookup refused.test: server misbehaving"},
      {"unknown transport",
       "203.0.113.10:443",
       "carrier-pigeon",
       {},
       "unsupported transport \"auto\""},
      {"port zero",
       "203.0.113.10:0",
       "",
       {},
       "endpoint port \"0\" is not a decimal number from 1 to 65535"},
      {"port too big",
       "six.test:65536",
       "",
       {},
       "endpoint port \"65536\" is not a decimal number from 1 to 65535"},
      {"top port", "203.0.113.10:65535", "", {"203.0.113.10:65535"}, ""},
      {"named port",
       "203.0.113.10:https",
       "",
       {},
       "endpoint port \"https\" is not a decimal number from 1 to 65535"},
      {"signed port",
       "203.0.113.10:+443",
       "",
       {},
       "endpoint port \"+443\" is not a decimal number from 1 to 65535"},
      {"padded port",
       "203.0.113.10:0443",
       "",
       {},
       "endpoint port \"0443\" is not a decimal number from 1 to 65535"},
      {"empty port",
       "203.0.113.10:",
       "",
       {},
       "endpoint port \"\" is not a decimal number from 1 to 65535"},
      {"no port", "203.0.113.10", "", {}, "address 203.0.113.10: missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each row, so the "port too big" check sees only the lookups its own row caused.
    dns.asked.clear();
    workerConfig in = candidate("Node", c.endpoint, c.transport);
    in.DNS = "kept";
    auto got = tessaline::pinWorkerEndpointIPv4CandidatesContext(nullptr, dns.lookup(), in);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      // The whole message is compared. This call adds no server name in front, unlike the problems
      // that the list function reports.
      EXPECT_EQ(got.error().message(), c.error);
      // Building a std::string makes this compare the characters; two const char pointers would be
      // compared by address.
      if (c.name == std::string("lookup failure")) {
        EXPECT_TRUE(base::is(got.error(), refused));
      }
      // six.test has a scripted answer, so an empty list shows that the port was checked before
      // the resolver was called.
      if (c.name == std::string("port too big")) {
        EXPECT_TRUE(dns.asked.empty()) << "a bad port is refused before any lookup";
      }
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(endpoints(*got), c.pinned);
    for (const auto& p : *got) {
      EXPECT_EQ(p.DNS, "kept") << "every other field is copied";
      EXPECT_TRUE(tessaline::workerEndpointIsPinnedIPv4(p));
    }
  }
  // Being pinned takes both a literal IPv4 address and a valid port: a host name, port 0 and an
  // IPv6 literal are each turned down.
  EXPECT_FALSE(tessaline::workerEndpointIsPinnedIPv4(candidate("N", "six.test:443")));
  EXPECT_FALSE(tessaline::workerEndpointIsPinnedIPv4(candidate("N", "203.0.113.10:0")));
  EXPECT_FALSE(tessaline::workerEndpointIsPinnedIPv4(candidate("N", "[2001:db8::1]:443")));
}

// Nine hosts with four addresses each would give 36 candidates, four over the limit of 32. The
// first run reaches the limit exactly between two hosts, the second in the middle of one.
TEST(EndpointPinning, NineByFourStopsAtThirtyTwo) {
  ScriptedResolver dns;
  std::vector<workerConfig> list;
  for (int i = 0; i < 9; ++i) {
    std::string host = "n" + std::to_string(i) + ".test";
    for (int k = 1; k <= 4; ++k) {
      dns.answers[host].push_back("198.18." + std::to_string(i) + "." + std::to_string(k));
    }
    list.push_back(candidate("S" + std::to_string(i), host + ":443"));
  }
  // A canonical endpoint that is already set must survive pinning, only trimmed. The other entries
  // have none and get their own original endpoint instead.
  list[2].canonicalEndpoint = "  logical.test:443 ";
  auto got = tessaline::pinWorkerEndpointCandidatesContext(nullptr, list, 2, dns.lookup());
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->candidates.size(), 32u);
  // The count passed in is of configurations, the one returned is of pinned candidates: two
  // initial hosts with four addresses each make 8.
  EXPECT_EQ(got->initialCount, 8);
  // Eight hosts fill the limit with nothing left over, so the problem names no server. A host that
  // is cut partway gets the "truncated" wording below.
  EXPECT_THAT(got->problems, ElementsAre("candidate limit 32 reached"));
  EXPECT_EQ(dns.asked.size(), 8u) << "the ninth is never looked up";
  // Candidates stay grouped by host, so j / 4 is the index of the source entry. For j = 9 that is
  // 2, the entry whose canonical endpoint was preset.
  for (size_t j = 0; j < 32; ++j) {
    const workerConfig& p = got->candidates[j];
    EXPECT_EQ(p.canonicalCandidateIndex, static_cast<int64_t>(j / 4));
    EXPECT_EQ(p.canonicalEndpoint,
              j / 4 == 2 ? "logical.test:443" : "n" + std::to_string(j / 4) + ".test:443");
  }
  EXPECT_EQ(tessaline::workerEndpoint(got->candidates[31]), "198.18.7.4:443");

  // Room for two of the last candidate's four: it is cut, not skipped.
  dns.answers["two.test"] = {"198.18.99.1", "198.18.99.2"};
  // With two addresses for the first host the total before S8 is 2 + 7 * 4 = 30, which leaves two
  // places for its four addresses.
  list[0] = candidate("S0", "two.test:443");
  auto cut = tessaline::pinWorkerEndpointCandidatesContext(nullptr, list, 1, dns.lookup());
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->candidates.size(), 32u);
  EXPECT_EQ(cut->initialCount, 2);
  EXPECT_THAT(cut->problems, ElementsAre("candidate limit 32 truncated S8 · AmneziaWG 2.0"));
}

TEST(EndpointPinning, ListRules) {
  ScriptedResolver dns;
  dns.answers["node.test"] = {"203.0.113.7"};
  // A different address under the unnormalised spelling: if the name were looked up as written, B
  // would pin to .8 and the check below would fail.
  dns.answers["Node.Test."] = {"203.0.113.8"};
  const base::Error down = base::newError("lookup down.test: i/o timeout");
  dns.failures["down.test"] = down;

  // One lookup per normalised name, its failure shared too.
  auto cached = tessaline::pinWorkerEndpointCandidatesContext(
      nullptr,
      {candidate("A", "node.test:1"), candidate("B", " Node.Test.:2"),
       candidate("C", "down.test:3"), candidate("D", "DOWN.test.:4")},
      2, dns.lookup());
  ASSERT_TRUE(cached.ok()) << cached.error().message();
  // The shared lookup covers only the host. Each candidate keeps its own port, 1 and 2 here.
  EXPECT_THAT(endpoints(cached->candidates), ElementsAre("203.0.113.7:1", "203.0.113.7:2"));
  // Four candidates cause two lookups, and the resolver is given the normalised form, lower case
  // without the trailing dot.
  EXPECT_THAT(dns.asked, ElementsAre("node.test", "down.test"));
  EXPECT_THAT(cached->problems, ElementsAre("C · AmneziaWG 2.0: lookup down.test: i/o timeout",
                                            "D · AmneziaWG 2.0: lookup down.test: i/o timeout"));

  // An initial count outside 1..n counts as 1.
  for (int initial : {0, -3, 3, 100}) {
    SCOPED_TRACE(initial);
    auto got = tessaline::pinWorkerEndpointCandidatesContext(
        nullptr,
        {candidate("A", "203.0.113.1:1"), candidate("B", "203.0.113.2:1"),
         candidate("C", "203.0.113.3:1")},
        initial, dns.lookup());
    ASSERT_TRUE(got.ok());
    // Every candidate here pins to one address, so the result equals the number of initial
    // entries. 3 is the list's length and is accepted; 100 is not clamped to 3 but falls back to
    // 1.
    EXPECT_EQ(got->initialCount, initial == 3 ? 3 : 1);
  }

  // Only alternates pinned: the run fails with every problem.
  auto onlyAlternates = tessaline::pinWorkerEndpointCandidatesContext(
      nullptr,
      {candidate("A", "127.0.0.1:1"), candidate("B", "203.0.113.2:1"),
       candidate("C", "down.test:1")},
      1, dns.lookup());
  // B does pin, but with an initial count of 1 only A counts as initial, and A is a loopback
  // address. The message joins the problems of A and C with "; ".
  ASSERT_FALSE(onlyAlternates.ok());
  EXPECT_EQ(onlyAlternates.error().message(),
            "no initial VPN candidate endpoint could be resolved before changing routes (A · "
            "AmneziaWG 2.0: endpoint has no usable IPv4 address; C · AmneziaWG 2.0: lookup "
            "down.test: i/o timeout)");

  auto empty = tessaline::pinWorkerEndpointCandidatesContext(nullptr, {}, 1, dns.lookup());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(),
            "no initial VPN candidate endpoint could be resolved before changing routes ()");

  // The list is empty here too, so this message shows that the resolver is checked before the list
  // is judged.
  auto noResolver = tessaline::pinWorkerEndpointCandidatesContext(nullptr, {}, 1, nullptr);
  ASSERT_FALSE(noResolver.ok());
  EXPECT_EQ(noResolver.error().message(), "VPN endpoint resolver is nil");
}

// A run marker file in a scratch folder, removed with the scope.
struct Marker {
  // The process id keeps parallel test processes apart. dir must be declared before path, because
  // members are initialised in declaration order and path is built from it.
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tsl-pin-" + std::to_string(::getpid()));
  std::filesystem::path path = dir / "worker.run";
  Marker() {
    std::filesystem::create_directories(dir);
    // The temporary stream is closed at the end of the statement, so the marker is on disk when
    // the constructor returns.
    std::ofstream(path) << "run";
  }
  ~Marker() {
    // The error_code overload keeps a failed removal from throwing out of the destructor. The test
    // may already have deleted the marker itself.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Three ways a run is cut short: the marker vanishes during a lookup, it is gone before the start,
// and the time limit passes. The first two fail the run, the last keeps what was pinned by then.
TEST(EndpointPinning, RunMarkerAndDeadline) {
  Marker marker;
  // A promise can't be copied, so both are shared, and every copy of the lambda signals the same
  // pair.
  auto started = std::make_shared<std::promise<void>>();
  auto endedBy = std::make_shared<std::promise<base::Error>>();
  tessaline::endpointHostLookup slow =
      [started, endedBy](const base::ContextPtr& ctx,
                         const std::string&) -> base::Result<std::vector<std::string>> {
    // A second call would throw, since a promise is set once. The list therefore holds a single
    // candidate.
    started->set_value();
    // The wait is bounded because the future from std::async blocks in its destructor until the
    // task ends; a missed cancellation then fails the test after a delay instead of hanging it.
    if (!ctx->waitFor(30s)) return base::newError("the run was never cancelled");
    endedBy->set_value(ctx->err());
    return ctx->err();
  };
  std::vector<workerConfig> list = {candidate("A", "slow.test:443")};
  auto run = std::async(std::launch::async, [&] {
    return tessaline::pinWorkerEndpointCandidatesForWorker(list, 1, marker.path.string(), slow);
  });
  // The marker is removed only once the lookup is known to be running. Otherwise this could turn
  // into the "gone before the run" case below.
  ASSERT_EQ(started->get_future().wait_for(10s), std::future_status::ready);
  std::filesystem::remove(marker.path);
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  auto got = run.get();
  ASSERT_FALSE(got.ok());
  // The caller sees the stop request, while the lookup itself saw an ordinary cancellation of its
  // context, checked on the next line.
  EXPECT_TRUE(base::is(got.error(), tessaline::errWorkerStopRequested)) << got.error().message();
  EXPECT_TRUE(base::is(endedBy->get_future().get(), base::errCanceled()));

  // Gone before the run: no lookup at all.
  ScriptedResolver dns;
  auto before = tessaline::pinWorkerEndpointCandidatesForWorker({candidate("A", "node.test:1")}, 1,
                                                                marker.path.string(), dns.lookup());
  ASSERT_FALSE(before.ok());
  EXPECT_TRUE(base::is(before.error(), tessaline::errWorkerStopRequested));
  EXPECT_TRUE(dns.asked.empty());

  // The run's limit drops the candidate that ran into it and keeps the rest.
  dns.answers["node.test"] = {"203.0.113.7"};
  tessaline::endpointHostLookup fastThenStuck =
      [&dns](const base::ContextPtr& ctx,
             const std::string& host) -> base::Result<std::vector<std::string>> {
    if (host == "node.test") return dns.lookup()(ctx, host);
    // The result of the wait is ignored and an address returned anyway, so the test also shows
    // that an answer arriving after the limit is discarded.
    ctx->waitFor(30s);
    return std::vector<std::string>{"203.0.113.9"};
  };
  tessaline::endpointPinningLimits limits;
  limits.run = 100ms;
  auto late = tessaline::pinWorkerEndpointCandidatesForWorkerWith(
      {candidate("A", "node.test:1"), candidate("B", "stuck.test:1"),
       candidate("C", "node.test:2")},
      1, "", fastThenStuck, limits);
  ASSERT_TRUE(late.ok()) << late.error().message();
  EXPECT_THAT(endpoints(late->candidates), ElementsAre("203.0.113.7:1"));
  EXPECT_THAT(late->problems,
              ElementsAre("endpoint resolution deadline reached at B · AmneziaWG 2.0"));
}

// The start-time lookup through the host's DNS client, against the testbed's
// name server in a client namespace.
TEST(EndpointPinning, SystemLookupThroughTheHostDnsClient) {
  if (!tessaline::testbed::topologySupported()) GTEST_SKIP() << "needs root and iproute2";
  tessaline::testbed::TopologyOptions o;
  o.teredo = false;
  auto topo = tessaline::testbed::Topology::build(o);
  ASSERT_TRUE(topo.ok()) << topo.error().message();
  // Declared after topo, so it is destroyed first and the namespace is left before the topology is
  // torn down.
  auto scope = tessaline::testbed::NamespaceScope::enter((*topo)->clientNamespace());
  ASSERT_TRUE(scope.ok()) << scope.error().message();

  auto got = tessaline::pinWorkerEndpointCandidatesContext(
      nullptr, {candidate("Internet", "internet.test:51820"), candidate("Gone", "nxdomain.test:1")},
      1, tessaline::systemEndpointLookup);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_THAT(endpoints(got->candidates),
              ElementsAre(tessaline::testbed::Topology::internetHostAddress() + ":51820"));
  // An assertion, since the next line indexes the first element.
  ASSERT_EQ(got->problems.size(), 1u);
  EXPECT_THAT(got->problems[0], HasSubstr("lookup nxdomain.test"));

  auto [ctx, cancel] = base::withCancel(base::background());
  cancel();
  // The same name resolved above, so the failure here comes from the cancelled context.
  auto cancelled = tessaline::systemEndpointLookup(ctx, "internet.test");
  EXPECT_FALSE(cancelled.ok());
}

}  // namespace
