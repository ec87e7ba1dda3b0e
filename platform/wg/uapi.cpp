// The device's text configuration interface.
#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>

#include "base/format.h"
#include "platform/wg/device.h"
#include "platform/wg/device_peer.h"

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

struct PeerOp {
  Key publicKey{};
  bool remove = false, updateOnly = false, replaceAllowed = false;
  std::optional<Key> presharedKey;
  std::optional<Endpoint> endpoint;
  std::optional<uint16_t> keepalive;
  std::vector<Prefix> allowed;
  ~PeerOp() {
    if (presharedKey) secureZero(*presharedKey);
  }
};

}  // namespace

base::Error Device::IpcSet(std::string_view text) {
  // Everything is parsed and checked before anything changes.
  std::optional<Key> privateKey;
  std::optional<uint16_t> port;
  std::optional<uint32_t> fwmark;
  bool replacePeers = false;
  Obfuscation obf = *obfuscation();
  bool obfChanged = false;
  std::vector<PeerOp> ops;
  struct Wipe {
    std::optional<Key>& k;
    ~Wipe() {
      if (k) secureZero(*k);
    }
  } wipe{privateKey};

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
    size_t eq = line.find('=');
    if (eq == std::string_view::npos)
      return base::errorf("line %d: %q is not key=value", lineNo, std::string(line));
    std::string key(line.substr(0, eq));
    std::string_view value = line.substr(eq + 1);
    auto fail = [&](const base::Error& e) {
      return base::wrap(base::sprintf("line %d", lineNo), e);
    };

    if (key == "public_key") {
      auto k = keyFromHex(trim(value));
      if (!k.ok()) return fail(base::wrap("invalid public_key", k.error()));
      ops.emplace_back();
      ops.back().publicKey = *k;
      continue;
    }
    if (ops.empty()) {
      if (key == "private_key") {
        auto k = keyFromHex(trim(value));
        if (!k.ok()) return fail(base::wrap("invalid private_key", k.error()));
        privateKey = *k;
      } else if (key == "listen_port") {
        auto n = parseNumber(key, value, 65535);
        if (!n.ok()) return fail(n.error());
        port = uint16_t(*n);
      } else if (key == "fwmark") {
        auto n =
            trim(value).empty() ? base::Result<uint64_t>(0) : parseNumber(key, value, UINT32_MAX);
        if (!n.ok()) return fail(n.error());
        fwmark = uint32_t(*n);
      } else if (key == "replace_peers") {
        if (trim(value) != "true")
          return fail(base::errorf("invalid replace_peers value %q", std::string(value)));
        replacePeers = true;
      } else if (key == "jc" || key == "jmin" || key == "jmax") {
        auto n = parseNumber(key, value, kMaxDatagram);
        if (!n.ok()) return fail(n.error());
        (key == "jc" ? obf.jc : key == "jmin" ? obf.jmin : obf.jmax) = uint32_t(*n);
        obfChanged = true;
      } else if (key.size() == 2 && key[0] == 's' && key[1] >= '1' && key[1] <= '4') {
        auto n = parseNumber(key, value, kMaxDatagram);
        if (!n.ok()) return fail(n.error());
        obf.s[size_t(key[1] - '1')] = uint32_t(*n);
        obfChanged = true;
      } else if (key.size() == 2 && key[0] == 'h' && key[1] >= '1' && key[1] <= '4') {
        size_t k = size_t(key[1] - '1');
        std::string_view v = trim(value);
        if (v.empty()) {
          obf.h[k] = HeaderRange{uint32_t(k + 1), uint32_t(k + 1)};
        } else {
          auto r = parseHeaderRange(v);
          if (!r.ok()) return fail(base::wrap("invalid " + key, r.error()));
          obf.h[k] = *r;
        }
        obf.hText[k] = std::string(v);
        obfChanged = true;
      } else if (key.size() == 2 && key[0] == 'i' && key[1] >= '1' && key[1] <= '5') {
        size_t k = size_t(key[1] - '1');
        std::string_view v = trim(value);
        if (v.empty()) {
          obf.i[k] = Signature();
        } else {
          auto sig = parseSignature(v);
          if (!sig.ok()) return fail(base::wrap("invalid " + key, sig.error()));
          obf.i[k] = *sig;
        }
        obf.iText[k] = std::string(v);
        obfChanged = true;
      } else {
        return fail(base::errorf("unknown device key %q", key));
      }
      continue;
    }
    PeerOp& op = ops.back();
    if (key == "update_only") {
      if (trim(value) != "true")
        return fail(base::errorf("invalid update_only value %q", std::string(value)));
      op.updateOnly = true;
    } else if (key == "remove") {
      if (trim(value) != "true")
        return fail(base::errorf("invalid remove value %q", std::string(value)));
      op.remove = true;
    } else if (key == "preshared_key") {
      auto k = keyFromHex(trim(value));
      if (!k.ok()) return fail(base::wrap("invalid preshared_key", k.error()));
      op.presharedKey = *k;
    } else if (key == "endpoint") {
      auto ep = parseEndpoint(trim(value));
      if (!ep.ok()) return fail(ep.error());
      op.endpoint = *ep;
    } else if (key == "persistent_keepalive_interval") {
      auto n = parseNumber(key, value, 65535);
      if (!n.ok()) return fail(n.error());
      op.keepalive = uint16_t(*n);
    } else if (key == "replace_allowed_ips") {
      if (trim(value) != "true")
        return fail(base::errorf("invalid replace_allowed_ips value %q", std::string(value)));
      op.replaceAllowed = true;
    } else if (key == "allowed_ip") {
      auto p = parsePrefix(trim(value));
      if (!p.ok()) return fail(p.error());
      op.allowed.push_back(*p);
    } else if (key == "protocol_version") {
      if (trim(value) != "1")
        return fail(base::errorf("unsupported protocol_version %q", std::string(value)));
    } else {
      return fail(base::errorf("unknown peer key %q", key));
    }
  }
  if (obfChanged)
    if (auto err = obf.validate()) return base::wrap("invalid AmneziaWG settings", err);

  // Apply.
  std::vector<PeerPtr> announce;
  bool rebind = false;
  {
    std::unique_lock lock(mu_);
    if (privateKey) {
      identity_.assign(*privateKey);
      cookieChecker_.init(identity_.pub);
      for (auto& p : std::vector<PeerPtr>(peers_)) {
        std::lock_guard pl(p->mu);
        // A peer with our own key cannot be talked to.
        if (identity_.set && p->publicKey == identity_.pub) {
          p->removed = true;
          clearPeerKeys(*p);
          continue;
        }
        clearPeerKeys(*p);
        p->hs.setRemote(identity_, p->publicKey);
      }
      std::erase_if(peers_, [&](const PeerPtr& p) {
        if (!p->removed) return false;
        allowed_.removeValue(p.get());
        return true;
      });
    }
    if (port && *port != listenPort_) {
      listenPort_ = *port;
      rebind = true;
    }
    if (fwmark) fwmark_ = *fwmark;
    if (obfChanged) obf_ = std::make_shared<Obfuscation>(obf);
    if (replacePeers) {
      for (auto& p : std::vector<PeerPtr>(peers_)) removePeerLocked(p);
    }
    for (auto& op : ops) {
      PeerPtr peer;
      for (auto& p : peers_)
        if (p->publicKey == op.publicKey) peer = p;
      if (op.remove) {
        if (peer) removePeerLocked(peer);
        continue;
      }
      if (identity_.set && op.publicKey == identity_.pub) continue;
      if (!peer) {
        if (op.updateOnly) continue;
        peer = std::make_shared<Peer>();
        peer->publicKey = op.publicKey;
        peer->hs.setRemote(identity_, op.publicKey);
        peer->cookies.init(op.publicKey);
        peers_.push_back(peer);
      }
      std::lock_guard pl(peer->mu);
      if (op.presharedKey) peer->hs.presharedKey = *op.presharedKey;
      if (op.endpoint) peer->endpoint = *op.endpoint;
      if (op.keepalive) {
        bool was = peer->persistentKeepalive != 0;
        peer->persistentKeepalive = *op.keepalive;
        if (!*op.keepalive) peer->persistentAt.reset();
        if (!was && *op.keepalive) announce.push_back(peer);
      }
      if (op.replaceAllowed) allowed_.removeValue(peer.get());
      for (auto& p : op.allowed) allowed_.insert(p, peer.get());
    }
  }
  bool up;
  {
    std::lock_guard lock(stateMu_);
    up = up_;
  }
  if (up && rebind) {
    Down();
    if (auto err = Up()) return base::wrap("rebind", err);
  } else if (up) {
    for (auto& p : announce) sendKeepalive(p);
  }
  return base::Error();
}

void Device::removePeerLocked(const PeerPtr& peer) {
  std::lock_guard pl(peer->mu);
  peer->removed = true;
  clearPeerKeys(*peer);
  secureZero(peer->hs.presharedKey);
  allowed_.removeValue(peer.get());
  std::erase(peers_, peer);
}

base::Result<std::string> Device::IpcGet() {
  std::string out;
  std::shared_lock lock(mu_);
  if (identity_.set) out += "private_key=" + toHex(identity_.priv) + "\n";
  out += base::sprintf("listen_port=%d\n", boundPort_ ? boundPort_ : listenPort_);
  if (fwmark_) out += base::sprintf("fwmark=%d\n", fwmark_);
  const Obfuscation& o = *obf_;
  if (!o.plain()) {
    out += base::sprintf("jc=%d\njmin=%d\njmax=%d\n", o.jc, o.jmin, o.jmax);
    for (int k = 0; k < 4; k++) out += base::sprintf("s%d=%d\n", k + 1, o.s[size_t(k)]);
    for (int k = 0; k < 4; k++) {
      const HeaderRange& r = o.h[size_t(k)];
      if (r.lo == r.hi)
        out += base::sprintf("h%d=%d\n", k + 1, r.lo);
      else
        out += base::sprintf("h%d=%d-%d\n", k + 1, r.lo, r.hi);
    }
    for (int k = 0; k < 5; k++)
      if (!o.iText[size_t(k)].empty()) out += base::sprintf("i%d=%s\n", k + 1, o.iText[size_t(k)]);
  }
  for (auto& p : peers_) {
    std::lock_guard pl(p->mu);
    out += "public_key=" + toHex(p->publicKey) + "\n";
    out += "preshared_key=" + toHex(p->hs.presharedKey) + "\n";
    out += "protocol_version=1\n";
    if (p->endpoint.valid()) out += "endpoint=" + p->endpoint.String() + "\n";
    out += base::sprintf("last_handshake_time_sec=%d\n", p->lastHandshakeSec);
    out += base::sprintf("last_handshake_time_nsec=%d\n", p->lastHandshakeNsec);
    out += base::sprintf("tx_bytes=%d\n", p->txBytes.load());
    out += base::sprintf("rx_bytes=%d\n", p->rxBytes.load());
    out += base::sprintf("persistent_keepalive_interval=%d\n", p->persistentKeepalive);
    allowed_.forEach(p.get(),
                     [&](const Prefix& pre) { out += "allowed_ip=" + pre.String() + "\n"; });
  }
  return out;
}

std::string Device::handleControlRequest(std::string_view request) {
  if (request.substr(0, 6) == "get=1\n") {
    auto text = IpcGet();
    if (!text.ok()) return base::sprintf("errno=%d\n\n", EIO);
    return *text + "errno=0\n\n";
  }
  if (request.substr(0, 6) == "set=1\n") {
    std::string_view body = request.substr(6);
    // The request ends at its blank line.
    auto end = body.find("\n\n");
    if (end != std::string_view::npos) body = body.substr(0, end + 1);
    if (auto err = IpcSet(body)) {
      log_.errorf("control set: %s", err.message());
      return base::sprintf("errno=%d\n\n", EINVAL);
    }
    return "errno=0\n\n";
  }
  return base::sprintf("errno=%d\n\n", EINVAL);
}

}  // namespace wg
