#include "platform/wg/uapi_parse.h"

#include <string>

#include "base/format.h"

namespace wg {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

base::Result<uint64_t> parseNumber(std::string_view key, std::string_view v, uint64_t max) {
  v = trim(v);
  uint64_t n = 0;
  bool ok = !v.empty() && v.size() <= 20;
  for (char c : v) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    uint64_t next = n * 10 + uint64_t(c - '0');
    if (next / 10 != n) ok = false;
    n = next;
  }
  if (!ok || n > max) return base::errorf("invalid %s value %q", std::string(key), std::string(v));
  return n;
}

base::Error expectTrue(std::string_view key, std::string_view value) {
  if (trim(value) == "true") return base::Error();
  return base::errorf("invalid %s value %q", std::string(key), std::string(value));
}

base::Result<SecretKey> parseKey(std::string_view key, std::string_view value) {
  auto k = keyFromHex(trim(value));
  if (!k.ok()) return base::wrap("invalid " + std::string(key), k.error());
  return SecretKey(*k);
}

// The AmneziaWG keys: junk, padding, message types and signature packets.
base::Error parseExtensionKey(Obfuscation& obf, const std::string& key, std::string_view value) {
  if (key == "jc" || key == "jmin" || key == "jmax") {
    auto n = parseNumber(key, value, kMaxDatagram);
    if (!n.ok()) return n.error();
    (key == "jc" ? obf.jc : key == "jmin" ? obf.jmin : obf.jmax) = uint32_t(*n);
    return base::Error();
  }
  size_t k = size_t(key[1] - '1');
  std::string_view v = trim(value);
  if (key[0] == 's') {
    auto n = parseNumber(key, value, kMaxDatagram);
    if (!n.ok()) return n.error();
    obf.s[k] = uint32_t(*n);
  } else if (key[0] == 'h') {
    if (v.empty()) {
      obf.h[k] = HeaderRange{uint32_t(k + 1), uint32_t(k + 1)};
    } else {
      auto r = parseHeaderRange(v);
      if (!r.ok()) return base::wrap("invalid " + key, r.error());
      obf.h[k] = *r;
    }
    obf.hText[k] = std::string(v);
  } else {
    if (v.empty()) {
      obf.i[k] = Signature();
    } else {
      auto sig = parseSignature(v);
      if (!sig.ok()) return base::wrap("invalid " + key, sig.error());
      obf.i[k] = *sig;
    }
    obf.iText[k] = std::string(v);
  }
  return base::Error();
}

bool isExtensionKey(const std::string& key) {
  if (key == "jc" || key == "jmin" || key == "jmax") return true;
  if (key.size() != 2) return false;
  char max = key[0] == 's' || key[0] == 'h' ? '4' : key[0] == 'i' ? '5' : 0;
  return max && key[1] >= '1' && key[1] <= max;
}

base::Error parseDeviceKey(SetRequest& req, Obfuscation& obf, const std::string& key,
                           std::string_view value) {
  if (key == "private_key") {
    auto k = parseKey(key, value);
    if (!k.ok()) return k.error();
    req.privateKey = *k;
  } else if (key == "listen_port") {
    auto n = parseNumber(key, value, 65535);
    if (!n.ok()) return n.error();
    req.listenPort = uint16_t(*n);
  } else if (key == "fwmark") {
    auto n = trim(value).empty() ? base::Result<uint64_t>(0) : parseNumber(key, value, UINT32_MAX);
    if (!n.ok()) return n.error();
    req.fwmark = uint32_t(*n);
  } else if (key == "replace_peers") {
    if (auto err = expectTrue(key, value)) return err;
    req.replacePeers = true;
  } else if (isExtensionKey(key)) {
    if (auto err = parseExtensionKey(obf, key, value)) return err;
    req.obfuscation.emplace();
  } else {
    return base::errorf("unknown device key %q", key);
  }
  return base::Error();
}

base::Error parsePeerKey(PeerChange& peer, const std::string& key, std::string_view value) {
  if (key == "update_only") {
    if (auto err = expectTrue(key, value)) return err;
    peer.updateOnly = true;
  } else if (key == "remove") {
    if (auto err = expectTrue(key, value)) return err;
    peer.remove = true;
  } else if (key == "preshared_key") {
    auto k = parseKey(key, value);
    if (!k.ok()) return k.error();
    peer.presharedKey = *k;
  } else if (key == "endpoint") {
    auto ep = parseEndpoint(trim(value));
    if (!ep.ok()) return ep.error();
    peer.endpoint = *ep;
  } else if (key == "persistent_keepalive_interval") {
    auto n = parseNumber(key, value, 65535);
    if (!n.ok()) return n.error();
    peer.keepalive = uint16_t(*n);
  } else if (key == "replace_allowed_ips") {
    if (auto err = expectTrue(key, value)) return err;
    peer.replaceAllowed = true;
  } else if (key == "allowed_ip") {
    auto p = parseAllowedIp(trim(value));
    if (!p.ok()) return p.error();
    peer.allowed.push_back(*p);
  } else if (key == "protocol_version") {
    if (trim(value) != "1")
      return base::errorf("unsupported protocol_version %q", std::string(value));
  } else {
    return base::errorf("unknown peer key %q", key);
  }
  return base::Error();
}

base::Error parseLine(SetRequest& req, Obfuscation& obf, std::string_view line) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return base::errorf("%q is not key=value", std::string(line));
  std::string key(line.substr(0, eq));
  std::string_view value = line.substr(eq + 1);
  if (key == "public_key") {
    auto k = keyFromHex(trim(value));
    if (!k.ok()) return base::wrap("invalid public_key", k.error());
    req.peers.emplace_back();
    req.peers.back().publicKey = *k;
    return base::Error();
  }
  // Device keys come first; every key after a public_key belongs to that peer.
  if (req.peers.empty()) return parseDeviceKey(req, obf, key, value);
  return parsePeerKey(req.peers.back(), key, value);
}

}  // namespace

base::Result<base::ipPrefix> parseAllowedIp(std::string_view text) {
  auto bad = [&] { return base::errorf("invalid allowed IP %q", std::string(text)); };
  auto slash = text.find('/');
  auto addr = base::ipAddress::parse(text.substr(0, slash));
  if (!addr || !addr->zone().empty()) return bad();
  int bits = addr->bitLen();
  if (slash != std::string_view::npos) {
    // Leading zeros are taken, up to three digits.
    std::string_view b = text.substr(slash + 1);
    if (b.empty() || b.size() > 3) return bad();
    bits = 0;
    for (char c : b) {
      if (c < '0' || c > '9') return bad();
      bits = bits * 10 + (c - '0');
    }
    if (bits > addr->bitLen()) return bad();
  }
  return base::ipPrefix(*addr, bits).masked();
}

base::Result<SetRequest> parseSetRequest(std::string_view text, const Obfuscation& current) {
  SetRequest req;
  Obfuscation obf = current;
  size_t lineNo = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    lineNo++;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      if (text.empty()) break;
      return base::errorf("line %d: empty line", lineNo);
    }
    if (auto err = parseLine(req, obf, line))
      return base::wrap(base::sprintf("line %d", lineNo), err);
  }
  if (req.obfuscation) {
    if (auto err = obf.validate()) return base::wrap("invalid AmneziaWG settings", err);
    req.obfuscation = obf;
  }
  return req;
}

}  // namespace wg
