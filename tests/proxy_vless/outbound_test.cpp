// The "vless" outbound in an engine instance: its document members, our
// outbound against our server half (plain and Vision, through the REALITY
// seam), and the header layer against Debian's v2ray both ways.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/proxy/instance.h"
#include "platform/proxy/vless/header.h"
#include "platform/proxy/vless/outbound.h"
#include "platform/proxy/vless/settings.h"
#include "platform/proxy/vless/vision.h"
#include "tests/proxy/peers.h"
#include "tests/proxy_vless/node.h"

namespace {

namespace px = tessaline::proxy;
namespace vl = tessaline::proxy::vless;
using nlohmann::json;
using proxytest::Client;
using Bytes = std::vector<uint8_t>;

const char* kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";
// No node in these tests registers this id, so a request carrying it must be refused.
const char* kOtherUser = "0d2f6c1e-95a4-4b1f-9c43-3b7f2a9e1c55";
// Unpadded base64url: 43 characters carry 258 bits, which is 32 bytes and two spare bits.
const char* kPublicKey = "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw";  // 32 bytes

// The extra braces around the server and the user make each an array of one object, the shape the
// settings require. Tests change single members of this valid document.
json vlessOut(uint16_t port, const std::string& flow, const char* user = kUser) {
  return {{"tag", "vless-out"},
          {"protocol", "vless"},
          {"settings",
           {{"vnext",
             {{{"address", "127.0.0.1"},
               {"port", port},
               {"users", {{{"id", user}, {"encryption", "none"}, {"flow", flow}}}}}}}}},
          {"streamSettings", {{"network", "tcp"}, {"security", "none"}}}};
}

// Replaces the whole streamSettings member. The short id is hex, so its 8 digits stand for 4
// bytes.
json realityStream() {
  return {{"network", "tcp"},
          {"security", "reality"},
          {"realitySettings",
           {{"show", false},
            {"serverName", "www.example.com"},
            {"fingerprint", "chrome"},
            {"publicKey", kPublicKey},
            {"shortId", "0123abcd"}}}};
}

// One SOCKS inbound and one outbound, so whatever a client asks for on socksPort goes through the
// outbound under test.
json engineDoc(uint16_t socksPort, const json& outbound) {
  return {{"log", {{"loglevel", "warning"}}},
          {"inbounds",
           {{{"tag", "socks-in"},
             {"listen", "127.0.0.1"},
             {"port", socksPort},
             {"protocol", "socks"},
             {"settings", {{"udp", false}}}}}},
          {"outbounds", {outbound}}};
}

vl::Uuid user() {
  // Dereferenced unchecked, as kUser is a constant in the standard form.
  return *vl::parseUuid(kUser);
}

Bytes text(std::string_view s) {
  return {s.begin(), s.end()};
}

class VlessOutbound : public ::testing::Test {
 protected:
  void SetUp() override { vl::registerOutbound(); }
  // The layer set by a test outlives its body, and its lambda refers to locals of that body, so it
  // is cleared before another test can reach it.
  void TearDown() override { vl::setRealityLayer(nullptr); }

  // A null result means the failure has already been reported, so callers just assert on the
  // pointer and stop.
  std::unique_ptr<px::Instance> start(const json& outbound) {
    auto inst = px::createFromJson(engineDoc(socksPort_, outbound).dump());
    EXPECT_TRUE(inst) << inst.error().message();
    if (!inst) return nullptr;
    base::Error e = (*inst)->start();
    EXPECT_FALSE(e) << e.message();
    return e ? nullptr : std::move(*inst);
  }

  // Through the SOCKS inbound to the echo server: several writes, so the
  // padded first writes and the raw ones after them all come back.
  void expectEcho() {
    Client c(socksPort_);
    // 1 is the SOCKS CONNECT command and 0 the reply for success. A failed ASSERT leaves this
    // helper alone, not the test that called it.
    ASSERT_EQ(proxytest::socksRequest(c, 1, proxytest::ipv4Address("127.0.0.1", echo_.port())), 0);
    for (const std::string& m :
         {std::string("first"), std::string(5000, 'b'), std::string("third")}) {
      c.send(text(m));
      // Waiting for each message to come back before sending the next keeps the three from merging
      // into one write.
      EXPECT_EQ(c.recv(m.size()), text(m)) << m.size() << " bytes";
    }
  }

  // Written the way the node records a target, host and port joined by a colon, so the two compare
  // directly.
  std::string echoTarget() const { return "127.0.0.1:" + std::to_string(echo_.port()); }

  // Declared first, so it is set up before the members that use sockets and torn down after them.
  proxytest::Winsock winsock_;
  uint16_t socksPort_ = proxytest::freePort();
  proxytest::EchoServer echo_;
};

// Each row makes one change to a document that loads, so the error can come from that change
// alone. The text looked for names the member, which also checks the path shown to the user.
TEST_F(VlessOutbound, DocumentMembersAreStrict) {
  struct Row {
    const char* name;
    std::function<void(json&)> change;
    const char* error;  // a part of the message; null when it loads
  };
  auto user = [](json& o) -> json& { return o["settings"]["vnext"][0]["users"][0]; };
  // Installs complete REALITY settings and returns a reference into the document, so a row can
  // then spoil a single member of them.
  auto reality = [](json& o) -> json& {
    o["streamSettings"] = realityStream();
    return o["streamSettings"]["realitySettings"];
  };
  // The key rows each break one rule: a trailing "=", 32 characters that decode to just 24 bytes,
  // and a "+", which the URL alphabet lacks. The short id rows try an odd count of digits, then 18
  // digits, which make 9 bytes.
  const Row rows[] = {
      {"plain", [](json&) {}, nullptr},
      {"the bridge's REALITY outbound",
       [&](json& o) {
         // Complete and well formed, yet refused while loading, because this test sets no REALITY
         // layer to carry it.
         reality(o);
         user(o)["flow"] = "xtls-rprx-vision";
       },
       "not available in this build"},
      {"no settings", [](json& o) { o.erase("settings"); }, "outbounds[0].settings: is required"},
      {"two servers", [](json& o) { o["settings"]["vnext"].push_back(o["settings"]["vnext"][0]); },
       "vnext: must hold exactly one element"},
      {"no users", [](json& o) { o["settings"]["vnext"][0].erase("users"); }, "users: is required"},
      {"empty address", [](json& o) { o["settings"]["vnext"][0]["address"] = ""; },
       "address: must not be empty"},
      {"port 0", [](json& o) { o["settings"]["vnext"][0]["port"] = 0; }, "port: 0 outside 1-65535"},
      {"port as text", [](json& o) { o["settings"]["vnext"][0]["port"] = "443"; },
       "port: must be a whole number"},
      {"id not in the standard form", [&](json& o) { user(o)["id"] = "my user"; },
       "users[0].id: \"my user\" is not a UUID"},
      {"no encryption", [&](json& o) { user(o).erase("encryption"); }, "encryption: is required"},
      {"encryption other than none", [&](json& o) { user(o)["encryption"] = "auto"; },
       "encryption: must be \"none\""},
      {"other flow", [&](json& o) { user(o)["flow"] = "xtls-rprx-direct"; }, "flow: must be"},
      {"user member unknown", [&](json& o) { user(o)["level"] = 0; },
       "users[0].level: unknown member"},
      {"network ws", [](json& o) { o["streamSettings"]["network"] = "ws"; },
       "network: must be \"tcp\""},
      {"security tls", [](json& o) { o["streamSettings"]["security"] = "tls"; },
       "security: must be"},
      {"REALITY settings without REALITY",
       [&](json& o) {
         // The security member stays "none", so the settings are valid in themselves but have
         // nothing to apply to.
         json r = realityStream()["realitySettings"];
         o["streamSettings"]["realitySettings"] = r;
       },
       "realitySettings: needs security \"reality\""},
      {"REALITY without its settings", [](json& o) { o["streamSettings"]["security"] = "reality"; },
       "realitySettings: is required"},
      {"fingerprint firefox", [&](json& o) { reality(o)["fingerprint"] = "firefox"; },
       "fingerprint: must be \"chrome\""},
      {"no server name", [&](json& o) { reality(o).erase("serverName"); },
       "serverName: is required"},
      {"padded public key",
       [&](json& o) { reality(o)["publicKey"] = std::string(kPublicKey) + "="; },
       "publicKey: must be 32 bytes"},
      {"short public key",
       [&](json& o) { reality(o)["publicKey"] = "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7w"; },
       "publicKey: must be 32 bytes"},
      {"standard base64 alphabet",
       [&](json& o) { reality(o)["publicKey"] = "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnA+"; },
       "publicKey: must be 32 bytes"},
      {"odd short id", [&](json& o) { reality(o)["shortId"] = "abc"; }, "shortId: must be"},
      {"short id of 9 bytes", [&](json& o) { reality(o)["shortId"] = "0011223344556677aa"; },
       "shortId: must be"},
      {"show true", [&](json& o) { reality(o)["show"] = true; }, "show: must be false"},
      {"spider settings", [&](json& o) { reality(o)["spiderX"] = "/"; },
       "realitySettings.spiderX: unknown member"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The port is a placeholder: the instance is created but not started, so no connection is made
    // to it.
    json out = vlessOut(1080, "");
    r.change(out);
    auto inst = px::createFromJson(engineDoc(socksPort_, out).dump());
    if (!r.error) {
      EXPECT_TRUE(inst) << inst.error().message();
      if (inst) {
        // Closing must also succeed on an instance that was never started.
        EXPECT_FALSE((*inst)->close());
      }
      continue;
    }
    ASSERT_FALSE(inst);
    EXPECT_NE(inst.error().message().find(r.error), std::string::npos) << inst.error().message();
  }
}

TEST_F(VlessOutbound, PlainAndVisionThroughOurServerHalf) {
  for (const std::string& flow : {std::string(""), std::string(vl::kFlowVision)}) {
    SCOPED_TRACE("flow \"" + flow + "\"");
    // The node's user gets the same flow as the client, since the server half refuses any other.
    // Both ends run in this process, so this shows that they agree with each other; the v2ray
    // tests compare with another implementation.
    vlesstest::VlessNode node({{user(), flow}});
    auto inst = start(vlessOut(node.port(), flow));
    ASSERT_TRUE(inst);
    expectEcho();
    // The outcome shows the address the node decoded from the request, which the echo alone would
    // not prove.
    EXPECT_EQ(node.outcomes(1), std::vector<std::string>{echoTarget()});
    EXPECT_FALSE(inst->close());
  }
}

TEST_F(VlessOutbound, ServerHalfRefusesWrongUserOrFlow) {
  struct Row {
    const char* name;
    const char* user;
    std::string clientFlow, serverFlow;
    const char* outcome;
  };
  // The flow must match exactly in both directions: a user set up for Vision may not come without
  // it, and a plain user may not ask for it. The message quotes the flow requested, not the one
  // expected.
  const Row rows[] = {
      {"unknown user", kOtherUser, "", "", "vless: unknown user"},
      {"flow missing", kUser, "", std::string(vl::kFlowVision), "vless: flow \"\" requested"},
      {"flow not the user's", kUser, std::string(vl::kFlowVision), "",
       "vless: flow \"xtls-rprx-vision\" requested"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    vlesstest::VlessNode node({{user(), r.serverFlow}});
    auto inst = start(vlessOut(node.port(), r.clientFlow, r.user));
    ASSERT_TRUE(inst);
    Client c(socksPort_);
    // The request goes out before any answer, so the refusal shows as the
    // end of the stream.
    ASSERT_EQ(proxytest::socksRequest(c, 1, proxytest::ipv4Address("127.0.0.1", echo_.port())), 0);
    c.send(text("hello"));
    EXPECT_TRUE(c.ended());
    auto got = node.outcomes(1);
    // Fewer outcomes may come back if the wait runs out, so the count is checked before the first
    // is used.
    ASSERT_EQ(got.size(), 1u);
    // Searching backwards from position 0 can match just at the start, so this is a prefix test.
    EXPECT_EQ(got[0].rfind(r.outcome, 0), 0u) << got[0];
    EXPECT_EQ(got[0].find(kOtherUser), std::string::npos) << "the id stays out of errors";
    EXPECT_FALSE(inst->close());
  }
}

TEST_F(VlessOutbound, RealityLayerWrapsTheServerConnection) {
  // The layer may be called on another thread while the connection is made, so the list is guarded
  // there and again when the test reads it.
  std::mutex mu;
  std::vector<vl::RealitySettings> seen;
  // A stand-in that secures nothing: it shows the outbound hands it the
  // TCP connection and the document's settings, and uses what it returns.
  vl::setRealityLayer([&](std::unique_ptr<px::Stream> tcp, const vl::RealitySettings& s,
                          const base::ContextPtr&) -> base::Result<std::unique_ptr<px::Stream>> {
    std::lock_guard lock(mu);
    seen.push_back(s);
    // The connection goes back as it came, so VLESS runs directly over TCP to a node that speaks
    // no REALITY, and the echo below can work.
    return tcp;
  });
  vlesstest::VlessNode node({{user(), std::string(vl::kFlowVision)}});
  json out = vlessOut(node.port(), std::string(vl::kFlowVision));
  out["streamSettings"] = realityStream();
  auto inst = start(out);
  ASSERT_TRUE(inst);
  expectEcho();
  EXPECT_FALSE(inst->close());
  std::lock_guard lock(mu);
  // expectEcho opens one client connection, so the layer must have been called exactly once.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].serverName, "www.example.com");
  EXPECT_EQ(seen[0].fingerprint, "chrome");
  // The digits are taken in pairs: "0123abcd" becomes 01, 23, ab, cd.
  EXPECT_EQ(seen[0].shortId, (Bytes{0x01, 0x23, 0xab, 0xcd}));
  EXPECT_EQ(*vl::decodeBase64Url(kPublicKey),
            Bytes(seen[0].publicKey.begin(), seen[0].publicKey.end()));
}

// The interface is first needed when a connection is made, so the instance starts normally and the
// SOCKS reply carries the failure. A refusal by the server, in contrast, comes after a reply of
// success.
TEST_F(VlessOutbound, SocketBoundToAMissingInterfaceFails) {
  vlesstest::VlessNode node({{user(), ""}});
  json out = vlessOut(node.port(), "");
  out["streamSettings"]["sockopt"] = {{"interface", "no such interface"}};
  auto inst = start(out);
  ASSERT_TRUE(inst);
  Client c(socksPort_);
  EXPECT_NE(proxytest::socksRequest(c, 1, proxytest::ipv4Address("127.0.0.1", echo_.port())), 0);
  EXPECT_FALSE(inst->close());
}

// The client entry has an id and no flow. The freedom outbound connects to whatever target the
// request names, so the echo server is reached as it is through our own node.
json v2rayVlessInbound(uint16_t port) {
  return {{"log", {{"loglevel", "warning"}}},
          {"inbounds",
           {{{"listen", "127.0.0.1"},
             {"port", port},
             {"protocol", "vless"},
             {"settings", {{"clients", {{{"id", kUser}}}}, {"decryption", "none"}}}}}},
          {"outbounds", {{{"protocol", "freedom"}}}}};
}

// Checks the plain request and response headers against a server that shares no code with ours.
TEST_F(VlessOutbound, OursThroughV2rayInbound) {
  auto v2 = vlesstest::V2ray::start(v2rayVlessInbound);
  ASSERT_TRUE(v2);
  const uint16_t v2port = v2->port();
  auto inst = start(vlessOut(v2port, ""));
  ASSERT_TRUE(inst);
  expectEcho();
  EXPECT_FALSE(inst->close());
}

TEST_F(VlessOutbound, V2rayInboundRelaysVisionBlocksUnchanged) {
  // v2ray takes the flow addon but knows no Vision: the target receives our
  // padded blocks as they are, and unpadding them gives the payload back.
  auto v2 = vlesstest::V2ray::start(v2rayVlessInbound);
  ASSERT_TRUE(v2);
  const uint16_t v2port = v2->port();
  // An echo server would send the blocks back, but this one keeps them, so the bytes on the wire
  // can be examined.
  vlesstest::RecordingTarget target;
  auto inst = start(vlessOut(v2port, std::string(vl::kFlowVision)));
  ASSERT_TRUE(inst);
  {
    Client c(socksPort_);
    ASSERT_EQ(proxytest::socksRequest(c, 1, proxytest::ipv4Address("127.0.0.1", target.port())), 0);
    c.send(text("padded"));
    c.send(text(" and raw"));
    // received() waits for the connection to end, so without this it would return after its 10 s
    // limit instead of at the end of the data.
    c.closeWrite();
    Bytes got = target.received();
    ASSERT_GE(got.size(), 16u);
    vl::Uuid id = user();
    // The first padded block is led by the 16 bytes of the user's id, which is how the receiver
    // recognises Vision.
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 16), Bytes(id.begin(), id.end()));
    vl::VisionUnpadder u(user());
    Bytes plain;
    // Everything is fed at once. Both calls return an error object, so false means success, and
    // finish() must accept that the stream stops here.
    ASSERT_FALSE(u.feed(got, plain));
    ASSERT_FALSE(u.finish(plain));
    // The two sends come out as one run of bytes, with the padding gone and nothing lost where
    // they meet.
    EXPECT_EQ(plain, text("padded and raw"));
  }
  EXPECT_FALSE(inst->close());
}

TEST_F(VlessOutbound, V2rayOutboundIntoOurServerHalf) {
  for (const std::string& v2flow : {std::string(""), std::string(vl::kFlowVision)}) {
    // v2ray sends empty addons whatever flow it is given.
    SCOPED_TRACE("v2ray's flow \"" + v2flow + "\"");
    // Registered without a flow in both rounds, because an empty addon counts as no flow and a
    // Vision user would be refused.
    vlesstest::VlessNode node({{user(), ""}});
    // The dokodemo-door inbound sends every connection to the fixed address in its settings, here
    // the echo server, so the client speaks no SOCKS and its first byte is already payload.
    auto config = [&](uint16_t v2port) -> json {
      return {
          {"log", {{"loglevel", "warning"}}},
          {"inbounds",
           {{{"listen", "127.0.0.1"},
             {"port", v2port},
             {"protocol", "dokodemo-door"},
             {"settings",
              {{"address", "127.0.0.1"}, {"port", echo_.port()}, {"network", "tcp"}}}}}},
          {"outbounds",
           {{{"protocol", "vless"},
             {"settings",
              {{"vnext",
                {{{"address", "127.0.0.1"},
                  {"port", node.port()},
                  {"users", {{{"id", kUser}, {"encryption", "none"}, {"flow", v2flow}}}}}}}}}}}}};
    };
    auto v2 = vlesstest::V2ray::start(config);
    ASSERT_TRUE(v2);
    // Connects to v2ray itself, not to socksPort_, as no engine instance runs in this test.
    Client c(v2->port());
    for (const std::string& m : {std::string("over v2ray"), std::string(3000, 'z')}) {
      c.send(text(m));
      EXPECT_EQ(c.recv(m.size()), text(m));
    }
    // The target comes from v2ray's own encoder, so this checks our decoding of its address and
    // port.
    EXPECT_EQ(node.outcomes(1), std::vector<std::string>{echoTarget()});
  }
}

}  // namespace
