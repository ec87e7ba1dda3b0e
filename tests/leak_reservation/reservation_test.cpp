// The port 53 reservation on real sockets of a client namespace: it answers
// nothing, refuses to start where anyone else could answer, and its close
// frees every endpoint once.
#include <cerrno>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "reservation_env.h"
#include "testbed/leak-scenario/dns_reservation.h"
#include "vpn/client/cmd/tessaline/leak/dns_barrier_reservation_windows.h"

namespace restest {
namespace {

using namespace std::chrono_literals;
using tessaline::closablePtr;

const char kQuery[] =
    "\0\x1bZT\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x09localhost\x00\x00\x01\x00\x01";
constexpr size_t kFramedQueryLen = 29;

TEST(ReservationInput, PortOutsideRangeOpensNothing) {
  for (int port : {0, -1, 65536}) {
    auto r = tessaline::startScopedDNSBarrierReservation(port);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), base::sprintf("invalid DNS barrier port %d", port));
  }
}

TEST(ReservationInput, CloseOutcomes) {
  struct row {
    base::Error err;
    bool ordinary;
  };
  const row rows[] = {
      {base::Error(), true},
      {base::winError(10054), true},  // reset
      {base::winError(10053), true},  // aborted
      {base::winError(10038), true},  // the socket is already closed
      {base::wrap("read", base::winError(10054)), true},
      {base::newError("read: connection reset by peer"), true},
      {base::newError("An existing connection was Forcibly Closed"), true},
      {base::newError("write: software caused connection abort"), false},
      {base::newError("operation ABORTED"), true},
      {base::winError(10061), false},  // refused
      {base::winError(10060), false},  // timed out
      {base::winError(10022), false},
      {base::newError("unexpected TCP DNS response from reserved endpoint"), false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(tessaline::isScopedDNSBarrierCloseError(r.err), r.ordinary) << r.err.message();
  }
}

using Reservation = reservationTest;

// A query over UDP gets no answer within the limit; over TCP the connection
// ends without a byte. Both clients are the test's own.
TEST_F(Reservation, NothingAnswersOnAnyEndpoint) {
  auto r = tessaline::startScopedDNSBarrierReservation(53);
  ASSERT_TRUE(r.ok()) << r.error().message();
  for (const char* ip : {kV4, kV6}) {
    SCOPED_TRACE(ip);
    int u = ownSocket(ip[0] == ':' ? "::" : "0.0.0.0", SOCK_DGRAM, 0);
    ASSERT_GE(u, 0);
    int t = ::socket(ip[0] == ':' ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage to{};
    socklen_t toLen;
    if (ip[0] == ':') {
      auto* a = reinterpret_cast<sockaddr_in6*>(&to);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(53);
      inet_pton(AF_INET6, ip, &a->sin6_addr);
      toLen = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&to);
      a->sin_family = AF_INET;
      a->sin_port = htons(53);
      inet_pton(AF_INET, ip, &a->sin_addr);
      toLen = sizeof *a;
    }
    ASSERT_EQ(
        ::sendto(u, kQuery + 2, kFramedQueryLen - 2, 0, reinterpret_cast<sockaddr*>(&to), toLen),
        static_cast<ssize_t>(kFramedQueryLen - 2));
    pollfd p{u, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 300), 0) << "a datagram came back";

    ASSERT_EQ(::connect(t, reinterpret_cast<sockaddr*>(&to), toLen), 0) << errno;
    ASSERT_EQ(::send(t, kQuery, kFramedQueryLen, MSG_NOSIGNAL),
              static_cast<ssize_t>(kFramedQueryLen));
    pollfd q{t, POLLIN, 0};
    ASSERT_EQ(::poll(&q, 1, 10000), 1) << "the connection was never closed";
    char buf[4];
    ssize_t n = ::recv(t, buf, sizeof buf, 0);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n << " " << errno;
    ::close(t);
    ::close(u);
  }
  EXPECT_FALSE((*r)->Close());
  EXPECT_EQ(heldEndpoints(), "");
}

TEST_F(Reservation, EndpointHeldByAnotherSocketRefusesStart) {
  struct row {
    const char* ip;
    int type;
    const char* endpoint;
  };
  for (const row& c : {row{kV4, SOCK_DGRAM, "127.0.0.2:53"}, row{kV6, SOCK_DGRAM, "[::1]:53"},
                       row{kV4, SOCK_STREAM, "127.0.0.2:53"}, row{kV6, SOCK_STREAM, "[::1]:53"}}) {
    SCOPED_TRACE(base::sprintf("%s %d", c.ip, c.type));
    {
      ownServer holder(c.ip, c.type, false, 53);
      ASSERT_TRUE(holder.ok());
      auto r = tessaline::startScopedDNSBarrierReservation(53);
      ASSERT_FALSE(r.ok());
      std::string prefix =
          base::sprintf("DNS barrier is unsafe because %s is already served: ", c.endpoint);
      EXPECT_EQ(r.error().message().rfind(prefix, 0), 0u) << r.error().message();
      EXPECT_EQ(base::winErrorCode(r.error()), 10048u) << r.error().message();
    }
    EXPECT_EQ(heldEndpoints(), "");
  }
}

// Linux refuses a second bind of the port, so the rival shares it through a
// redirect. A silent one looks like a connection nobody closes.
TEST_F(Reservation, SilentListenerSharingThePortRefusesStart) {
  ownServer rival(kV6, SOCK_STREAM, false);
  ASSERT_TRUE(rival.ok());
  natRedirect rule(netns(), kV6, "tcp", rival.port());
  ASSERT_TRUE(rule.ok());
  auto r = tessaline::startScopedDNSBarrierReservation(53);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "DNS barrier endpoint tcp6/[::1]:53 is not exclusively fail-closed: reserved TCP DNS "
            "endpoint was accepted by another listener");
  EXPECT_EQ(heldEndpoints(), "");
}

TEST_F(Reservation, AnsweringServerSharingThePortRefusesStart) {
  struct row {
    const char* ip;
    const char* proto;
    const char* want;
  };
  const row rows[] = {
      {kV4, "udp",
       "DNS barrier endpoint udp4/127.0.0.2:53 is not exclusively fail-closed: unexpected DNS "
       "response from reserved endpoint"},
      {kV6, "udp",
       "DNS barrier endpoint udp6/[::1]:53 is not exclusively fail-closed: unexpected DNS "
       "response from reserved endpoint"},
      {kV4, "tcp",
       "DNS barrier endpoint tcp4/127.0.0.2:53 is not exclusively fail-closed: unexpected TCP "
       "DNS response from reserved endpoint"},
      {kV6, "tcp",
       "DNS barrier endpoint tcp6/[::1]:53 is not exclusively fail-closed: unexpected TCP DNS "
       "response from reserved endpoint"},
  };
  // Room for the test's server to be scheduled on a loaded machine.
  auto ops = tessaline::defaultScopedDNSBarrierReservationOps();
  ops.probeLimit = 1s;
  for (const row& c : rows) {
    SCOPED_TRACE(c.want);
    {
      const char* own = c.ip[0] == ':' ? "::1" : "127.0.0.1";  // where REDIRECT delivers
      ownServer rival(own, c.proto[0] == 'u' ? SOCK_DGRAM : SOCK_STREAM, true);
      ASSERT_TRUE(rival.ok());
      natRedirect rule(netns(), c.ip, c.proto, rival.port());
      ASSERT_TRUE(rule.ok());
      auto r = tessaline::startScopedDNSBarrierReservationWith(53, ops);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.want);
    }
    EXPECT_EQ(heldEndpoints(), "");
  }
}

// The tests' reservation is the program's but for its close limit: a TCP
// squatter that answers, or accepts and stays silent, is refused as the
// program refuses it, and nothing stays held.
TEST_F(Reservation, TestsReservationRefusesWhatTheProgramRefuses) {
  struct row {
    const char* ip;
    const char* proto;
    bool answers;
    const char* want;
  };
  const row rows[] = {
      {kV6, "tcp", true,
       "DNS barrier endpoint tcp6/[::1]:53 is not exclusively fail-closed: unexpected TCP DNS "
       "response from reserved endpoint"},
      {kV4, "tcp", false,
       "DNS barrier endpoint tcp4/127.0.0.2:53 is not exclusively fail-closed: reserved TCP DNS "
       "endpoint was accepted by another listener"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.want);
    {
      const char* own = c.ip[0] == ':' ? "::1" : "127.0.0.1";  // where REDIRECT delivers
      ownServer rival(own, c.proto[0] == 'u' ? SOCK_DGRAM : SOCK_STREAM, c.answers);
      ASSERT_TRUE(rival.ok());
      natRedirect rule(netns(), c.ip, c.proto, rival.port());
      ASSERT_TRUE(rule.ok());
      auto r = tessaline::scenario::startDNSBarrierReservation(53);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.want);
    }
    EXPECT_EQ(heldEndpoints(), "");
  }
  auto r = tessaline::scenario::startDNSBarrierReservation(53);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE((*r)->Close());
  EXPECT_EQ(heldEndpoints(), "");
}

TEST_F(Reservation, CloseFromManyThreadsClosesEachSocketOnce) {
  std::mutex mu;
  std::map<win::SOCKET, int> closes;
  auto ops = tessaline::defaultScopedDNSBarrierReservationOps();
  auto real = ops.closeSocket;
  ops.closeSocket = [&](win::SOCKET s) {
    {
      std::lock_guard lock(mu);
      ++closes[s];
    }
    return real(s);
  };
  auto r = tessaline::startScopedDNSBarrierReservationWith(53, ops);
  ASSERT_TRUE(r.ok()) << r.error().message();
  closablePtr res = *r;
  std::vector<base::Error> results(4);
  {
    std::vector<std::jthread> callers;
    for (size_t i = 0; i < results.size(); ++i) {
      callers.emplace_back([&, i] { results[i] = res->Close(); });
    }
  }
  for (const auto& e : results) EXPECT_FALSE(e) << e.message();
  EXPECT_FALSE(res->Close());
  std::lock_guard lock(mu);
  ASSERT_EQ(closes.size(), 4u);
  for (const auto& [s, n] : closes) EXPECT_EQ(n, 1) << s;
  EXPECT_EQ(heldEndpoints(), "");
}

// With nobody on the port a probe fails like any dial; bad input never
// reaches a socket.
TEST_F(Reservation, ProbesOfAFreePortOrBadInputFail) {
  tessaline::dnsBarrierSocketRecord none;
  base::Error udp = tessaline::probeScopedDNSBarrierUDP("udp4", "127.0.0.2:53", 2s, none);
  EXPECT_EQ(base::winErrorCode(udp), 10061u) << udp.message();  // refused
  base::Error tcp = tessaline::probeScopedDNSBarrierTCP("tcp6", "[::1]:53", 2s, none);
  EXPECT_EQ(base::winErrorCode(tcp), 10061u) << tcp.message();
  struct row {
    const char* network;
    const char* endpoint;
  };
  for (const row& r :
       {row{"tcp4", "127.0.0.2:53"}, row{"udp6", "127.0.0.2:53"}, row{"udp4", "[::1]:53"},
        row{"udp", "localhost:53"}, row{"udp", "127.0.0.2"}, row{"udp", "127.0.0.2:99999"}}) {
    SCOPED_TRACE(base::sprintf("%s %s", r.network, r.endpoint));
    base::Error err = tessaline::probeScopedDNSBarrierUDP(r.network, r.endpoint, 2s, none);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind(base::sprintf("dial %s %s: ", r.network, r.endpoint), 0), 0u)
        << err.message();
  }
}

// A close that outlasts its limit is reported, goes on, and a later Close
// returns what it found: an ordinary reset is no failure, anything else is.
TEST_F(Reservation, ShutdownPastItsLimitIsPickedUpLater) {
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto ops = tessaline::defaultScopedDNSBarrierReservationOps();
  ops.closeTimeout = 20ms;
  ops.closeSocket = [real = ops.closeSocket, open, calls](win::SOCKET s) {
    open.wait();
    base::Error closed = real(s);
    if (closed) return closed;
    return calls->fetch_add(1) == 0 ? base::winError(10022) : base::winError(10054);
  };
  auto r = tessaline::startScopedDNSBarrierReservationWith(53, ops);
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto res = std::dynamic_pointer_cast<tessaline::scopedDNSBarrierReservation>(*r);
  ASSERT_NE(res, nullptr);

  base::Error late = res->Close();
  EXPECT_TRUE(base::is(late, tessaline::errScopedDNSBarrierShutdownTimeout));
  EXPECT_EQ(late.message(), "scoped DNS barrier shutdown timed out after 20ms");
  gate.set_value();
  ASSERT_TRUE(res->startShutdown()->awaitFor(30s));

  base::Error first = res->Close();
  EXPECT_EQ(first.message(), "close DNS barrier listener: " + base::winErrorText(10022));
  EXPECT_EQ(base::winErrorCode(first), 10022u);
  EXPECT_TRUE(res->Close() == first);
  EXPECT_EQ(calls->load(), 4);
  EXPECT_EQ(heldEndpoints(), "");
}

// A shutdown that takes longer than its limit as a whole, one socket after
// another, is confirmed: each socket closed is news of it.
TEST_F(Reservation, SlowShutdownThatClosesSocketsInTurnIsConfirmed) {
  auto inTurn = std::make_shared<std::mutex>();
  auto ops = tessaline::defaultScopedDNSBarrierReservationOps();
  ops.closeTimeout = 200ms;
  ops.closeSocket = [real = ops.closeSocket, inTurn](win::SOCKET s) {
    std::lock_guard lock(*inTurn);
    std::this_thread::sleep_for(120ms);
    return real(s);
  };
  auto r = tessaline::startScopedDNSBarrierReservationWith(53, ops);
  ASSERT_TRUE(r.ok()) << r.error().message();
  base::Error err = (*r)->Close();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(heldEndpoints(), "");
}

// The probe limit is short; under load the test asserts outcomes only. A
// reservation dropped without Close frees its endpoints too.
TEST_F(Reservation, ManyStartsInARow) {
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    {
      auto r = tessaline::startScopedDNSBarrierReservation(53);
      ASSERT_TRUE(r.ok()) << r.error().message();
      if (i % 2 == 0) {
        EXPECT_FALSE((*r)->Close());
      }
    }
    ASSERT_EQ(heldEndpoints(), "");
  }
}

}  // namespace
}  // namespace restest

namespace restest {
namespace {

using namespace std::chrono_literals;

// The probe against a socket of the test's own, whose record the test keeps
// as the reservation's task would, or would not: the verdict follows what
// the record shows and never how late it shows it.
class ProbeVerdict : public reservationTest {
 protected:
  struct own {
    tessaline::socketHandle s;
    std::string endpoint;
  };
  static own bound(int type) {
    auto addr = tessaline::socketAddressOf(kV4, 0);
    own o{tessaline::openSocket(addr->family(), type), ""};
    EXPECT_EQ(win::bind(o.s.get(), addr->get(), addr->length), 0);
    if (type == win::SOCK_STREAM) {
      EXPECT_EQ(win::listen(o.s.get(), 4), 0);
    }
    win::SOCKADDR_IN at{};
    int len = sizeof at;
    EXPECT_EQ(win::getsockname(o.s.get(), reinterpret_cast<win::SOCKADDR*>(&at), &len), 0);
    o.endpoint = base::sprintf("%s:%d", kV4, ntohs(at.sin_port));
    return o;
  }
  // As the reservation's task goes on waiting when nothing comes, however
  // late the probe reads the record.
  static void idleUntilDone(std::future<base::Error>& probe,
                            tessaline::dnsBarrierSocketRecord& record) {
    for (int i = 0; i < 1500 && probe.wait_for(20ms) != std::future_status::ready; ++i)
      record.waitedIdle();
  }
};

enum class task { takesLate, takesUnseen, closesUnseen, idlesUnseen, ends };

TEST_F(ProbeVerdict, StreamProbeFollowsTheRecord) {
  struct row {
    task t;
    const char* want;  // empty: the probe passes
  };
  const row rows[] = {
      {task::takesLate, ""},
      {task::closesUnseen, "reserved TCP DNS endpoint was closed by another listener"},
      {task::takesUnseen, "reserved TCP DNS endpoint was accepted by another listener"},
      {task::idlesUnseen, "reserved TCP DNS endpoint was accepted by another listener"},
      {task::ends, "the reserved endpoint's own task has ended"},
  };
  constexpr auto limit = 10ms;
  for (const row& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.t));
    own listener = bound(win::SOCK_STREAM);
    tessaline::dnsBarrierSocketRecord record;
    auto start = std::chrono::steady_clock::now();
    auto probe = std::async(std::launch::async, [&] {
      return tessaline::probeScopedDNSBarrierTCP("tcp4", listener.endpoint, limit, record);
    });
    // The task comes after the probe's whole limit, and after one idle wait
    // of its own, which alone proves nothing. The test's sockets block: a
    // take waits for the probe.
    std::this_thread::sleep_until(start + 5 * limit);
    record.waitedIdle();
    tessaline::socketHandle conn;
    win::SOCKADDR_STORAGE peer{};
    int len = sizeof peer;
    if (r.t != task::idlesUnseen && r.t != task::ends) {
      conn = tessaline::socketHandle(
          win::accept(listener.s.get(), reinterpret_cast<win::SOCKADDR*>(&peer), &len));
      ASSERT_TRUE(conn.ok());
    }
    switch (r.t) {
      case task::takesLate:
        record.took(reinterpret_cast<win::SOCKADDR*>(&peer), len);
        conn.reset();
        break;
      case task::closesUnseen:
        conn.reset();
        break;
      case task::takesUnseen:
      case task::idlesUnseen:
        idleUntilDone(probe, record);
        break;
      case task::ends:
        record.ended();
        break;
    }
    ASSERT_EQ(probe.wait_for(30s), std::future_status::ready);
    base::Error err = probe.get();
    EXPECT_EQ(err ? err.message() : "", r.want);
  }
}

TEST_F(ProbeVerdict, DatagramProbeFollowsTheRecord) {
  struct row {
    bool taken;
    const char* want;
  };
  const row rows[] = {
      {true, ""},
      {false, "reserved DNS endpoint's query was taken by another socket"},
  };
  constexpr auto limit = 10ms;
  for (const row& r : rows) {
    SCOPED_TRACE(r.taken);
    own sink = bound(win::SOCK_DGRAM);
    tessaline::dnsBarrierSocketRecord record;
    auto start = std::chrono::steady_clock::now();
    auto probe = std::async(std::launch::async, [&] {
      return tessaline::probeScopedDNSBarrierUDP("udp4", sink.endpoint, limit, record);
    });
    std::this_thread::sleep_until(start + 5 * limit);
    record.waitedIdle();
    char buf[512];
    win::SOCKADDR_STORAGE from{};
    int len = sizeof from;
    ASSERT_GT(win::recvfrom(sink.s.get(), buf, sizeof buf, 0,
                            reinterpret_cast<win::SOCKADDR*>(&from), &len),
              0);
    if (r.taken) {
      record.took(reinterpret_cast<win::SOCKADDR*>(&from), len);
    } else {
      idleUntilDone(probe, record);
    }
    ASSERT_EQ(probe.wait_for(30s), std::future_status::ready);
    base::Error err = probe.get();
    EXPECT_EQ(err ? err.message() : "", r.want);
  }
}

// A squatter that never answers: over UDP it takes the query in silence,
// over TCP it closes each connection at once, or never takes it. Each one
// holds the port against the reservation and is refused.
TEST_F(Reservation, SilentSquattersSharingThePortRefuseStart) {
  struct row {
    const char* ip;
    const char* proto;
    bool closes;
    const char* want;
  };
  const row rows[] = {
      {kV4, "udp", false,
       "DNS barrier endpoint udp4/127.0.0.2:53 is not exclusively fail-closed: reserved DNS "
       "endpoint's query was taken by another socket"},
      {kV6, "udp", false,
       "DNS barrier endpoint udp6/[::1]:53 is not exclusively fail-closed: reserved DNS "
       "endpoint's query was taken by another socket"},
      {kV4, "tcp", true,
       "DNS barrier endpoint tcp4/127.0.0.2:53 is not exclusively fail-closed: reserved TCP DNS "
       "endpoint was closed by another listener"},
      {kV4, "tcp", false,
       "DNS barrier endpoint tcp4/127.0.0.2:53 is not exclusively fail-closed: reserved TCP DNS "
       "endpoint was accepted by another listener"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.want);
    {
      const char* own = c.ip[0] == ':' ? "::1" : "127.0.0.1";  // where REDIRECT delivers
      bool udp = c.proto[0] == 'u';
      int fd = ownSocket(own, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
      ASSERT_GE(fd, 0);
      std::jthread closer;
      if (c.closes) {
        closer = std::jthread([fd](std::stop_token st) {
          while (!st.stop_requested()) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn >= 0) ::close(conn);
          }
        });
      }
      {
        natRedirect rule(netns(), c.ip, c.proto, portOf(fd));
        ASSERT_TRUE(rule.ok());
        auto r = tessaline::startScopedDNSBarrierReservation(53);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.want);
      }
      closer = std::jthread();
      ::close(fd);
    }
    EXPECT_EQ(heldEndpoints(), "");
  }
}

}  // namespace
}  // namespace restest
