// The bridge client's engine document and the instance made of it.
#include <exception>

#include "base/format.h"
#include "platform/proxy/loader.h"
#include "platform/proxy/vless/outbound.h"
#include "vpn/client/cmd/tessaline/tunnel/bridge/reality_bridge_client_windows.h"

namespace tessaline {

// Puts the settings into the JSON tree unchecked and cannot report an error; text that cannot be
// encoded or a document that is refused comes to light in buildInstance.
nlohmann::json buildClientConfig(const std::string& serverHost, int64_t serverPort, int socksPort,
                                 const realityBridgeSettings& s) {
  using json = nlohmann::json;
  json user = {{"id", s.userID}, {"encryption", "none"}, {"flow", "xtls-rprx-vision"}};
  json stream = {{"network", "tcp"},
                 {"security", "reality"},
                 {"realitySettings",
                  {{"show", false},
                   {"serverName", s.serverName},
                   {"fingerprint", "chrome"},
                   {"publicKey", s.publicKey},
                   {"shortId", s.shortID}}}};
  // With no alias the sockopt key is left out altogether, instead of being passed with an empty
  // interface name.
  if (!s.interfaceAlias.empty()) stream["sockopt"] = {{"interface", s.interfaceAlias}};
  // json::array is spelled out for the one-element lists because nlohmann may read plain braces as
  // an object or as the element itself.
  json outbound = {
      {"tag", "reality-out"},
      {"protocol", "vless"},
      {"settings",
       {{"vnext",
         json::array(
             {{{"address", serverHost}, {"port", serverPort}, {"users", json::array({user})}}})}}},
      {"streamSettings", stream}};
  json inbound = {{"tag", "socks-in"},
                  {"listen", "127.0.0.1"},
                  {"port", socksPort},
                  {"protocol", "socks"},
                  {"settings", {{"udp", false}}}};
  return {{"log", {{"loglevel", "warning"}}},
          {"inbounds", json::array({inbound})},
          {"outbounds", json::array({outbound})}};
}

base::Result<std::unique_ptr<proxy::Instance>> buildInstance(const nlohmann::json& document) {
  std::string text;
  try {
    // dump throws where the rest of this path returns results, so the exception is turned into an
    // error here.
    text = document.dump();
  } catch (const std::exception& e) {
    // Texts that are not UTF-8 cannot be encoded.
    return base::errorf("reality: encoding config: %w", base::newError(e.what()));
  }
  // Comes ahead of loadConfig because the document names the vless protocol. It runs again for
  // each instance built.
  proxy::vless::registerOutbound();
  auto config = proxy::loadConfig(text);
  if (!config) return base::errorf("reality: parsing config: %w", config.error());
  auto inst = proxy::Instance::create(std::move(*config));
  if (!inst) return base::errorf("reality: building instance: %w", inst.error());
  return std::move(*inst);
}

}  // namespace tessaline
