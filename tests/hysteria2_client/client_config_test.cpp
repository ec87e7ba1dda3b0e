#include "vpn/core/pkg/hysteria2/client_config.h"

#include <gtest/gtest.h>

namespace tessaline::hysteria2 {
namespace {

const std::string digest = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";

clientSettings good() {
  return {"203.0.113.20:443", "secret", "node.test", digest, ""};
}

TEST(Hysteria2Config, CredentialsAndAddresses) {
  struct row {
    const char* what;
    clientSettings s;
    const char* err;  // "" for success
  } rows[] = {
      {"good", good(), ""},
      {"digest in blanks", {good().server, "a", "n", "  " + digest + "\t", ""}, ""},
      {"digest of 63",
       {good().server, "a", "n", digest.substr(1), ""},
       "hysteria2: incomplete credentials"},
      {"digest of 65",
       {good().server, "a", "n", digest + "0", ""},
       "hysteria2: incomplete credentials"},
      {"digest not hex",
       {good().server, "a", "n", "g" + digest.substr(1), ""},
       "hysteria2: incomplete credentials"},
      {"blank auth", {good().server, " ", "n", digest, ""}, "hysteria2: incomplete credentials"},
      {"blank name", {good().server, "a", "\t", digest, ""}, "hysteria2: incomplete credentials"},
  };
  for (const auto& r : rows) EXPECT_EQ(validateClientConfig(r.s).message(), r.err) << r.what;

  struct addr {
    const char* server;
    const char* host;
    int port;
    const char* err;
  } addrs[] = {
      {"203.0.113.20:443", "203.0.113.20", 443, ""},
      {"[2001:db8::20]:8443", "2001:db8::20", 8443, ""},
      {"node.test:65535", "node.test", 65535, ""},
      {"node.test:0", "", 0, "hysteria2: invalid server port \"0\""},
      {"node.test:65536", "", 0, "hysteria2: invalid server port \"65536\""},
      {"node.test:+443", "", 0, "hysteria2: invalid server port \"+443\""},
      {"node.test", "", 0,
       "hysteria2: invalid server address \"node.test\": address node.test: missing port in "
       "address"},
  };
  for (const auto& a : addrs) {
    auto r = splitServerAddress(a.server);
    EXPECT_EQ(r.error().message(), a.err) << a.server;
    if (r.ok()) {
      EXPECT_EQ(r->host, a.host);
      EXPECT_EQ(r->port, a.port);
    }
  }
}

TEST(Hysteria2Config, DocumentHasExactlyTheMembersTheEngineIsGiven) {
  clientSettings s = good();
  s.certificateSHA256 = " " + digest + " ";
  auto doc = buildProxyClientConfig({"2001:db8::20", 443}, 1080, s);
  auto want = nlohmann::json::parse(R"({
    "log": {"loglevel": "warning"},
    "stats": {},
    "policy": {"system": {"statsOutboundUplink": true, "statsOutboundDownlink": true}},
    "inbounds": [{"tag": "apps-socks-in", "listen": "127.0.0.1", "port": 1080,
                  "protocol": "socks", "settings": {"udp": true, "ip": "127.0.0.1"}}],
    "outbounds": [{"tag": "hysteria2-out", "protocol": "hysteria",
      "settings": {"version": 2, "address": "2001:db8::20", "port": 443},
      "streamSettings": {"network": "hysteria", "security": "tls",
        "tlsSettings": {"serverName": "node.test", "alpn": ["h3"], "minVersion": "1.3",
          "maxVersion": "1.3",
          "pinnedPeerCertSha256": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
        "hysteriaSettings": {"version": 2, "auth": "secret", "udpIdleTimeout": 60},
        "finalmask": {"quicParams": {"congestion": "bbr", "keepAlivePeriod": 10,
                                     "maxIdleTimeout": 60}}}}]
  })");
  EXPECT_EQ(doc, want) << doc.dump(2);

  // Any password, a blank one too, brings the one obfuscation element.
  for (const char* password : {" ", "pw"}) {
    s.salamanderPassword = password;
    auto udp = buildProxyClientConfig({"h", 1}, 1,
                                      s)["outbounds"][0]["streamSettings"]["finalmask"]["udp"];
    EXPECT_EQ(udp, nlohmann::json::parse(
                       std::string(R"([{"type":"salamander","settings":{"password":")") + password +
                       R"("}}])"));
  }
}

}  // namespace
}  // namespace tessaline::hysteria2
