// The SOCKS inbound and outbound on the wire, over loopback: RFC 1928
// replies, the success reply only once the outbound holds its connection,
// UDP sessions per destination, payload counters, the owner check, and a
// Close that ends everything.
#include <gtest/gtest.h>

#include <cctype>

#include <nlohmann/json.hpp>

#include "platform/proxy/instance.h"
#include "platform/proxy/owner.h"
#include "platform/proxy/socks_wire.h"
#include "tests/proxy/foreign.h"
#include "tests/proxy/peers.h"

namespace {

namespace px = tessaline::proxy;
using nlohmann::json;
using proxytest::Client;

json socksIn(uint16_t port, bool udp) {
  return {{"tag", "socks-in"},
          {"listen", "127.0.0.1"},
          {"port", port},
          {"protocol", "socks"},
          {"settings", {{"udp", udp}, {"ip", "127.0.0.1"}}}};
}

json counted(json doc) {
  doc["stats"] = json::object();
  doc["policy"] = {{"system", {{"statsOutboundUplink", true}, {"statsOutboundDownlink", true}}}};
  return doc;
}

class Socks : public ::testing::Test {
 protected:
  // An instance started from doc; its inbound port is port_.
  std::unique_ptr<px::Instance> start(const json& doc, px::Limits limits = {}) {
    auto inst = px::createFromJson(doc.dump(), limits);
    EXPECT_TRUE(inst) << inst.error().message();
    if (!inst) return nullptr;
    base::Error e = (*inst)->start();
    EXPECT_FALSE(e) << e.message();
    return std::move(*inst);
  }

  // socks-in on port_ to one freedom outbound "direct".
  std::unique_ptr<px::Instance> direct(bool udp = false, px::Limits limits = {}) {
    json doc = counted({{"inbounds", {socksIn(port_, udp)}},
                        {"outbounds", {{{"tag", "direct"}, {"protocol", "freedom"}}}}});
    return start(doc, limits);
  }

  proxytest::Winsock winsock_;
  uint16_t port_ = proxytest::freePort();
};

TEST_F(Socks, RefusalsOnTheWire) {
  auto inst = direct();
  ASSERT_TRUE(inst);
  {
    SCOPED_TRACE("only username/password offered");
    Client c(port_);
    c.send({5, 1, 2});
    EXPECT_EQ(c.recv(2), (std::vector<uint8_t>{5, 0xFF}));
    EXPECT_TRUE(c.ended());
  }
  struct Row {
    const char* name;
    std::vector<uint8_t> request;  // after the greeting
    int rep;
  };
  const Row rows[] = {
      {"BIND", {5, 2, 0, 1, 127, 0, 0, 1, 0, 80}, 7},
      {"UDP ASSOCIATE while UDP is off", {5, 3, 0, 1, 0, 0, 0, 0, 0, 0}, 7},
      {"unknown command", {5, 9, 0, 1, 127, 0, 0, 1, 0, 80}, 7},
      {"address type 2", {5, 1, 0, 2, 127, 0, 0, 1, 0, 80}, 8},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Client c(port_);
    c.send({5, 2, 0, 2});
    ASSERT_EQ(c.recv(2), (std::vector<uint8_t>{5, 0}));
    c.send(r.request);
    auto reply = c.recv(10);
    ASSERT_EQ(reply.size(), 10u);
    EXPECT_EQ(reply[0], 5);
    EXPECT_EQ(reply[1], r.rep);
    EXPECT_TRUE(c.ended());
  }
}

// The success reply waits for the outbound's connection: an upstream SOCKS
// server that never answers gives reply 5 once the dial limit passes, and
// nothing before it.
TEST_F(Socks, UnansweredConnectFailsAtTheDialLimit) {
  proxytest::SilentServer silent;
  px::Limits limits;
  limits.dial = std::chrono::milliseconds(200);
  json doc = {{"inbounds", {socksIn(port_, false)}},
              {"outbounds",
               {{{"tag", "vpn"},
                 {"protocol", "socks"},
                 {"settings", {{"address", "127.0.0.1"}, {"port", silent.port()}}}}}}};
  auto inst = start(doc, limits);
  ASSERT_TRUE(inst);
  Client c(port_);
  EXPECT_EQ(proxytest::socksRequest(c, 1, proxytest::ipv4Address("192.0.2.1", 80)), 5);
  EXPECT_TRUE(c.ended());
}

TEST_F(Socks, RefusedConnectGivesAFailureReply) {
  auto inst = direct();
  ASSERT_TRUE(inst);
  uint16_t closed = proxytest::freePort();
  Client c(port_);
  EXPECT_EQ(proxytest::socksRequest(c, 1, proxytest::ipv4Address("127.0.0.1", closed)), 5);
}

// Without "routing" every connection takes the first outbound.
TEST_F(Socks, WithoutRoutingTheFirstOutbound) {
  proxytest::EchoServer echo;
  uint16_t closed = proxytest::freePort();
  json nowhere = {{"tag", "nowhere"},
                  {"protocol", "socks"},
                  {"settings", {{"address", "127.0.0.1"}, {"port", closed}}}};
  json direct = {{"tag", "direct"}, {"protocol", "freedom"}};
  struct Row {
    const char* name;
    json outbounds;
    int rep;
  };
  const Row rows[] = {{"refusing one first", {nowhere, direct}, 5},
                      {"direct one first", {direct, nowhere}, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    port_ = proxytest::freePort();
    auto inst = start({{"inbounds", {socksIn(port_, false)}}, {"outbounds", r.outbounds}});
    ASSERT_TRUE(inst);
    Client c(port_);
    EXPECT_EQ(proxytest::socksRequest(c, 1, proxytest::ipv4Address("127.0.0.1", echo.port())),
              r.rep);
  }
}

// Through two instances: socks-in → socks outbound → the second instance's
// socks-in → freedom; both count the payload alone, no SOCKS framing.
TEST_F(Socks, ConnectRelaysAndCountsPayload) {
  proxytest::EchoServer echo;
  uint16_t innerPort = proxytest::freePort();
  json inner = counted({{"inbounds", {socksIn(innerPort, false)}},
                        {"outbounds", {{{"tag", "direct"}, {"protocol", "freedom"}}}}});
  auto innerInst = start(inner);
  ASSERT_TRUE(innerInst);
  json outer = counted({{"inbounds", {socksIn(port_, false)}},
                        {"outbounds",
                         {{{"tag", "vpn"},
                           {"protocol", "socks"},
                           {"settings", {{"address", "127.0.0.1"}, {"port", innerPort}}}}}}});
  auto outerInst = start(outer);
  ASSERT_TRUE(outerInst);

  Client c(port_);
  ASSERT_EQ(proxytest::socksRequest(c, 1, proxytest::ipv4Address("127.0.0.1", echo.port())), 0);
  std::vector<uint8_t> payload(100000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  c.send(payload);
  EXPECT_EQ(c.recv(payload.size()), payload);
  c.closeWrite();
  // The end of the stream comes after the last byte was counted both ways.
  EXPECT_TRUE(c.ended());
  EXPECT_EQ(outerInst->counter("outbound>>>vpn>>>traffic>>>uplink"), payload.size());
  EXPECT_EQ(outerInst->counter("outbound>>>vpn>>>traffic>>>downlink"), payload.size());
  EXPECT_EQ(innerInst->counter("outbound>>>direct>>>traffic>>>uplink"), payload.size());
  EXPECT_EQ(innerInst->counter("outbound>>>direct>>>traffic>>>downlink"), payload.size());
  EXPECT_EQ(outerInst->counter("outbound>>>direct>>>traffic>>>uplink"), std::nullopt);
}

TEST_F(Socks, CountersNeedStatsAndPolicy) {
  json doc = {{"stats", json::object()},
              {"policy", {{"system", {{"statsOutboundUplink", true}}}}},
              {"inbounds", {socksIn(port_, false)}},
              {"outbounds", {{{"tag", "direct"}, {"protocol", "freedom"}}}}};
  auto inst = start(doc);
  ASSERT_TRUE(inst);
  EXPECT_EQ(inst->counter("outbound>>>direct>>>traffic>>>uplink"), 0u);
  EXPECT_EQ(inst->counter("outbound>>>direct>>>traffic>>>downlink"), std::nullopt);
  doc.erase("stats");
  inst.reset();
  auto off = start(doc);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->counter("outbound>>>direct>>>traffic>>>uplink"), std::nullopt);
}

struct UdpClient {
  px::Socket s;
  uint16_t port = 0;
  UdpClient() {
    auto u = px::openUdp({base::ipAddress::v4(127, 0, 0, 1), 0});
    EXPECT_TRUE(u);
    s = std::move(*u);
    port = px::localEndpoint(s.get())->port;
    proxytest::recvLimit(s.get());
  }
  void sendTo(uint16_t relay, uint16_t dest, const std::string& text) {
    auto addr = px::socks::encodeAddress({"127.0.0.1", dest});
    auto wire = px::socks::encodeDatagram(
        addr, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    win::INT len = 0;
    auto to = px::toSockaddr({base::ipAddress::v4(127, 0, 0, 1), relay}, len);
    ASSERT_EQ(win::sendto(s.get(), reinterpret_cast<const char*>(wire.data()),
                          static_cast<win::INT>(wire.size()), 0,
                          reinterpret_cast<win::SOCKADDR*>(&to), len),
              static_cast<win::INT>(wire.size()));
  }
  // The payload of the next datagram, checked to come from dest.
  std::string recvFrom(uint16_t dest) {
    uint8_t buf[2048];
    win::INT n = win::recv(s.get(), reinterpret_cast<char*>(buf), sizeof buf, 0);
    if (n <= 0) return "";
    auto d = px::socks::parseDatagram({buf, static_cast<size_t>(n)});
    if (!d) return "";
    EXPECT_EQ(d->address.target.port, dest);
    return std::string(d->payload.begin(), d->payload.end());
  }
};

// One outbound session per destination, named in the reply by settings.ip;
// every session ends with the TCP connection.
TEST_F(Socks, UdpAssociateOneSessionPerDestination) {
  proxytest::UdpEcho a, b;
  auto inst = direct(true);
  ASSERT_TRUE(inst);
  Client control(port_);
  control.send({5, 1, 0});
  ASSERT_EQ(control.recv(2), (std::vector<uint8_t>{5, 0}));
  control.send({5, 3, 0, 1, 0, 0, 0, 0, 0, 0});
  auto reply = control.recv(10);
  ASSERT_EQ(reply.size(), 10u);
  ASSERT_EQ(reply[1], 0);
  EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 3, reply.begin() + 8),
            (std::vector<uint8_t>{1, 127, 0, 0, 1}));
  uint16_t relay = static_cast<uint16_t>((reply[8] << 8) | reply[9]);

  UdpClient client;
  client.sendTo(relay, a.port(), "1");
  std::string firstA = client.recvFrom(a.port());
  client.sendTo(relay, b.port(), "2");
  std::string firstB = client.recvFrom(b.port());
  client.sendTo(relay, a.port(), "3");
  std::string secondA = client.recvFrom(a.port());
  ASSERT_FALSE(firstA.empty());
  ASSERT_FALSE(firstB.empty());
  EXPECT_EQ(firstA, secondA) << "the same session carries both datagrams to a";
  EXPECT_NE(firstA, firstB) << "b has a session of its own";
  EXPECT_EQ(inst->counter("outbound>>>direct>>>traffic>>>uplink"), 3u);

  // A second sender on loopback is not heard: the first fixed the port.
  UdpClient stranger;
  stranger.sendTo(relay, a.port(), "x");
  client.sendTo(relay, a.port(), "4");
  EXPECT_EQ(client.recvFrom(a.port()), firstA);
  EXPECT_EQ(inst->counter("outbound>>>direct>>>traffic>>>uplink"), 4u);

  // The association and its sessions are gone once the engine ends the
  // control connection.
  control.closeWrite();
  EXPECT_TRUE(control.ended());
  for (const std::string& session : {firstA, firstB}) {
    uint16_t sessionPort = static_cast<uint16_t>(std::stoi(session.substr(5)));
    auto owner = px::udpOwner({base::ipAddress::v4(0, 0, 0, 0), sessionPort});
    ASSERT_TRUE(owner.ok()) << owner.error().message();
    EXPECT_EQ(*owner, std::nullopt) << session;
  }
  auto relayOwner = px::udpOwner({base::ipAddress::v4(127, 0, 0, 1), relay});
  ASSERT_TRUE(relayOwner.ok()) << relayOwner.error().message();
  EXPECT_EQ(*relayOwner, std::nullopt);
}

// The UDP sessions through a SOCKS outbound: an association upstream.
TEST_F(Socks, UdpThroughTheSocksOutbound) {
  proxytest::UdpEcho echo;
  uint16_t innerPort = proxytest::freePort();
  json inner = {{"inbounds", {socksIn(innerPort, true)}},
                {"outbounds", {{{"tag", "direct"}, {"protocol", "freedom"}}}}};
  auto innerInst = start(inner);
  json outer = {{"inbounds", {socksIn(port_, true)}},
                {"outbounds",
                 {{{"tag", "vpn"},
                   {"protocol", "socks"},
                   {"settings", {{"address", "127.0.0.1"}, {"port", innerPort}}}}}}};
  auto outerInst = start(outer);
  ASSERT_TRUE(innerInst && outerInst);
  Client control(port_);
  ASSERT_EQ(proxytest::socksRequest(control, 3, proxytest::ipv4Address("0.0.0.0", 0)), 0);
  // The relay port is in the reply; read it again from a fresh request.
  Client control2(port_);
  control2.send({5, 1, 0});
  ASSERT_EQ(control2.recv(2), (std::vector<uint8_t>{5, 0}));
  control2.send({5, 3, 0, 1, 0, 0, 0, 0, 0, 0});
  auto reply = control2.recv(10);
  ASSERT_EQ(reply.size(), 10u);
  uint16_t relay = static_cast<uint16_t>((reply[8] << 8) | reply[9]);
  UdpClient client;
  client.sendTo(relay, echo.port(), "hello");
  EXPECT_EQ(client.recvFrom(echo.port()).rfind("port ", 0), 0u);
}

// Another process's connection is closed before a byte of SOCKS is spoken.
TEST_F(Socks, ConnectionFromAnotherProcessRefused) {
  auto inst = direct();
  ASSERT_TRUE(inst);
  EXPECT_EQ(proxytest::foreignGreeting(port_), 0);
  // Our own connections are still served.
  Client c(port_);
  EXPECT_EQ(proxytest::socksRequest(c, 2, proxytest::ipv4Address("127.0.0.1", 1)), 7);
}

// The SOCKS outbound speaks only to a listener of this process.
TEST_F(Socks, OutboundRefusesAnotherProcessesListener) {
  uint16_t foreign = proxytest::freePort();
  auto listener = proxytest::ForeignListener::start(foreign);
  ASSERT_TRUE(listener);

  json doc = {{"inbounds", {socksIn(port_, false)}},
              {"outbounds",
               {{{"tag", "vpn"},
                 {"protocol", "socks"},
                 {"settings", {{"address", "127.0.0.1"}, {"port", foreign}}}}}}};
  auto inst = start(doc);
  ASSERT_TRUE(inst);
  Client c(port_);
  EXPECT_EQ(proxytest::socksRequest(c, 1, proxytest::ipv4Address("192.0.2.1", 80)), 5);
}

// A process rule names the program behind the connection, found through
// the socket owner tables: here this test's own image.
TEST_F(Socks, ProcessRuleFindsTheConnectingProgram) {
  proxytest::EchoServer echo;
  auto image = px::processImagePath(px::currentProcessId());
  ASSERT_TRUE(image);
  std::string file = image->substr(image->find_last_of("\\/") + 1);
  std::string upper = file;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Row {
    std::string process;
    int rep;  // 0 by "direct", 5 by "nowhere"
  };
  const Row rows[] = {{file, 0}, {upper, 0}, {*image, 0}, {"other.exe", 5}, {file + "x", 5}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.process);
    port_ = proxytest::freePort();  // the last row's port may linger in TIME-WAIT
    uint16_t closed = proxytest::freePort();
    json doc = {{"inbounds", {socksIn(port_, false)}},
                {"outbounds",
                 {{{"tag", "nowhere"},
                   {"protocol", "socks"},
                   {"settings", {{"address", "127.0.0.1"}, {"port", closed}}}},
                  {{"tag", "direct"}, {"protocol", "freedom"}}}},
                {"routing",
                 {{"rules",
                   {{{"type", "field"},
                     {"inboundTag", {"socks-in"}},
                     {"process", {r.process}},
                     {"outboundTag", "direct"}}}}}}};
    auto inst = start(doc);
    ASSERT_TRUE(inst);
    Client c(port_);
    EXPECT_EQ(proxytest::socksRequest(c, 1, proxytest::ipv4Address("127.0.0.1", echo.port())),
              r.rep);
  }
}

// Close while a relay runs: the client's stream ends, the listener is gone,
// and Close returns (every thread joined).
TEST_F(Socks, CloseDuringARelayEndsEverything) {
  proxytest::EchoServer echo;
  auto inst = direct(true);
  ASSERT_TRUE(inst);
  Client relayed(port_);
  ASSERT_EQ(proxytest::socksRequest(relayed, 1, proxytest::ipv4Address("127.0.0.1", echo.port())),
            0);
  relayed.send({1, 2, 3});
  ASSERT_EQ(relayed.recv(3), (std::vector<uint8_t>{1, 2, 3}));
  Client associated(port_);
  ASSERT_EQ(proxytest::socksRequest(associated, 3, proxytest::ipv4Address("0.0.0.0", 0)), 0);
  Client idle(port_);  // mid hand-shake
  idle.send({5});

  EXPECT_FALSE(inst->close());
  EXPECT_TRUE(relayed.ended());
  EXPECT_TRUE(associated.ended());
  EXPECT_TRUE(idle.ended());
  Client late(port_);
  EXPECT_FALSE(late.connected());
  EXPECT_FALSE(inst->close()) << "a second close is harmless";
}

TEST_F(Socks, CloseWithoutStartAndAfterAFailedStart) {
  json doc = {{"inbounds", {socksIn(port_, false)}},
              {"outbounds", {{{"tag", "direct"}, {"protocol", "freedom"}}}}};
  auto idle = px::createFromJson(doc.dump());
  ASSERT_TRUE(idle);
  EXPECT_FALSE((*idle)->close());

  auto holder = px::listenTcp({base::ipAddress::v4(127, 0, 0, 1), 0});
  ASSERT_TRUE(holder);
  doc["inbounds"][0]["port"] = px::localEndpoint(holder->get())->port;
  auto busy = px::createFromJson(doc.dump());
  ASSERT_TRUE(busy);
  base::Error e = (*busy)->start();
  EXPECT_TRUE(e);
  EXPECT_EQ(e.message().rfind("inbound \"socks-in\": bind 127.0.0.1:", 0), 0u) << e.message();
  EXPECT_FALSE((*busy)->close());
}

}  // namespace
