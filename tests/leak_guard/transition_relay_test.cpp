// The transition relay against real loopback peers: which candidate a
// connection reaches, what each generation change cuts, and that closing,
// refusing and failing accepts all end without hanging or spinning.
#include "vpn/client/cmd/tessaline/guard/transition_relay_windows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win/winsock2.h"
#include "testbed/topology/child_process.h"
#include "testbed/topology/tcp_counters.h"
#include "tests/leak_guard/guard_host_fixture.h"
#include "tests/leak_guard/loopback_peer.h"

namespace {

using namespace std::chrono_literals;
using relaytest::PeerMode;
using relaytest::UpstreamPeer;
using tessaline::closablePtr;
using tessaline::scopedTransitionRelayOps;
using tessaline::scopedTransitionRelayPtr;

constexpr auto kLimit = 5s;

scopedTransitionRelayPtr startRelay(scopedTransitionRelayOps ops) {
  auto r = tessaline::startScopedTransitionRelayWith(std::move(ops));
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : nullptr;
}
scopedTransitionRelayPtr startRelay() {
  return startRelay(tessaline::defaultScopedTransitionRelayOps());
}

closablePtr attach(tessaline::scopedTransitionRelay& relay, int port) {
  auto lease = relay.Attach(port);
  EXPECT_TRUE(lease.ok()) << lease.error().message();
  return lease.ok() ? *lease : nullptr;
}

uint64_t generationOf(const closablePtr& lease) {
  return static_cast<tessaline::scopedTransitionRelayLease&>(*lease).generation();
}

// A client connection through the relay, closed with the scope.
struct Client {
  int fd;
  explicit Client(int port) : fd(relaytest::connectLoopback(port)) {}
  ~Client() { relaytest::closeFd(fd); }
  // Echo of a line through the relay: proves the pair is registered.
  bool echoes(const std::string& text) const {
    return relaytest::sendText(fd, text) && relaytest::readBytes(fd, text.size()) == text;
  }
  // The relay ended the connection (and sent nothing).
  bool endedEmpty() const {
    bool ended = false;
    std::string got = relaytest::readToEnd(fd, &ended);
    return ended && got.empty();
  }
};

TEST(TransitionRelay, GenerationsCutOnlyTheirOwnCandidate) {
  UpstreamPeer first(PeerMode::echo), second(PeerMode::echo);
  auto relay = startRelay();
  ASSERT_TRUE(relay);
  ASSERT_GT(relay->Port(), 0);
  EXPECT_TRUE(relay->isDetached());

  for (int bad : {0, 65536, -1}) {
    auto r = relay->Attach(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "invalid scoped transition candidate port " + std::to_string(bad));
  }
  EXPECT_EQ(relay->generation(), 0u) << "a refused attach changes nothing";
  {
    closablePtr top = attach(*relay, 65535);
    ASSERT_TRUE(top);
    EXPECT_FALSE(top->Close());
  }

  // Nothing attached: the connection ends and nothing is dialled.
  {
    Client c(relay->Port());
    EXPECT_TRUE(c.endedEmpty());
  }
  EXPECT_EQ(first.accepted() + second.accepted(), 0);

  closablePtr a = attach(*relay, first.port());
  ASSERT_TRUE(a);
  const uint64_t genA = generationOf(a);
  Client viaA(relay->Port());
  ASSERT_TRUE(viaA.echoes("to a"));
  EXPECT_EQ(first.accepted(), 1);

  auto again = relay->Attach(second.port());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "scoped transition relay already has an active candidate");
  EXPECT_TRUE(relay->generationAttached(genA));
  EXPECT_TRUE(viaA.echoes("still a")) << "the refused attach leaves the first candidate alone";

  relay->Revoke();
  EXPECT_TRUE(viaA.endedEmpty()) << "a revoke cuts the attached candidate's connections";
  EXPECT_FALSE(relay->generationAttached(genA));
  EXPECT_TRUE(relay->isDetached());

  closablePtr b = attach(*relay, second.port());
  ASSERT_TRUE(b);
  const uint64_t genB = generationOf(b);
  EXPECT_EQ(genB, genA + 2);
  Client viaB(relay->Port());
  ASSERT_TRUE(viaB.echoes("to b"));

  EXPECT_FALSE(a->Close()) << "a stale lease closes quietly";
  EXPECT_TRUE(relay->generationAttached(genB)) << "and never detaches a later candidate";
  EXPECT_TRUE(viaB.echoes("still b"));

  EXPECT_FALSE(b->Close());
  EXPECT_TRUE(viaB.endedEmpty());
  EXPECT_TRUE(relay->isDetached());
  const uint64_t afterDetach = relay->generation();
  EXPECT_FALSE(b->Close()) << "a second close of a lease does nothing";
  EXPECT_EQ(relay->generation(), afterDetach);

  // A revoke with nothing attached still moves on, so an older lease is void.
  closablePtr c = attach(*relay, first.port());
  ASSERT_TRUE(c);
  relay->Revoke();
  relay->Revoke();
  EXPECT_EQ(relay->generation(), generationOf(c) + 2);
  closablePtr d = attach(*relay, second.port());
  EXPECT_FALSE(c->Close());
  EXPECT_TRUE(relay->generationAttached(generationOf(d)));

  EXPECT_FALSE(relay->Close());
  auto late = relay->Attach(first.port());
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(base::is(late.error(), tessaline::errScopedTransitionGuardInactive));
  EXPECT_FALSE(relay->isDetached());
  EXPECT_FALSE(relay->generationAttached(generationOf(d)));
  const uint64_t closedAt = relay->generation();
  relay->Revoke();
  EXPECT_FALSE(d->Close());
  EXPECT_EQ(relay->generation(), closedAt);
  EXPECT_FALSE(relay->Close());
}

// A revoke that lands after the upstream dial and before the registration:
// both fresh connections close and nothing is registered.
TEST(TransitionRelay, RevokeDuringTheDialWins) {
  UpstreamPeer up(PeerMode::echo);
  auto ops = tessaline::defaultScopedTransitionRelayOps();
  auto realDial = ops.dial;
  std::shared_ptr<tessaline::scopedTransitionRelay*> self =
      std::make_shared<tessaline::scopedTransitionRelay*>(nullptr);
  ops.dial = [realDial, self](const base::ContextPtr& ctx, const std::string& target) {
    auto conn = realDial(ctx, target);
    (*self)->Revoke();
    return conn;
  };
  auto relay = startRelay(ops);
  ASSERT_TRUE(relay);
  *self = relay.get();
  closablePtr lease = attach(*relay, up.port());
  ASSERT_TRUE(lease);

  Client c(relay->Port());
  EXPECT_TRUE(c.endedEmpty());
  ASSERT_TRUE(up.waitAccepted(1, kLimit)) << "the dial happened";
  EXPECT_TRUE(up.waitEnded(1, kLimit)) << "the dialled connection was closed";
  EXPECT_EQ(relay->connectionCount(), 0u);
  EXPECT_FALSE(relay->generationAttached(generationOf(lease)));
  EXPECT_FALSE(relay->Close());
}

// A loopback candidate whose accept queue of one a connection nobody accepted
// has filled: the next SYN is dropped, and the kernel resends it a second
// later. Accepts are bounded.
struct FullQueueCandidate {
  int ln = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int filler = -1;
  int port = 0;
  long overflows = -1;

  FullQueueCandidate() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ln, 0) != 0 ||
        ::getsockname(ln, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    timeval limit{10, 0};
    ::setsockopt(ln, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    port = ntohs(a.sin_port);
    filler = relaytest::connectLoopback(port);
    overflows = tessaline::testbed::tcpExtCounter("ListenOverflows");
  }
  ~FullQueueCandidate() {
    relaytest::closeFd(filler);
    relaytest::closeFd(ln);
  }
  bool ready() const { return filler >= 0 && overflows >= 0; }
  // A SYN was dropped since the queue filled, or since the last such wait.
  bool waitDropped() {
    return guardtest::waitUntil([&] {
      const long now = tessaline::testbed::tcpExtCounter("ListenOverflows");
      if (now <= overflows) return false;
      overflows = now;
      return true;
    });
  }
  // Room for the resent SYN: the filler's connection taken and closed.
  void makeRoom() {
    relaytest::closeFd(::accept(ln, nullptr, nullptr));
    relaytest::closeFd(filler);
    filler = -1;
  }
};

// A connection through the relay whose dial to the full candidate is under
// way, its SYN dropped.
class RelayOnAFullQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(candidate_.ready());
    relay_ = startRelay();
    ASSERT_TRUE(relay_);
    lease_ = attach(*relay_, candidate_.port);
    ASSERT_TRUE(lease_);
    client_ = std::make_unique<Client>(relay_->Port());
    ASSERT_TRUE(candidate_.waitDropped()) << "the dial's SYN was not dropped";
  }

  FullQueueCandidate candidate_;
  scopedTransitionRelayPtr relay_;
  closablePtr lease_;
  std::unique_ptr<Client> client_;
};

TEST_F(RelayOnAFullQueue, DialAnsweredOnTheResentSynIsRelayed) {
  candidate_.makeRoom();
  int up = ::accept(candidate_.ln, nullptr, nullptr);
  ASSERT_GE(up, 0) << "the relay gave up its dial before the SYN was resent";
  ASSERT_TRUE(relaytest::sendText(client_->fd, "late"));
  EXPECT_EQ(relaytest::readBytes(up, 4), "late");
  ASSERT_TRUE(relaytest::sendText(up, "back"));
  EXPECT_EQ(relaytest::readBytes(client_->fd, 4), "back");
  relaytest::closeFd(up);
  EXPECT_FALSE(relay_->Close());
}

// The dial's longer bound never holds up an ending: a close or a revoke
// cuts the dials of the generation it ends, well before the kernel's second
// resend, three seconds after the first.
TEST_F(RelayOnAFullQueue, EndingAGenerationCutsItsDials) {
  auto ending = std::async(std::launch::async, [&] {
    relay_->Revoke();
    return client_->endedEmpty();
  });
  ASSERT_EQ(ending.wait_for(2s), std::future_status::ready) << "the dial held the revoke";
  EXPECT_TRUE(ending.get()) << "the waiting connection was cut";
  lease_ = attach(*relay_, candidate_.port);
  ASSERT_TRUE(lease_);
  Client next(relay_->Port());
  ASSERT_TRUE(candidate_.waitDropped()) << "the second dial's SYN was not dropped";
  auto closing = std::async(std::launch::async, [&] { return relay_->Close(); });
  ASSERT_EQ(closing.wait_for(2s), std::future_status::ready) << "the dial held the close";
  EXPECT_FALSE(closing.get());
}

// Close returns with every pair ended, also one whose copy is blocked on an
// upstream that never reads.
TEST(TransitionRelay, CloseEndsLivePairs) {
  UpstreamPeer echo(PeerMode::echo), silent(PeerMode::silent);
  auto relay = startRelay();
  ASSERT_TRUE(relay);
  closablePtr lease = attach(*relay, echo.port());
  ASSERT_TRUE(lease);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<Client>(relay->Port()));
    ASSERT_TRUE(clients.back()->echoes("pair " + std::to_string(i)));
  }

  EXPECT_FALSE(lease->Close());
  closablePtr toSilent = attach(*relay, silent.port());
  ASSERT_TRUE(toSilent);
  Client stuck(relay->Port());
  ASSERT_TRUE(silent.waitAccepted(1, kLimit));
  // Fill the relay's copy towards the silent peer until it blocks.
  ASSERT_EQ(::fcntl(stuck.fd, F_SETFL, O_NONBLOCK), 0);
  std::string chunk(64 * 1024, 'x');
  size_t sent = 0;
  for (int rounds = 0; rounds < 4096; ++rounds) {
    ssize_t n = ::send(stuck.fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n < 0) break;
    sent += static_cast<size_t>(n);
  }
  ASSERT_GT(sent, 0u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(clients[i]->endedEmpty()) << "lease close cut pair " << i;
  Client revived(relay->Port());

  auto closing = std::async(std::launch::async, [&] { return relay->Close(); });
  ASSERT_EQ(closing.wait_for(2s), std::future_status::ready) << "Close with live pairs hangs";
  EXPECT_FALSE(closing.get());
  EXPECT_EQ(relay->connectionCount(), 0u);
}

// The first end of a request passes on as a half-close; the reply still
// comes back before the pair ends.
TEST(TransitionRelay, HalfClosedRequestKeepsItsReply) {
  UpstreamPeer up(PeerMode::replyAtEnd);
  auto relay = startRelay();
  ASSERT_TRUE(relay);
  closablePtr lease = attach(*relay, up.port());
  ASSERT_TRUE(lease);
  for (const std::string& request : {std::string("ping"), std::string(300 * 1024, 'r')}) {
    Client c(relay->Port());
    ASSERT_TRUE(relaytest::sendText(c.fd, request));
    ASSERT_EQ(::shutdown(c.fd, SHUT_WR), 0);
    bool ended = false;
    std::string reply = relaytest::readToEnd(c.fd, &ended);
    EXPECT_TRUE(ended);
    EXPECT_EQ(reply.size(), request.size() + 6);
    EXPECT_EQ(reply, "reply:" + request);
  }
  EXPECT_FALSE(relay->Close());
}

// Only the worker's own sockets are relayed: another process's connection,
// or one whose owner cannot be found, is closed without a dial.
TEST(TransitionRelay, ConnectionsOfOtherOwnersAreRefused) {
  UpstreamPeer up(PeerMode::echo);
  auto relay = startRelay();
  ASSERT_TRUE(relay);
  closablePtr lease = attach(*relay, up.port());
  ASSERT_TRUE(lease);

  const std::string script = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(relay->Port()) +
                             " || exit 2; cat <&3; echo end";
  tessaline::testbed::ChildSpec spec;
  // Bounded: a relayed connection would keep cat waiting on the echo.
  spec.argv = {"timeout", "5", "bash", "-c", script};
  auto out = tessaline::testbed::captureCommand(spec);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->exitCode, 0) << out->output;
  EXPECT_EQ(out->output, "end\n") << "the other process got nothing back";
  EXPECT_EQ(up.accepted(), 0) << "nothing was dialled for it";

  Client own(relay->Port());
  EXPECT_TRUE(own.echoes("own")) << "the worker's own connection passes";
  EXPECT_EQ(up.accepted(), 1);
  EXPECT_FALSE(relay->Close());

  auto ops = tessaline::defaultScopedTransitionRelayOps();
  ops.peerOwners = [](const std::vector<win::SOCKET>& s) {
    return std::vector<base::Result<uint32_t>>(s.size(), base::newError("owner table unavailable"));
  };
  auto blind = startRelay(ops);
  ASSERT_TRUE(blind);
  closablePtr blindLease = attach(*blind, up.port());
  Client refused(blind->Port());
  EXPECT_TRUE(refused.endedEmpty()) << "a failed owner lookup refuses";
  EXPECT_EQ(up.accepted(), 1);
  EXPECT_FALSE(blind->Close());
}

// A lasting accept failure waits 10 ms, doubling to 250 ms, between tries;
// the injected pause is the clock, so tries are counted against it.
TEST(TransitionRelay, AcceptFailuresBackOff) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    int accepts = 0;
    std::vector<std::chrono::milliseconds> pauses;
  };
  auto st = std::make_shared<Shared>();
  constexpr size_t kPauses = 9;
  auto ops = tessaline::defaultScopedTransitionRelayOps();
  ops.accept = [st](win::SOCKET) -> base::Result<tessaline::socketHandle> {
    std::lock_guard lock(st->mu);
    ++st->accepts;
    return base::winError(win::WSAEMFILE);
  };
  ops.pause = [st](std::chrono::milliseconds d, std::stop_token stop) {
    std::unique_lock lock(st->mu);
    st->pauses.push_back(d);
    st->cv.notify_all();
    if (st->pauses.size() < kPauses) return;
    // Then hold the loop until Close, which must wake this pause.
    std::condition_variable_any any;
    any.wait(lock, stop, [] { return false; });
  };
  auto relay = startRelay(ops);
  ASSERT_TRUE(relay);
  {
    std::unique_lock lock(st->mu);
    ASSERT_TRUE(st->cv.wait_for(lock, kLimit, [&] { return st->pauses.size() >= kPauses; }));
  }
  auto closing = std::async(std::launch::async, [&] { return relay->Close(); });
  ASSERT_EQ(closing.wait_for(2s), std::future_status::ready) << "Close did not wake the pause";
  EXPECT_FALSE(closing.get());

  std::lock_guard lock(st->mu);
  using ms = std::chrono::milliseconds;
  EXPECT_EQ(st->pauses, (std::vector<ms>{ms(10), ms(20), ms(40), ms(80), ms(160), ms(250), ms(250),
                                         ms(250), ms(250)}));
  std::chrono::milliseconds slept{0};
  for (size_t i = 0; i + 1 < st->pauses.size(); ++i) slept += st->pauses[i];
  EXPECT_LE(st->accepts, static_cast<int>(kPauses) + 1)
      << "tries in " << slept.count() << " ms of injected time";
}

// The real pause also ends at Close, however long it was to be.
TEST(TransitionRelay, CloseWakesTheBackOffPause) {
  auto failed = std::make_shared<std::promise<void>>();
  auto once = std::make_shared<std::once_flag>();
  auto ops = tessaline::defaultScopedTransitionRelayOps();
  ops.backoffFirst = ops.backoffMax = std::chrono::hours(1);
  ops.accept = [failed, once](win::SOCKET) -> base::Result<tessaline::socketHandle> {
    std::call_once(*once, [&] { failed->set_value(); });
    return base::winError(win::WSAEMFILE);
  };
  auto relay = startRelay(ops);
  ASSERT_TRUE(relay);
  ASSERT_EQ(failed->get_future().wait_for(kLimit), std::future_status::ready);
  auto closing = std::async(std::launch::async, [&] { return relay->Close(); });
  ASSERT_EQ(closing.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(closing.get());
}

}  // namespace
