// The probes against real peers in a namespace of the test's own: TLS
// servers (openssl s_server) with certificates of a test CA, listeners that
// never answer, microsocks and SOCKS5 fakes that refuse.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "health_fakes.h"
#include "testbed/account-service/test_ca.h"
#include "testbed/netstack-echo/netns.h"
#include "testbed/topology/child_process.h"
#include "tests/netconfig/test_env.h"
#include "vpn/client/cmd/tessaline/account/service_trust.h"
#include "vpn/client/cmd/tessaline/tunnel/tls_probe_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_health_windows.h"

namespace healthtest {
namespace {

using namespace std::chrono_literals;
using tessaline::testbed::ChildProcess;
using tessaline::testbed::Netns;

// Runs the TLS probe, the SOCKS5 client, readiness and the handshake trigger over real sockets
// inside a private network namespace, and checks the target parser without one. The fixture
// creates the namespace and a test CA; tlsServer and blackhole add peers there, and inNamespace
// runs the dialing side in the same place. A socket belongs to the namespace of the thread that
// opens it, so boundSocket has to be called from within a namespace run. The fixture owns the
// server processes and silent listeners, which keeps them alive for the whole test.
class fd {
 public:
  fd() = default;
  explicit fd(int v) : v_(v) {}
  // Leaves -1 behind, so the moved-from object closes nothing.
  fd(fd&& o) noexcept : v_(std::exchange(o.v_, -1)) {}
  fd& operator=(fd&& o) noexcept {
    // The old descriptor ends up in the source object and is closed with it. For a temporary, as
    // in writeEnd = fd(), that is the end of the statement.
    std::swap(v_, o.v_);
    return *this;
  }
  ~fd() {
    if (v_ >= 0) ::close(v_);
  }
  int get() const { return v_; }

 private:
  int v_ = -1;
};

// A TCP or UDP socket bound to ip:port in the calling thread's namespace;
// TCP ones listen (and are never accepted from unless the test does).
fd boundSocket(const char* ip, int port, int type) {
  fd s(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  int one = 1;
  // Lets the SOCKS5 rows bind the same port one after another while connections of an earlier row
  // are still in TIME_WAIT.
  setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  // Covers a failed socket() too, since bind on -1 fails. Callers recognise any failure by get()
  // being negative.
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fd();
  // The kernel completes connections into this backlog without an accept, which is what lets a
  // silent listener look connected to its client.
  if (type == SOCK_STREAM && listen(s.get(), 16) != 0) return fd();
  return s;
}

bool readable(int f, std::chrono::milliseconds limit) {
  // A hang-up or an error also makes poll return 1, so the result of the following read still has
  // to be checked. A timeout or an interrupted wait gives false.
  pollfd p{f, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// Holds callers until opened; counts who came through.
class latch {
 public:
  bool pass() {
    std::unique_lock lock(mu_);
    // The predicate is tested before waiting, so a latch opened earlier lets callers through at
    // once and stays open. After 20 s the answer is false, and a broken order fails the test
    // instead of hanging it.
    return cv_.wait_for(lock, 20s, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class probeNetns : public nctest::netconfigTest {
 protected:
  void SetUp() override {
    netconfigTest::SetUp();
    // Skipping or failing here leaves ns_ empty. The test body is then not run, but TearDown still
    // is, so it must cope with a half-built fixture.
    if (!tessaline::testbed::canUseNamespaces()) GTEST_SKIP() << "needs root and namespaces";
    auto ns = Netns::create();
    ASSERT_TRUE(ns) << ns.error().message();
    ns_ = std::move(*ns);
    // The leaf certificate holds these two names. Tests ask for wrong.test when they need a
    // verification failure from a server that otherwise answers.
    auto certs = ::testbed::makeTestCertificates("Probe CA", {"probe-a.test", "probe-c.test"}, {});
    ASSERT_TRUE(certs) << certs.error().message();
    const std::string caFile = (dir_ / "ca.pem").string();
    cert_ = (dir_ / "leaf.pem").string();
    key_ = (dir_ / "leaf.key").string();
    ASSERT_FALSE((*certs)->writeCAFile(caFile));
    ASSERT_FALSE((*certs)->writeLeafFiles(cert_, key_));
    // The roots as a test-built worker would take them from its launch.
    setTrustedRootsFile("");
    setenv(kTrustedRootsEnv, caFile.c_str(), 1);
  }
  void TearDown() override {
    unsetenv(kTrustedRootsEnv);
    // The servers run inside the namespace, so they are stopped before it is released.
    for (auto& c : children_) c.stop();
    children_.clear();
    ns_.reset();
    netconfigTest::TearDown();
  }

  // openssl s_server on ip:443, awaited until it accepts.
  void tlsServer(const std::string& ip) {
    int out[2];
    // Close-on-exec keeps these pipe ends from leaking into other children, where a stray write
    // end would hide the end of the output.
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    fd readEnd(out[0]), writeEnd(out[1]);
    tessaline::testbed::ChildSpec spec;
    spec.argv = {"openssl", "s_server", "-accept", ip + ":443", "-cert",
                 cert_,     "-key",     key_,      "-www"};
    spec.netns = ns_->name();
    spec.stdoutFd = writeEnd.get();
    spec.stderrFd = quiet_.get();
    auto child = ChildProcess::start(spec);
    ASSERT_TRUE(child) << child.error().message();
    children_.push_back(std::move(*child));
    // The parent's copy of the write end has to go: while it is open, a server that dies would not
    // show up as end of file, and the loop below would sit out its 10 s limit.
    writeEnd = fd();
    std::string seen;
    // The word can arrive split over several reads, so the search runs over everything seen so
    // far. The text also explains a failure.
    while (seen.find("ACCEPT") == std::string::npos) {
      ASSERT_TRUE(readable(readEnd.get(), 10s)) << "s_server on " << ip << ": " << seen;
      char buf[256];
      ssize_t n = read(readEnd.get(), buf, sizeof buf);
      ASSERT_GT(n, 0) << "s_server on " << ip << " ended: " << seen;
      seen.append(buf, static_cast<size_t>(n));
    }
  }

  // A listener that completes TCP connections and never says a word.
  void blackhole(const char* ip) {
    // Kept in holes_ until the fixture is destroyed, because closing the listener would reset the
    // connections that are meant to hang.
    ASSERT_FALSE(ns_->run([&] { holes_.push_back(boundSocket(ip, 443, SOCK_STREAM)); }));
    ASSERT_GE(holes_.back().get(), 0) << ip;
  }

  // A failed assertion in here returns from this helper only; the calling test carries on with its
  // next statement.
  void inNamespace(const std::function<void()>& fn) { ASSERT_FALSE(ns_->run(fn)); }

  std::unique_ptr<Netns> ns_;
  std::string cert_, key_;
  std::vector<ChildProcess> children_;
  std::vector<fd> holes_;
  fd quiet_{::open("/dev/null", O_WRONLY | O_CLOEXEC)};
};

base::Error realProbe(const base::ContextPtr& ctx, const tlsHealthTarget& t) {
  return probeTLSRoundTripError(ctx, timeoutProxyDialer{kHealthProbeTimeout}.dialer(), t.Address,
                                t.ServerName, kHealthProbeTimeout);
}

// One target fails on its certificate, one answers and two hang. The call must return success for
// the one that answers, and by then the hanging probes must have been cancelled and finished, not
// merely abandoned.
TEST_F(probeNetns, TheThirdAnswersAndTheOthersEndBeforeTheCallReturns) {
  tlsServer("127.0.0.1");
  tlsServer("127.0.0.3");
  blackhole("127.0.0.2");
  blackhole("127.0.0.4");
  const std::vector<tlsHealthTarget> targets = {{"127.0.0.1:443", "wrong.test"},
                                                {"127.0.0.2:443", "probe-a.test"},
                                                {"127.0.0.3:443", "probe-c.test"},
                                                {"127.0.0.4:443", "probe-a.test"}};
  // The silent probes are given a limit no run of the test reaches: they can
  // only have ended by the call's own end of them, in the wait where each
  // stands.
  constexpr auto kUnreached = std::chrono::hours(1);
  // The proxy address is itself a silent listener, so with this dialer the held probes stall in
  // the SOCKS5 negotiation, before any TLS begins.
  auto silentProxy = socks5Dialer("127.0.0.4:443", timeoutProxyDialer{kUnreached}.dialer());
  ASSERT_TRUE(silentProxy.ok());
  struct heldCase {
    const char* name;
    proxyDialer dialer;
  } cases[] = {
      {"handshake with a server that never answers", timeoutProxyDialer{kUnreached}.dialer()},
      {"SOCKS5 negotiation with a proxy that never answers", *silentProxy},
  };
  for (const heldCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::map<std::string, base::Error> finished;
    auto probe = [&](const base::ContextPtr& ctx, const tlsHealthTarget& t) {
      // Only the two silent targets use the dialer of the case under test; the others connect
      // directly with the normal limit.
      bool held = t.Address == "127.0.0.2:443" || t.Address == "127.0.0.4:443";
      base::Error err =
          held ? probeTLSRoundTripError(ctx, c.dialer, t.Address, t.ServerName, kUnreached)
               : realProbe(ctx, t);
      // Probes may finish on different threads, so the map is written under the lock.
      std::lock_guard lock(mu);
      finished[t.Address] = err;
      return err;
    };
    std::vector<std::string> taken;
    inNamespace([&] {
      base::Error err = probeTLSTargetsAny(
          targets, probe, [&](const probeResult& r) { taken.push_back(r.target.Address); });
      EXPECT_FALSE(err) << err.message();
    });
    std::lock_guard lock(mu);
    // The callback hears of the winner alone, although the first target's probe has also run and
    // failed, as the next check shows.
    EXPECT_EQ(taken, std::vector<std::string>{"127.0.0.3:443"});
    // The first target's certificate does not hold the name asked for.
    ASSERT_EQ(finished.count("127.0.0.1:443"), 1u);
    EXPECT_NE(base::as<certificateVerifyError>(finished["127.0.0.1:443"]), nullptr)
        << finished["127.0.0.1:443"].message();
    for (const char* held : {"127.0.0.2:443", "127.0.0.4:443"}) {
      // An entry is written as a probe's last step, so a missing one means the call returned while
      // that probe was still going.
      ASSERT_EQ(finished.count(held), 1u) << held << " still running after the call";
      EXPECT_TRUE(base::is(finished[held], base::errCanceled())) << finished[held].message();
    }
  }
}

// Four different failures are forced into a known order: a wrong name, a refused connection, a
// silent server and another wrong name. The combined message must put the first target in front,
// whatever the others do.
TEST_F(probeNetns, AllFailingListsTheFirstAddressFirstThenInArrivalOrder) {
  tlsServer("127.0.0.1");
  tlsServer("127.0.0.3");
  blackhole("127.0.0.2");
  const std::vector<tlsHealthTarget> targets = {{"127.0.0.1:443", "wrong.test"},
                                                {"127.0.0.5:443", "probe-a.test"},
                                                {"127.0.0.2:443", "probe-a.test"},
                                                {"127.0.0.3:443", "wrong.test"}};
  // Arrival order forced to the fourth, the second, the third.
  std::map<std::string, latch> gates;
  gates["127.0.0.3:443"].open();
  const std::map<std::string, std::string> next = {{"127.0.0.3:443", "127.0.0.5:443"},
                                                   {"127.0.0.5:443", "127.0.0.2:443"}};
  // Creates the missing latches before any probe starts. From then on the map is only read through
  // at(), so probes on several threads do not change it under each other.
  for (const auto& t : targets) gates[t.Address];
  auto probe = [&](const base::ContextPtr& ctx, const tlsHealthTarget& t) {
    // The first target has no gate, since its place in the message does not depend on when it
    // arrives.
    if (t.Address != targets[0].Address) {
      EXPECT_TRUE(gates.at(t.Address).pass());
    }
    return realProbe(ctx, t);
  };
  auto taken = [&](const probeResult& r) {
    // The next gate opens when the previous result has been taken, not merely when its probe has
    // ended, so the arrival order is fixed: .3, then .5, then .2.
    if (auto it = next.find(r.target.Address); it != next.end()) gates.at(it->second).open();
  };
  base::Error err;
  inNamespace([&] { err = probeTLSTargetsAny(targets, probe, taken); });
  const std::string text = err.message();
  const std::string head = "ни один независимый TLS-узел не ответил (127.0.0.1:443: ";
  ASSERT_EQ(text.rfind(head, 0), 0u) << text;
  size_t fourth = text.find("; 127.0.0.3:443: ");
  size_t second = text.find("; 127.0.0.5:443: ");
  size_t third = text.find("; 127.0.0.2:443: ");
  ASSERT_NE(fourth, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  ASSERT_NE(third, std::string::npos) << text;
  // The positions in the text stand for the order: the fourth target released first, then the
  // second, then the third.
  EXPECT_LT(fourth, second);
  EXPECT_LT(second, third);
  EXPECT_EQ(text.back(), ')');
}

// A single handle and one set of ops go through four outcomes in turn: ready, wrong certificate
// name, device without handshake, and no proxy listening. Each step changes only what it needs, so
// their order matters.
TEST_F(probeNetns, ReadinessThroughMicrosocks) {
  tlsServer("127.0.0.3");
  tessaline::testbed::ChildSpec spec;
  spec.argv = {"microsocks", "-i", "127.0.0.1", "-p", "1080"};
  spec.netns = ns_->name();
  auto child = ChildProcess::start(spec);
  ASSERT_TRUE(child) << child.error().message();
  children_.push_back(std::move(*child));
  inNamespace([&] {
    // Ready once it takes a connection.
    bool up = false;
    // A refused connection returns at once, so 500 tries with 20 ms pauses give the proxy about
    // ten seconds to start.
    for (int i = 0; i < 500 && !up; ++i) {
      up = timeoutProxyDialer{2s}.Dial(base::background(), "tcp", "127.0.0.1:1080").ok();
      if (!up) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(up) << "microsocks never listened";

    std::vector<tlsHealthTarget> targets = {{"127.0.0.3:443", "probe-c.test"}};
    tunnelHealthOps ops = defaultTunnelHealthOps();
    // Only the probe is replaced, to aim it at the local server. The SOCKS5 opener stays the
    // default one, so the dialer passed in really goes through microsocks.
    ops.probeAny = [&](const proxyDialer& dialer, std::chrono::nanoseconds timeout) {
      return probeTLSTargetsAny(
          targets, [&](const base::ContextPtr& ctx, const tlsHealthTarget& t) {
            return probeTLSRoundTripError(ctx, dialer, t.Address, t.ServerName, timeout);
          });
    };
    tunnelHandle h;
    h.router.healthProxyPort = 1080;
    h.direct.tunnel = std::make_shared<fakeDirect>();
    base::Error err = readinessErrorWith(h, ops);
    EXPECT_FALSE(err) << err.message();

    targets[0].ServerName = "wrong.test";
    err = readinessErrorWith(h, ops);
    EXPECT_EQ(err.message().rfind("проверочный трафик через VPN не прошёл: ни один независимый "
                                  "TLS-узел не ответил (127.0.0.3:443: tls: failed to verify",
                                  0),
              0u)
        << err.message();

    // Through the proxy, but the device has made no handshake of its own.
    targets[0].ServerName = "probe-c.test";
    h.direct.tunnel.reset();
    // A new fake has no handshake time and leaves that line out of its text, while the probe
    // through the proxy still succeeds.
    h.native.dev = std::make_shared<fakeDevice>();
    EXPECT_EQ(readinessErrorWith(h, ops).message(), "handshake VPN не получен");

    // No proxy on that port: the forward dial fails inside the probe.
    h.router.healthProxyPort = 1;
    err = readinessErrorWith(h, ops);
    EXPECT_NE(err.message().find("(127.0.0.3:443: dial tcp 127.0.0.1:1: "), std::string::npos)
        << err.message();
  });
}

// A SOCKS5 server that answers the greeting and the request with the given
// bytes (no answer for an empty one) and keeps what it was asked.
struct socksFake {
  std::string greetingReply, connectReply;
  std::string received;
  fd listener;
  std::thread t;

  void start() {
    // Bound on the caller's thread before the new one starts, so the socket lies in the caller's
    // namespace and a client can connect as soon as start() returns.
    listener = boundSocket("127.0.0.1", 1081, SOCK_STREAM);
    t = std::thread([this] {
      // Waits without a limit, so a started fake needs a client to connect before it can be
      // joined.
      fd c(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      char buf[512];
      // Appends one read to received. False means 10 s of silence, a closed connection or an
      // error, and ends the exchange.
      auto take = [&] {
        if (!readable(c.get(), 10s)) return false;
        ssize_t n = read(c.get(), buf, sizeof buf);
        if (n <= 0) return false;
        received.append(buf, static_cast<size_t>(n));
        return true;
      };
      // With no reply to give, the fake keeps the connection open and waits for the client to
      // close it. The client therefore meets its own timeout and not a hang-up.
      if (!take() || greetingReply.empty()) return take(), void();
      (void)!write(c.get(), greetingReply.data(), greetingReply.size());
      if (!take() || connectReply.empty()) return take(), void();
      (void)!write(c.get(), connectReply.data(), connectReply.size());
      take();  // until the client closes
    });
  }
  ~socksFake() {
    // The thread uses listener, received and the reply strings, so it has to end before those
    // members are destroyed.
    if (t.joinable()) t.join();
  }
};

TEST_F(probeNetns, Socks5ClientAgainstFakes) {
  using namespace std::string_literals;
  // The greeting and the connect request as the fake should receive them, one after the other. The
  // last two bytes are the port, high byte first: 0x01bb is 443. The s suffix is needed because
  // the literals contain zero bytes, where a plain C string would end.
  const std::string ipv4Request = "\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x03\x01\xbb"s;
  struct row {
    const char* name;
    std::string destination, greeting, reply;
    std::string want;  // empty: connected
    std::string wantReceived;
  };
  const row rows[] = {
      {"connected", "127.0.0.3:443", "\x05\x00"s, "\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38"s, "",
       ipv4Request},
      {"connect refused", "127.0.0.3:443", "\x05\x00"s, "\x05\x05\x00\x01\0\0\0\0\0\0"s,
       "socks connect tcp 127.0.0.1:1081->127.0.0.3:443: connection refused", ipv4Request},
      {"authentication wanted", "127.0.0.3:443", "\x05\xff"s, "",
       "socks connect tcp 127.0.0.1:1081->127.0.0.3:443: no acceptable authentication methods",
       "\x05\x01\x00"s},
      {"not SOCKS5", "127.0.0.3:443", "\x04\x00"s, "",
       "socks connect tcp 127.0.0.1:1081->127.0.0.3:443: unexpected protocol version",
       "\x05\x01\x00"s},
      {"a name for the proxy to resolve", "probe-c.test:443", "\x05\x00"s,
       "\x05\x01\x00\x03\x01x\x00\x00"s,
       "socks connect tcp 127.0.0.1:1081->probe-c.test:443: general SOCKS server failure",
       "\x05\x01\x00\x05\x01\x00\x03\x0cprobe-c.test\x01\xbb"s},
      {"silent", "127.0.0.3:443", "", "",
       "socks connect tcp 127.0.0.1:1081->127.0.0.3:443: read: i/o timeout", "\x05\x01\x00"s},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    inNamespace([&] {
      socksFake fake;
      fake.greetingReply = r.greeting;
      fake.connectReply = r.reply;
      fake.start();
      ASSERT_GE(fake.listener.get(), 0);
      // The 300 ms limit is far below the fake's 10 s, so in the silent row it is the client that
      // gives up first.
      auto dialer = socks5Dialer("127.0.0.1:1081", timeoutProxyDialer{300ms}.dialer());
      ASSERT_TRUE(dialer);
      auto conn = (*dialer)(base::background(), "tcp", r.destination);
      EXPECT_EQ(conn.error().message(), r.want);
      conn = base::Error();  // closes the client side, which ends the fake
      // The thread writes received without a lock, so it may be read only after the join.
      fake.t.join();
      EXPECT_EQ(fake.received, r.wantReceived);
    });
  }
  // An address without a port is refused when the dialer is made, before anything is dialled.
  EXPECT_EQ(socks5Dialer("no port", timeoutProxyDialer{2s}.dialer()).error().message(),
            "socks5 proxy: address no port: missing port in address");
}

TEST_F(probeNetns, HandshakeTriggerSendsOneZeroByteToPort443) {
  inNamespace([&] {
    // Bound before the trigger is sent, since a datagram to a port without a socket is lost.
    fd listener = boundSocket("127.0.0.7", 443, SOCK_DGRAM);
    ASSERT_GE(listener.get(), 0);
    EXPECT_FALSE(triggerNativeTunnelHandshake(*base::ipAddress::parse("127.0.0.7")));
    ASSERT_TRUE(readable(listener.get(), 10s));
    char buf[16];
    // The buffer is larger than the expected datagram, so one that is too long shows up as n above
    // 1.
    ssize_t n = recv(listener.get(), buf, sizeof buf, 0);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(buf[0], 0);
  });
}

TEST(HealthTargets, BuiltInAndOverride) {
  const auto& builtIn = builtInTLSHealthTargets();
  ASSERT_EQ(builtIn.size(), 4u);
  for (const auto& t : builtIn) {
    EXPECT_EQ(t.Address.substr(t.Address.size() - 4), ":443") << t.Address;
    EXPECT_FALSE(t.ServerName.empty());
  }
  // Blanks around entries are dropped, and ports other than 443 are accepted here.
  auto parsed = parseTLSHealthTargets(" 10.0.0.1:443=a.test , 10.0.0.2:8443=b.test");
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0].Address, "10.0.0.1:443");
  EXPECT_EQ(parsed[0].ServerName, "a.test");
  EXPECT_EQ(parsed[1].Address, "10.0.0.2:8443");
  EXPECT_EQ(parsed[1].ServerName, "b.test");
  // One bad entry voids the whole list: a trailing comma rejects even the good entry before it.
  // Host names, bracketed IPv6 addresses and a missing port or server name are refused too.
  for (const char* bad : {"", "10.0.0.1:443", "10.0.0.1:443=", "host.test:443=a.test",
                          "10.0.0.1=a.test", "10.0.0.1:443=a.test,", "[fd00::1]:443=a.test"}) {
    EXPECT_TRUE(parseTLSHealthTargets(bad).empty()) << bad;
  }
  const std::string one = "127.0.0.3:443=probe-c.test";
  // The override counts only when the first argument is true and the text parses; in the other
  // cases the four built-in targets are used.
  EXPECT_EQ(tlsHealthTargetsFor(true, one).size(), 1u);
  EXPECT_EQ(tlsHealthTargetsFor(false, one).size(), 4u);
  EXPECT_EQ(tlsHealthTargetsFor(true, "garbage").size(), 4u);
  EXPECT_EQ(tlsHealthTargetsFor(true, "")[0].Address, builtIn[0].Address);
}

}  // namespace
}  // namespace healthtest
