// The device's text configuration interface.
#include <cerrno>
#include <cstring>

#include "base/exit_steps.h"
#include "base/format.h"
#include "platform/wg/device.h"
#include "platform/wg/device_peer.h"
#include "platform/wg/sys_error.h"

namespace wg {

base::Error Device::IpcSet(std::string_view text) {
  // One set at a time: each starts from what the one before left.
  std::lock_guard serial(setMu_);
  auto req = parseSetRequest(text, *obfuscation());
  if (!req.ok()) return req.error();
  return applySet(*req);
}

base::Error Device::applySet(const SetRequest& req) {
  // The steps that can fail come first, each undone when a later one fails.
  base::ExitSteps undo;
  if (req.fwmark) {
    uint32_t old;
    {
      std::shared_lock lock(mu_);
      old = fwmark_;
    }
    if (*req.fwmark != old) {
      if (auto err = bind_->setMark(*req.fwmark)) return base::wrap("set fwmark", err);
      undo.push("restore fwmark", [this, old] { return bind_->setMark(old); });
    }
  }
  if (req.listenPort) {
    if (auto err = moveListenPort(*req.listenPort)) {
      if (auto undoErr = undo.runAll()) log_.errorf("undo: %s", undoErr.message());
      return base::wrap("set listen_port", err);
    }
  }
  undo.release();
  auto announce = applyConfig(req);
  bool up;
  {
    std::lock_guard lock(stateMu_);
    up = up_;
  }
  if (up)
    for (auto& p : announce) sendKeepalive(p);
  return base::Error();
}

base::Error Device::moveListenPort(uint16_t port) {
  std::lock_guard serial(upMu_);
  bool up;
  {
    std::lock_guard lock(stateMu_);
    up = up_;
  }
  {
    std::unique_lock lock(mu_);
    if (!up) {
      listenPort_ = port;
      boundPort_ = 0;
      return base::Error();
    }
    if (port == listenPort_ || (port && port == boundPort_)) {
      listenPort_ = port;
      return base::Error();
    }
  }
  // The bind opens the new sockets before it lets the old ones go.
  auto bound = bind_->reopen(port);
  if (!bound.ok()) return bound.error();
  std::unique_lock lock(mu_);
  listenPort_ = port;
  boundPort_ = *bound;
  return base::Error();
}

std::vector<Device::PeerPtr> Device::applyConfig(const SetRequest& req) {
  std::vector<PeerPtr> announce;
  std::unique_lock lock(mu_);
  if (req.privateKey) setPrivateKeyLocked(req.privateKey->key);
  if (req.fwmark) fwmark_ = *req.fwmark;
  if (req.obfuscation) obf_ = std::make_shared<Obfuscation>(*req.obfuscation);
  if (req.replacePeers) {
    for (auto& p : std::vector<PeerPtr>(peers_)) removePeerLocked(p);
  }
  for (auto& change : req.peers)
    if (applyPeerChangeLocked(change)) announce.push_back(findPeerLocked(change.publicKey));
  return announce;
}

void Device::setPrivateKeyLocked(const Key& key) {
  identity_.assign(key);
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

Device::PeerPtr Device::findPeerLocked(const Key& publicKey) const {
  for (auto& p : peers_)
    if (p->publicKey == publicKey) return p;
  return nullptr;
}

// True when the peer's persistent keepalive was just turned on, so it should announce itself.
bool Device::applyPeerChangeLocked(const PeerChange& change) {
  PeerPtr peer = findPeerLocked(change.publicKey);
  if (change.remove) {
    if (peer) removePeerLocked(peer);
    return false;
  }
  if (identity_.set && change.publicKey == identity_.pub) return false;
  if (!peer) {
    if (change.updateOnly) return false;
    peer = std::make_shared<Peer>();
    peer->publicKey = change.publicKey;
    peer->hs.setRemote(identity_, change.publicKey);
    peer->cookies.init(change.publicKey);
    peers_.push_back(peer);
  }
  bool announce = false;
  std::lock_guard pl(peer->mu);
  if (change.presharedKey) peer->hs.presharedKey = change.presharedKey->key;
  if (change.endpoint) peer->endpoint = *change.endpoint;
  if (change.keepalive) {
    bool was = peer->persistentKeepalive != 0;
    peer->persistentKeepalive = *change.keepalive;
    if (!*change.keepalive) peer->persistentAt.reset();
    announce = !was && *change.keepalive;
  }
  if (change.replaceAllowed) allowed_.removeValue(peer.get());
  for (auto& p : change.allowed) allowed_.insert(p, peer.get());
  return announce;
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
    allowed_.forEach(
        p.get(), [&](const base::ipPrefix& pre) { out += "allowed_ip=" + pre.String() + "\n"; });
  }
  return out;
}

namespace {

// Answers carry a negative error number, as the reference userspace peer's do and as wg(8) reads
// them.
std::string errnoAnswer(const base::Error& err, int fallback) {
  if (!err) return "errno=0\n\n";
  return base::sprintf("errno=%d\n\n", -sysErrorCode(err).value_or(fallback));
}

}  // namespace

std::string Device::handleControlRequest(std::string_view request) {
  if (request.substr(0, 6) == "get=1\n") {
    auto text = IpcGet();
    if (!text.ok()) return errnoAnswer(text.error(), EIO);
    return *text + errnoAnswer(base::Error(), 0);
  }
  if (request.substr(0, 6) == "set=1\n") {
    std::string_view body = request.substr(6);
    // The request ends at its blank line.
    auto end = body.find("\n\n");
    if (end != std::string_view::npos) body = body.substr(0, end + 1);
    auto err = IpcSet(body);
    if (err) log_.errorf("control set: %s", err.message());
    return errnoAnswer(err, EINVAL);
  }
  log_.errorf("control: unknown operation");
  return errnoAnswer(base::newError("unknown operation"), EINVAL);
}

}  // namespace wg
