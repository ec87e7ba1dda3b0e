// The direct core's transport with fakes in its slots: the order of the
// steps, what each failure leaves armed, and the undo order.
#include "vpn/client/cmd/tessaline/tunnel/approuter/direct_transport_windows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/proxy/socket.h"
#include "tests/proxy/peers.h"

namespace tessaline {
namespace {

// Notes each call before returning the error chosen for it, so a failed attempt is in the list
// too. The list belongs to the fixture, which has to outlive the tunnel, and the pointer must be
// set before Start or Close is called.
struct fakeTunnel : directTunnel {
  std::vector<std::string>* events;
  base::Error startErr, closeErr;
  base::Error Close() override {
    events->push_back("close");
    return closeErr;
  }
  base::Error Start() override {
    events->push_back("start");
    return startErr;
  }
  directTunnelStats Stats() override { return {}; }
};

// Scripts the steps and records them. The callbacks and the rollback keep a pointer to the
// fixture, so it must stay in place until the undo list has run. Set guard before calling ops(),
// which reads it at once; the errors are read only when a step runs.
struct fixture {
  std::vector<std::string> events;
  base::Error routerErr, clientErr, startErr, closeErr;
  bool guard = false;

  directTransportOps ops() {
    directTransportOps o;
    o.freePort = [this]() -> base::Result<int> {
      events.push_back("port");
      return 40123;
    };
    // With a guard the slot stays empty, and the bring-up is expected to skip the router step
    // altogether.
    if (!guard)
      o.startRouter = [this](int port) -> base::Result<undoAction> {
        events.push_back("router " + std::to_string(port));
        // A router that failed hands back no undo action, so its row expects no "router rollback".
        if (routerErr) return routerErr;
        return undoAction([this] {
          events.push_back("router rollback");
          return base::Error();
        });
      };
    o.newClient = [this](int port,
                         const workerConfig&) -> base::Result<std::shared_ptr<directTunnel>> {
      events.push_back("client " + std::to_string(port));
      if (clientErr) return clientErr;
      auto t = std::make_shared<fakeTunnel>();
      t->events = &events;
      t->startErr = startErr;
      t->closeErr = closeErr;
      return std::shared_ptr<directTunnel>(t);
    };
    return o;
  }
};

TEST(DirectTransport, StepsFailuresAndUndoOrder) {
  const base::Error boom = base::newError("boom");
  struct row {
    const char* what;
    bool guard;
    base::Error routerErr, clientErr, startErr, closeErr;
    std::string err;                  // "" for success
    // Undo runs backwards, the tunnel closed before the router is rolled back. When the client
    // fails there is no tunnel yet, so that row has a rollback but no "close".
    std::vector<std::string> events;  // the bring-up, then the caller's rollback
  } rows[] = {
      {"without a guard",
       false,
       {},
       {},
       {},
       {},
       "",
       {"port", "router 40123", "client 40123", "start", "close", "router rollback"}},
      {"with a guard", true, {}, {}, {}, {}, "", {"port", "client 40123", "start", "close"}},
      {"router fails", false, boom, {}, {}, {}, "boom", {"port", "router 40123"}},
      {"client fails",
       false,
       {},
       boom,
       {},
       {},
       "не удалось подготовить Hysteria2 для маршрутизации программ: boom",
       {"port", "router 40123", "client 40123", "router rollback"}},
      {"start fails",
       false,
       {},
       {},
       boom,
       {},
       "boom",
       {"port", "router 40123", "client 40123", "start", "close", "router rollback"}},
  };
  for (auto& r : rows) {
    fixture f;
    f.guard = r.guard;
    f.routerErr = r.routerErr;
    f.clientErr = r.clientErr;
    f.startErr = r.startErr;
    undoList undo;
    auto t = bringUpDirectTransport(workerConfig{}, f.ops(), undo);
    EXPECT_EQ(t.error().message(), r.err) << r.what;
    if (t) {
      EXPECT_EQ(t->port, 40123) << r.what;
    }
    if (!r.err.empty()) {
      // The client row wraps the error in a longer message, so the text alone would not prove that
      // callers can still find the original cause.
      EXPECT_TRUE(base::is(t.error(), boom)) << r.what;
    }
    EXPECT_FALSE(runTunnelSetupRollbacks(undo)) << r.what;
    // The whole list is compared, so a step undone twice, once by the bring-up and again by the
    // caller's rollback, fails as surely as a missing one.
    EXPECT_EQ(f.events, r.events) << r.what;
  }
}

// A close that fails after a failed start leaves the clean-up marked
// incomplete, the start's error still findable.
TEST(DirectTransport, FailedCloseAfterFailedStartIsIncompleteCleanup) {
  fixture f;
  f.startErr = base::newError("start");
  f.closeErr = base::newError("close");
  undoList undo;
  auto t = bringUpDirectTransport(workerConfig{}, f.ops(), undo);
  ASSERT_FALSE(t);
  EXPECT_TRUE(base::is(t.error(), f.startErr));
  // The undo list has not been run at this point, so the close that failed was the bring-up's own.
  // Its returned error has to carry both causes.
  EXPECT_TRUE(base::is(t.error(), errTunnelCleanupIncomplete)) << t.error().message();
}

TEST(DirectTransport, FreePortTakesTcpAndUdp) {
  proxytest::Winsock w;
  auto port = freeLoopbackTCPPort();
  ASSERT_TRUE(port) << port.error().message();
  ASSERT_GT(*port, 0);
  const auto loopback = base::ipAddress::v4(127, 0, 0, 1);
  // Binding succeeds only if the helper has let go of the port it found. The TCP listener stays
  // open while UDP is tried, as both protocols must be able to hold the same number at once.
  auto tcp = proxy::listenTcp({loopback, static_cast<uint16_t>(*port)});
  EXPECT_TRUE(tcp) << tcp.error().message();
  auto udp = proxy::openUdp({loopback, static_cast<uint16_t>(*port)});
  EXPECT_TRUE(udp) << udp.error().message();
}

}  // namespace
}  // namespace tessaline
