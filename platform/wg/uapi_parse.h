// The "set" text of the configuration interface, parsed and checked before anything changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip_address.h"
#include "platform/wg/crypto.h"
#include "platform/wg/endpoint.h"
#include "platform/wg/obfuscation.h"

namespace wg {

// A key that is wiped wherever a copy of it ends.
struct SecretKey {
  Key key{};
  SecretKey() = default;
  explicit SecretKey(const Key& k) : key(k) {}
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey() { secureZero(key); }
};

struct PeerChange {
  Key publicKey{};
  bool remove = false, updateOnly = false, replaceAllowed = false;
  std::optional<SecretKey> presharedKey;
  std::optional<Endpoint> endpoint;
  std::optional<uint16_t> keepalive;
  std::vector<base::ipPrefix> allowed;
};

struct SetRequest {
  std::optional<SecretKey> privateKey;
  std::optional<uint16_t> listenPort;
  std::optional<uint32_t> fwmark;
  bool replacePeers = false;
  // The whole new set of extension values, when the text named any of them.
  std::optional<Obfuscation> obfuscation;
  std::vector<PeerChange> peers;
};

// An allowed IP: "address" (one host) or "address/bits", without a zone; host
// bits are cleared so that a prefix has one form.
base::Result<base::ipPrefix> parseAllowedIp(std::string_view text);

// Parses lines "key=value"; the extension keys change a copy of current.
base::Result<SetRequest> parseSetRequest(std::string_view text, const Obfuscation& current);

}  // namespace wg
