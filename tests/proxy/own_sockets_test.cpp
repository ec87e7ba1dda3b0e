// The record of this process's own loopback listeners and connections: a
// record proves ownership only while its handle holds those endpoints, so a
// closed, shut or never recorded socket falls back to the owner lookup.
#include "platform/proxy/own_sockets.h"

#include <gtest/gtest.h>

#include "tests/proxy/peers.h"

namespace {

namespace px = tessaline::proxy;

px::Endpoint ownLoopback(uint16_t port) {
  return {base::ipAddress::v4(127, 0, 0, 1), port};
}

class OwnSockets : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ln = px::listenTcp(ownLoopback(0));
    ASSERT_TRUE(ln) << ln.error().message();
    listener_ = std::move(*ln);
    at_ = *px::localEndpoint(listener_.get());
  }

  px::Socket connected() {
    auto s = px::connectTcp(at_, 0, base::background());
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : px::Socket();
  }

  proxytest::Winsock winsock_;
  px::Socket listener_;
  px::Endpoint at_;
};

TEST_F(OwnSockets, ConnectionIsOursWhileItsSocketHoldsIt) {
  px::Socket c = connected();
  ASSERT_TRUE(c.valid());
  px::Endpoint local = *px::localEndpoint(c.get());
  EXPECT_TRUE(px::ownConnection(local, at_));
  // The accepted end was not recorded, and endpoints swapped name no socket.
  EXPECT_FALSE(px::ownConnection(at_, local));
  c.reset();
  EXPECT_FALSE(px::ownConnection(local, at_));
}

TEST_F(OwnSockets, HandleClosedUnrecordedProvesNothing) {
  px::Socket c = connected();
  ASSERT_TRUE(c.valid());
  px::Endpoint local = *px::localEndpoint(c.get());
  win::closesocket(c.release());
  EXPECT_FALSE(px::ownConnection(local, at_));
}

TEST_F(OwnSockets, SocketConnectedOutsideTheEngineIsNotRecorded) {
  px::Socket raw(win::socket(win::AF_INET_WINDOWS, win::SOCK_STREAM, 0));
  win::INT len = 0;
  win::SOCKADDR_STORAGE to = px::toSockaddr(at_, len);
  ASSERT_EQ(win::connect(raw.get(), reinterpret_cast<win::SOCKADDR*>(&to), len), 0);
  EXPECT_FALSE(px::ownConnection(*px::localEndpoint(raw.get()), at_));
}

TEST_F(OwnSockets, ListenerIsOursUntilShutOrClosed) {
  EXPECT_TRUE(px::ownListenerAt(at_));
  EXPECT_FALSE(px::ownListenerAt(ownLoopback(at_.port == 65535 ? 1 : at_.port + 1)));
  // Shut, it may stay bound where another program could listen.
  listener_.shutdown();
  EXPECT_FALSE(px::ownListenerAt(at_));

  auto any = px::listenTcp({base::ipAddress::v4(0, 0, 0, 0), 0});
  ASSERT_TRUE(any) << any.error().message();
  px::Endpoint anyAt = ownLoopback(px::localEndpoint(any->get())->port);
  // A wildcard listener may share its port with a more specific one of
  // another program: only the owner lookup tells.
  EXPECT_FALSE(px::ownListenerAt(anyAt));

  auto again = px::listenTcp(ownLoopback(0));
  ASSERT_TRUE(again) << again.error().message();
  px::Endpoint againAt = *px::localEndpoint(again->get());
  EXPECT_TRUE(px::ownListenerAt(againAt));
  again->reset();
  EXPECT_FALSE(px::ownListenerAt(againAt));
}

}  // namespace
