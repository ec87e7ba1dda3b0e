#include "vpn/core/pkg/hysteria2/client_config.h"

#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "base/hex.h"
#include "base/host_port.h"
#include "base/strings.h"

namespace tessaline::hysteria2 {
namespace {

bool decimalPort(const std::string& text, uint16_t& port) {
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
    return false;
  int v = std::stoi(text);
  if (v < 1 || v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

nlohmann::json streamSettings(const clientSettings& s) {
  nlohmann::json finalmask = {
      {"quicParams", {{"congestion", "bbr"}, {"keepAlivePeriod", 10}, {"maxIdleTimeout", 60}}}};
  if (!s.salamanderPassword.empty())
    finalmask["udp"] = nlohmann::json::array(
        {{{"type", "salamander"}, {"settings", {{"password", s.salamanderPassword}}}}});
  return {{"network", "hysteria"},
          {"security", "tls"},
          {"tlsSettings",
           {{"serverName", s.serverName},
            {"alpn", {"h3"}},
            {"minVersion", "1.3"},
            {"maxVersion", "1.3"},
            {"pinnedPeerCertSha256", normalizedCertificateDigest(s.certificateSHA256)}}},
          {"hysteriaSettings", {{"version", 2}, {"auth", s.auth}, {"udpIdleTimeout", 60}}},
          {"finalmask", finalmask}};
}

nlohmann::json hysteriaOutbound(const serverAddress& server, const clientSettings& s) {
  return {{"tag", "hysteria2-out"},
          {"protocol", "hysteria"},
          {"settings", {{"version", 2}, {"address", server.host}, {"port", server.port}}},
          {"streamSettings", streamSettings(s)}};
}

}  // namespace

base::Result<serverAddress> splitServerAddress(const std::string& server) {
  std::string host, port;
  if (auto err = base::splitHostPort(server, host, port))
    return base::errorf("hysteria2: invalid server address %q: %w", server, err);
  serverAddress out{host, 0};
  if (!decimalPort(port, out.port)) return base::errorf("hysteria2: invalid server port %q", port);
  return out;
}

std::string normalizedCertificateDigest(const std::string& digest) {
  return base::toLowerASCII(base::trimSpace(digest));
}

// The digest is checked as a digest, not only by its length: the engine pins
// exactly what it is given, so anything else could never match a server.
base::Error validateClientConfig(const clientSettings& s) {
  if (base::trimSpace(s.auth).empty() || base::trimSpace(s.serverName).empty() ||
      !base::isSHA256Hex(s.certificateSHA256))
    return base::newError("hysteria2: incomplete credentials");
  return {};
}

nlohmann::json buildProxyClientConfig(const serverAddress& server, int socksPort,
                                      const clientSettings& s) {
  return {
      {"log", {{"loglevel", "warning"}}},
      {"stats", nlohmann::json::object()},
      {"policy", {{"system", {{"statsOutboundUplink", true}, {"statsOutboundDownlink", true}}}}},
      {"inbounds",
       {{{"tag", "apps-socks-in"},
         {"listen", "127.0.0.1"},
         {"port", socksPort},
         {"protocol", "socks"},
         {"settings", {{"udp", true}, {"ip", "127.0.0.1"}}}}}},
      {"outbounds", {hysteriaOutbound(server, s)}}};
}

}  // namespace tessaline::hysteria2
