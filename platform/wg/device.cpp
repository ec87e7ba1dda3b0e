#include "platform/wg/device.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>

#include "base/format.h"
#include "platform/wg/device_peer.h"

namespace wg {

using namespace std::chrono_literals;

namespace {

constexpr size_t kMaxStaged = 128;
constexpr size_t kBatch = 64;
constexpr size_t kSlots = 4;
constexpr size_t kMaxPacket = 65535;
constexpr auto kInitiationFloodInterval = 20ms;

// Source and destination of an inner packet; false when it is not IP.
bool innerAddresses(const uint8_t* p, size_t n, int& family, const uint8_t*& src,
                    const uint8_t*& dst, size_t& length) {
  if (n < 1) return false;
  int v = p[0] >> 4;
  if (v == 4 && n >= 20) {
    family = 4;
    src = p + 12;
    dst = p + 16;
    length = size_t(p[2]) << 8 | p[3];
    return length >= 20 && length <= n;
  }
  if (v == 6 && n >= 40) {
    family = 6;
    src = p + 8;
    dst = p + 24;
    length = 40 + (size_t(p[4]) << 8 | p[5]);
    return length <= n;
  }
  return false;
}

class SteadyDeviceClock final : public DeviceClock {
 public:
  Clock::time_point now() override { return Clock::now(); }
  bool nextRound(std::stop_token stop) override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, 50ms, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

std::shared_ptr<DeviceClock> steadyDeviceClock() {
  return std::make_shared<SteadyDeviceClock>();
}

Device::Device(std::shared_ptr<Tun> tun, std::shared_ptr<Bind> bind, Logger logger,
               DeviceOptions options)
    : tun_(std::move(tun)),
      bind_(std::move(bind)),
      log_(std::move(logger)),
      options_(std::move(options)),
      obf_(std::make_shared<Obfuscation>()) {
  if (!options_.clock) options_.clock = steadyDeviceClock();
  outPipe_ = std::make_unique<BatchPipe<TunSlot>>(kSlots);
  tunThread_ = std::thread([this] { tunLoop(); });
  sealThread_ = std::thread([this] { sealLoop(); });
  timerThread_ = std::jthread([this](std::stop_token stop) { timerLoop(stop); });
}

Device::~Device() {
  Close();
}

Clock::time_point Device::now() const {
  return options_.clock->now();
}

std::shared_ptr<const Obfuscation> Device::obfuscation() const {
  std::shared_lock lock(mu_);
  return obf_;
}

uint16_t Device::listenPort() const {
  std::shared_lock lock(mu_);
  return boundPort_ ? boundPort_ : listenPort_;
}

bool Device::isClosed() const {
  std::lock_guard lock(stateMu_);
  return closed_;
}

void Device::wait() {
  std::unique_lock lock(stateMu_);
  stateCv_.wait(lock, [&] { return closed_; });
}

base::Error Device::Up() {
  std::lock_guard serial(upMu_);
  {
    std::lock_guard lock(stateMu_);
    if (closed_) return base::newError("device closed");
    if (up_) return base::Error();
  }
  uint16_t port;
  {
    std::shared_lock lock(mu_);
    port = listenPort_;
  }
  auto bound = bind_->open(port);
  if (!bound.ok()) return base::wrap("open udp bind", bound.error());
  {
    std::unique_lock lock(mu_);
    boundPort_ = *bound;
  }
  {
    std::lock_guard lock(stateMu_);
    up_ = true;
  }
  inPipe_ = std::make_unique<BatchPipe<UdpSlot>>(kSlots);
  udpThread_ = std::thread([this, pipe = inPipe_.get()] { udpLoop(pipe); });
  openThread_ = std::thread([this, pipe = inPipe_.get()] { openLoop(pipe); });
  // Peers with a persistent keepalive announce themselves, which starts their handshakes.
  std::vector<PeerPtr> peers;
  {
    std::shared_lock lock(mu_);
    peers = peers_;
  }
  for (auto& p : peers)
    if (p->persistentKeepalive) sendKeepalive(p);
  return base::Error();
}

base::Error Device::Down() {
  std::lock_guard serial(upMu_);
  {
    std::lock_guard lock(stateMu_);
    if (!up_) return base::Error();
    up_ = false;
  }
  bind_->close();
  if (udpThread_.joinable()) udpThread_.join();
  inPipe_->close();
  if (openThread_.joinable()) openThread_.join();
  inPipe_.reset();
  std::shared_lock lock(mu_);
  for (auto& p : peers_) {
    std::lock_guard pl(p->mu);
    clearPeerKeys(*p);
  }
  return base::Error();
}

void Device::Close() {
  {
    std::lock_guard lock(stateMu_);
    if (closed_) return;
  }
  Down();
  {
    std::lock_guard serial(upMu_);
    std::lock_guard lock(stateMu_);
    closed_ = true;
    stopping_ = true;
  }
  stateCv_.notify_all();
  tun_->close();
  outPipe_->close();
  if (tunThread_.joinable()) tunThread_.join();
  if (sealThread_.joinable()) sealThread_.join();
  timerThread_.request_stop();
  if (timerThread_.joinable()) timerThread_.join();
  std::unique_lock lock(mu_);
  for (auto& p : peers_) {
    std::lock_guard pl(p->mu);
    clearPeerKeys(*p);
  }
  identity_.clear();
}

// ---------------------------------------------------------------- indices

uint32_t Device::newIndex(const PeerPtr& peer, std::shared_ptr<Keypair> kp) {
  std::unique_lock lock(indexMu_);
  for (;;) {
    uint32_t idx = randomU32();
    if (idx == 0 || index_.count(idx)) continue;
    index_[idx] = IndexEntry{peer, std::move(kp)};
    return idx;
  }
}

void Device::dropIndex(uint32_t index) {
  if (!index) return;
  std::unique_lock lock(indexMu_);
  index_.erase(index);
}

void Device::clearPeerKeys(Peer& p) {
  for (auto* kp : {&p.current, &p.previous, &p.next}) {
    if (*kp) dropIndex((*kp)->localIndex);
    kp->reset();
  }
  if (p.hs.state != Handshake::State::zeroed) dropIndex(p.hs.localIndex);
  p.hs.clearSecrets();
  p.staged.clear();
  p.retransmitAt.reset();
  p.keepaliveAt.reset();
  p.newHandshakeAt.reset();
  p.zeroKeysAt.reset();
  p.handshakeAttempts = 0;
}

// ---------------------------------------------------------------- sending

void Device::sendRaw(const PeerPtr& peer, uint8_t* data, size_t size, const Endpoint& to) {
  Datagram d;
  d.data = data;
  d.size = size;
  if (auto err = bind_->send(&d, 1, to)) {
    log_.errorf("peer %s: send: %s", toBase64(peer->publicKey), err.message());
    return;
  }
  peer->txBytes += size;
}

void Device::sendInitiation(const PeerPtr& peer, bool retry, const Keypair* renewing) {
  auto obf = obfuscation();
  Identity self;
  {
    std::shared_lock lock(mu_);
    self = identity_;
  }
  std::vector<uint8_t> msg(obf->s[kInitiation] + kInitiationSize);
  Endpoint to;
  {
    std::lock_guard pl(peer->mu);
    auto t = now();
    if (peer->removed || !peer->endpoint.valid()) return;
    // The session this was to renew was renewed since the caller looked.
    if (renewing && peer->current.get() != renewing) return;
    if (!retry && peer->hs.state == Handshake::State::initiationCreated &&
        t - peer->hs.lastSentInitiation < kRekeyTimeout)
      return;
    if (!retry) peer->handshakeAttempts = 0;
    if (peer->hs.state != Handshake::State::zeroed) dropIndex(peer->hs.localIndex);
    uint8_t* m = msg.data() + obf->s[kInitiation];
    uint32_t idx = newIndex(peer, nullptr);
    if (!createInitiation(self, peer->hs, idx, obf->typeValue(kInitiation), m)) {
      dropIndex(idx);
      peer->hs.clearSecrets();
      log_.errorf("peer %s: cannot create handshake initiation", toBase64(peer->publicKey));
      return;
    }
    peer->cookies.addMacs(MutBytes(m, kInitiationSize), t);
    peer->hs.lastSentInitiation = t;
    peer->retransmitAt = t + kRekeyTimeout + jitter();
    peer->keepaliveAt.reset();
    to = peer->endpoint;
  }
  self.clear();
  fillPadding(msg.data(), obf->s[kInitiation]);
  // Signature datagrams, then junk, then the initiation itself.
  std::vector<uint8_t> extra;
  for (auto& sig : obf->i) {
    if (sig.empty()) continue;
    sig.render(extra, signatureCounter_.fetch_add(1) + 1);
    Datagram d{extra.data(), extra.size(), extra.size(), {}};
    bind_->send(&d, 1, to);
  }
  for (uint32_t k = 0; k < obf->jc; k++) {
    extra.resize(randomRange(obf->jmin, obf->jmax));
    randomBytes(extra);
    Datagram d{extra.data(), extra.size(), extra.size(), {}};
    bind_->send(&d, 1, to);
  }
  sendRaw(peer, msg.data(), msg.size(), to);
}

void Device::sendKeepalive(const PeerPtr& peer) {
  {
    std::lock_guard pl(peer->mu);
    if (peer->staged.empty()) peer->staged.emplace_back();
  }
  flushStaged(peer);
}

// Sends what waits for a session, or starts a handshake when there is none.
void Device::flushStaged(const PeerPtr& peer) {
  auto obf = obfuscation();
  int mtu = tun_->mtu();
  std::deque<std::vector<uint8_t>> packets;
  std::shared_ptr<Keypair> kp;
  Endpoint to;
  bool needHandshake = false, renew = false;
  {
    std::lock_guard pl(peer->mu);
    auto t = now();
    if (!peer->usable(peer->current, t) || !peer->endpoint.valid()) {
      needHandshake = true;
    } else {
      kp = peer->current;
      to = peer->endpoint;
      packets.swap(peer->staged);
      renew = kp->initiator &&
              (t - kp->created >= kRekeyAfterTime || kp->sendCounter.load() >= kRekeyAfterMessages);
    }
  }
  if (kp && !packets.empty()) {
    bool data = std::any_of(packets.begin(), packets.end(), [](auto& p) { return !p.empty(); });
    markSent(*peer, data);
    std::vector<uint8_t> buf;
    for (auto& p : packets) {
      size_t s4 = obf->s[kTransport];
      size_t padded = std::min<size_t>((p.size() + 15) & ~size_t(15), size_t(std::max(mtu, 0)));
      if (padded < p.size()) padded = p.size();
      buf.assign(s4 + kTransportHeaderSize + padded + kTagSize, 0);
      uint8_t* hdr = buf.data() + s4;
      // A keepalive has no payload, and an empty vector may have no storage to copy from.
      if (!p.empty()) std::memcpy(hdr + kTransportHeaderSize, p.data(), p.size());
      uint64_t counter = kp->sendCounter.fetch_add(1);
      if (counter >= kRejectAfterMessages) break;
      putU32(hdr, obf->typeValue(kTransport));
      putU32(hdr + 4, kp->remoteIndex);
      putU64(hdr + 8, counter);
      threadAead().seal(kp->sendKey, counter, Bytes(hdr + kTransportHeaderSize, padded), Bytes(),
                        hdr + kTransportHeaderSize);
      fillPadding(buf.data(), s4);
      sendRaw(peer, buf.data(), buf.size(), to);
    }
  }
  if (needHandshake) sendInitiation(peer, false);
  if (renew) sendInitiation(peer, false, kp.get());
}

// Arms the timers of a send before the packets leave, so that an answer always finds them armed.
void Device::markSent(Peer& peer, bool data) {
  std::lock_guard pl(peer.mu);
  auto t = now();
  peer.anyAuthenticatedSent(t);
  if (data) peer.dataSent(t);
}

void Device::sendBatch(Peer& peer, PacketBuf* bufs, size_t count, size_t offset,
                       const Obfuscation& obf, std::vector<Datagram>& out) {
  std::shared_ptr<Keypair> kp;
  Endpoint to;
  bool rekey = false;
  auto t = now();
  {
    std::lock_guard pl(peer.mu);
    if (peer.usable(peer.current, t) && peer.endpoint.valid()) {
      kp = peer.current;
      to = peer.endpoint;
      rekey = kp->initiator &&
              (t - kp->created >= kRekeyAfterTime || kp->sendCounter.load() >= kRekeyAfterMessages);
    } else {
      for (size_t k = 0; k < count; k++) {
        if (peer.staged.size() >= kMaxStaged) peer.staged.pop_front();
        peer.staged.emplace_back(bufs[k].data + offset, bufs[k].data + offset + bufs[k].size);
      }
    }
  }
  PeerPtr self = peer.shared_from_this();
  if (!kp) {
    sendInitiation(self, false);
    return;
  }
  size_t mtu = size_t(std::max(tun_->mtu(), 0));
  size_t s4 = obf.s[kTransport];
  uint64_t first = kp->sendCounter.fetch_add(count);
  out.clear();
  uint64_t bytes = 0;
  for (size_t k = 0; k < count; k++) {
    uint64_t counter = first + k;
    if (counter >= kRejectAfterMessages) break;
    uint8_t* pkt = bufs[k].data + offset;
    size_t len = bufs[k].size;
    size_t padded = std::min((len + 15) & ~size_t(15), mtu);
    if (padded < len) padded = len;
    std::memset(pkt + len, 0, padded - len);
    uint8_t* hdr = pkt - kTransportHeaderSize;
    putU32(hdr, obf.typeValue(kTransport));
    putU32(hdr + 4, kp->remoteIndex);
    putU64(hdr + 8, counter);
    threadAead().seal(kp->sendKey, counter, Bytes(pkt, padded), Bytes(), pkt);
    uint8_t* start = hdr - s4;
    fillPadding(start, s4);
    size_t total = s4 + kTransportHeaderSize + padded + kTagSize;
    out.push_back(Datagram{start, total, total, {}});
    bytes += total;
  }
  if (!out.empty()) {
    markSent(peer, true);
    if (auto err = bind_->send(out.data(), out.size(), to))
      log_.errorf("peer %s: send: %s", toBase64(peer.publicKey), err.message());
    else
      peer.txBytes += bytes;
  }
  if (rekey) sendInitiation(self, false, kp.get());
}

void Device::tunLoop() {
  size_t batch = std::min(kBatch, std::max<size_t>(1, tun_->batchSize()));
  size_t packet = size_t(std::max(tun_->mtu(), 1500)) + 64;
  for (;;) {
    auto k = outPipe_->acquire();
    if (!k) return;
    TunSlot& slot = (*outPipe_)[*k];
    // Room for the usual transport padding from the start, so a new setting rarely finds a batch
    // read without it.
    size_t head = kTransportHeaderSize + std::max<size_t>(obfuscation()->s[kTransport], 1024);
    if (slot.headroom < head || slot.bufs.size() < batch) {
      // Made once, and again only when the transport padding grows.
      slot.headroom = head;
      slot.storage.assign(batch * (head + packet), 0);
      slot.bufs.resize(batch);
      for (size_t j = 0; j < batch; j++) {
        slot.bufs[j].data = slot.storage.data() + j * (head + packet);
        slot.bufs[j].capacity = head + packet - kTagSize - 16;
      }
    }
    auto n = tun_->read(slot.bufs.data(), batch, slot.headroom);
    if (!n.ok()) {
      outPipe_->release(*k);
      if (!isClosed()) log_.errorf("tun read: %s", n.error().message());
      return;
    }
    slot.count = *n;
    outPipe_->submit(*k);
  }
}

void Device::sealLoop() {
  std::vector<Datagram> out;
  out.reserve(kBatch);
  for (;;) {
    auto k = outPipe_->next();
    if (!k) return;
    TunSlot& slot = (*outPipe_)[*k];
    sealSlot(slot, out);
    outPipe_->release(*k);
  }
}

void Device::sealSlot(TunSlot& slot, std::vector<Datagram>& out) {
  {
    std::lock_guard lock(stateMu_);
    if (!up_) return;
  }
  auto obf = obfuscation();
  PacketBuf* bufs = slot.bufs.data();
  size_t n = slot.count, offset = slot.headroom;
  std::shared_lock lock(mu_);
  if (offset < kTransportHeaderSize + obf->s[kTransport]) {
    // Padding grown past the room of this batch: its packets take the slower copying path.
    std::vector<PeerPtr> touched;
    for (size_t k = 0; k < n; k++) {
      int family;
      const uint8_t *src, *dst;
      size_t length;
      if (!innerAddresses(bufs[k].data + offset, bufs[k].size, family, src, dst, length)) continue;
      Peer* peer = allowed_.lookup(family, dst);
      if (!peer) continue;
      std::lock_guard pl(peer->mu);
      if (peer->staged.size() >= kMaxStaged) peer->staged.pop_front();
      peer->staged.emplace_back(bufs[k].data + offset, bufs[k].data + offset + bufs[k].size);
      touched.push_back(peer->shared_from_this());
    }
    lock.unlock();
    for (auto& p : touched) flushStaged(p);
    return;
  }
  // Consecutive packets to one peer go out as one batch.
  size_t k = 0;
  while (k < n) {
    int family;
    const uint8_t *src, *dst;
    size_t length;
    Peer* peer = nullptr;
    if (innerAddresses(bufs[k].data + offset, bufs[k].size, family, src, dst, length))
      peer = allowed_.lookup(family, dst);
    if (!peer) {
      k++;
      continue;
    }
    size_t j = k + 1;
    while (j < n) {
      if (!innerAddresses(bufs[j].data + offset, bufs[j].size, family, src, dst, length) ||
          allowed_.lookup(family, dst) != peer)
        break;
      j++;
    }
    PeerPtr keep = peer->shared_from_this();
    lock.unlock();
    sendBatch(*keep, bufs + k, j - k, offset, *obf, out);
    lock.lock();
    k = j;
  }
}

// ---------------------------------------------------------------- receiving

bool Device::underLoad() {
  std::lock_guard lock(loadMu_);
  auto t = now();
  if (t - loadWindow_ >= 1s) {
    loadWindow_ = t;
    loadCount_ = 0;
  }
  return ++loadCount_ > options_.handshakeLoadLimit;
}

void Device::sendCookieReply(Bytes msg, const Endpoint& from, const Obfuscation& obf) {
  std::vector<uint8_t> out(obf.s[kCookieReply] + kCookieSize);
  uint8_t id[18];
  size_t n = from.identity(id);
  cookieChecker_.createReply(msg, Bytes(id, n), obf.typeValue(kCookieReply),
                             out.data() + obf.s[kCookieReply], now());
  fillPadding(out.data(), obf.s[kCookieReply]);
  Datagram d{out.data(), out.size(), out.size(), {}};
  bind_->send(&d, 1, from);
}

bool Device::admitHandshake(Bytes whole, const Endpoint& from, const Obfuscation& obf, bool load) {
  if (!cookieChecker_.checkMac1(whole)) return false;
  uint8_t id[18];
  size_t idn = from.identity(id);
  if (load && !cookieChecker_.checkMac2(whole, Bytes(id, idn), now())) {
    sendCookieReply(whole, from, obf);
    return false;
  }
  return true;
}

void Device::handleInitiation(uint8_t* msg, const Endpoint& from, const Obfuscation& obf,
                              bool load) {
  Bytes whole(msg, kInitiationSize);
  if (!admitHandshake(whole, from, obf, load)) return;
  Identity self;
  {
    std::shared_lock lock(mu_);
    self = identity_;
  }
  ConsumedInitiation c;
  bool ok = consumeInitiation(self, msg, c);
  self.clear();
  if (!ok) return;
  PeerPtr peer;
  {
    std::shared_lock lock(mu_);
    for (auto& p : peers_)
      if (constantTimeEqual(p->publicKey, c.remoteStatic)) peer = p;
  }
  if (!peer) return;
  std::vector<uint8_t> out(obf.s[kResponse] + kResponseSize);
  {
    std::lock_guard pl(peer->mu);
    auto t = now();
    if (peer->removed) return;
    if (peer->hs.lastInitiationConsumed != Clock::time_point{} &&
        t - peer->hs.lastInitiationConsumed < kInitiationFloodInterval)
      return;
    Handshake hs = peer->hs;
    if (!acceptInitiation(hs, c)) return;
    if (peer->hs.state != Handshake::State::zeroed) dropIndex(peer->hs.localIndex);
    peer->hs = hs;
    hs.clearSecrets();
    peer->hs.lastInitiationConsumed = t;
    peer->endpoint = from;
    peer->rxBytes += obf.s[kInitiation] + kInitiationSize;
    auto kp = std::make_shared<Keypair>();
    uint32_t idx = newIndex(peer, kp);
    uint8_t* m = out.data() + obf.s[kResponse];
    if (!createResponse(peer->hs, idx, obf.typeValue(kResponse), m)) {
      dropIndex(idx);
      peer->hs.clearSecrets();
      return;
    }
    peer->cookies.addMacs(MutBytes(m, kResponseSize), t);
    deriveKeypair(peer->hs, false, *kp, t);
    if (peer->next) dropIndex(peer->next->localIndex);
    peer->next = kp;
    peer->zeroKeysAt = t + 3 * kRejectAfterTime;
    peer->anyAuthenticatedReceived(t);
    peer->anyAuthenticatedSent(t);
  }
  fillPadding(out.data(), obf.s[kResponse]);
  sendRaw(peer, out.data(), out.size(), from);
}

void Device::handleResponse(uint8_t* msg, const Endpoint& from, const Obfuscation& obf, bool load) {
  Bytes whole(msg, kResponseSize);
  if (!admitHandshake(whole, from, obf, load)) return;
  uint32_t receiver = getU32(msg + 8);
  PeerPtr peer;
  {
    std::shared_lock lock(indexMu_);
    auto it = index_.find(receiver);
    if (it == index_.end() || it->second.keypair) return;
    peer = it->second.peer;
  }
  Identity self;
  {
    std::shared_lock lock(mu_);
    self = identity_;
  }
  bool done = false;
  {
    std::lock_guard pl(peer->mu);
    auto t = now();
    if (peer->removed || peer->hs.localIndex != receiver) return;
    bool ok = consumeResponse(self, peer->hs, msg);
    self.clear();
    if (!ok) return;
    auto kp = std::make_shared<Keypair>();
    deriveKeypair(peer->hs, true, *kp, t);
    {
      std::unique_lock lock(indexMu_);
      index_[kp->localIndex] = IndexEntry{peer, kp};
    }
    if (peer->previous) dropIndex(peer->previous->localIndex);
    if (peer->next) dropIndex(peer->next->localIndex);
    peer->next.reset();
    peer->previous = peer->current;
    peer->current = kp;
    peer->endpoint = from;
    peer->rxBytes += obf.s[kResponse] + kResponseSize;
    peer->handshakeComplete();
    peer->zeroKeysAt = t + 3 * kRejectAfterTime;
    peer->anyAuthenticatedReceived(t);
    done = true;
  }
  // Confirms the session to the responder, with the waiting packets or a keepalive.
  if (done) sendKeepalive(peer);
}

void Device::handleCookie(uint8_t* msg) {
  uint32_t receiver = getU32(msg + 4);
  PeerPtr peer;
  {
    std::shared_lock lock(indexMu_);
    auto it = index_.find(receiver);
    if (it == index_.end()) return;
    peer = it->second.peer;
  }
  // Logged once the cookie is stored, so that the next initiation carries it.
  if (peer->cookies.consumeReply(msg, now()))
    log_.verbosef("peer %s: took a cookie reply", toBase64(peer->publicKey));
}

void Device::receiveDatagram(Datagram& d, const Obfuscation& obf, std::vector<PacketBuf>& toTun) {
  size_t offset = 0;
  int kind = obf.classify(d.data, d.size, offset);
  if (kind < 0) return;
  uint8_t* msg = d.data + offset;
  size_t len = d.size - offset;
  if (kind == kInitiation || kind == kResponse) {
    bool load = underLoad();
    if (kind == kInitiation)
      handleInitiation(msg, d.from, obf, load);
    else
      handleResponse(msg, d.from, obf, load);
    return;
  }
  if (kind == kCookieReply) {
    handleCookie(msg);
    return;
  }
  uint32_t receiver = getU32(msg + 4);
  uint64_t counter = getU64(msg + 8);
  PeerPtr peer;
  std::shared_ptr<Keypair> kp;
  {
    std::shared_lock lock(indexMu_);
    auto it = index_.find(receiver);
    if (it == index_.end() || !it->second.keypair) return;
    peer = it->second.peer;
    kp = it->second.keypair;
  }
  auto t = now();
  if (t - kp->created >= kRejectAfterTime) return;
  uint8_t* plain = msg + kTransportHeaderSize;
  size_t plainLen = len - kTransportHeaderSize - kTagSize;
  if (!threadAead().open(kp->recvKey, counter, Bytes(plain, len - kTransportHeaderSize), Bytes(),
                         plain))
    return;
  {
    std::lock_guard lock(kp->replayMu);
    if (!kp->replay.accept(counter, kRejectAfterMessages)) return;
  }
  bool rekey = false, flush = false;
  {
    std::lock_guard pl(peer->mu);
    if (peer->removed) return;
    if (kp == peer->next) {
      flush = !peer->staged.empty();
      if (peer->previous) dropIndex(peer->previous->localIndex);
      peer->previous = peer->current;
      peer->current = kp;
      peer->next.reset();
      peer->handshakeComplete();
    }
    if (!(peer->endpoint == d.from)) peer->endpoint = d.from;  // roaming
    peer->rxBytes += d.size;
    peer->anyAuthenticatedReceived(t);
    if (plainLen) peer->dataReceived(t);
    rekey = kp == peer->current && kp->initiator &&
            t - kp->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout;
  }
  if (flush) flushStaged(peer);
  if (rekey) sendInitiation(peer, false, kp.get());
  if (plainLen == 0) return;  // keepalive
  int family;
  const uint8_t *src, *dst;
  size_t length;
  if (!innerAddresses(plain, plainLen, family, src, dst, length)) return;
  {
    std::shared_lock lock(mu_);
    // A peer may only send from the addresses it is allowed.
    if (allowed_.lookup(family, src) != peer.get()) return;
  }
  toTun.push_back(PacketBuf{plain, length, length});
}

void Device::udpLoop(BatchPipe<UdpSlot>* pipe) {
  size_t batch = std::min(kBatch, std::max<size_t>(1, bind_->batchSize()));
  for (;;) {
    auto k = pipe->acquire();
    if (!k) return;
    UdpSlot& slot = (*pipe)[*k];
    if (slot.msgs.empty()) {
      slot.storage.assign(batch * (kMaxPacket + 1), 0);
      slot.msgs.resize(batch);
      for (size_t j = 0; j < batch; j++) {
        slot.msgs[j].data = slot.storage.data() + j * (kMaxPacket + 1);
        slot.msgs[j].capacity = kMaxPacket;
      }
    }
    auto n = bind_->receive(slot.msgs.data(), batch);
    if (!n.ok()) {
      pipe->release(*k);
      return;
    }
    slot.count = *n;
    pipe->submit(*k);
  }
}

void Device::openLoop(BatchPipe<UdpSlot>* pipe) {
  std::vector<PacketBuf> toTun;
  toTun.reserve(kBatch);
  for (;;) {
    auto k = pipe->next();
    if (!k) return;
    UdpSlot& slot = (*pipe)[*k];
    auto obf = obfuscation();
    toTun.clear();
    for (size_t j = 0; j < slot.count; j++) {
      if (slot.msgs[j].size == 0) continue;
      receiveDatagram(slot.msgs[j], *obf, toTun);
    }
    if (!toTun.empty()) {
      if (auto err = tun_->write(toTun.data(), toTun.size(), 0))
        log_.errorf("tun write: %s", err.message());
    }
    pipe->release(*k);
  }
}

// ---------------------------------------------------------------- timers

void Device::tickPeer(const PeerPtr& peer, Clock::time_point t) {
  bool retransmit = false, keepalive = false, handshake = false;
  {
    std::lock_guard pl(peer->mu);
    if (peer->retransmitAt && t >= *peer->retransmitAt) {
      peer->retransmitAt.reset();
      if (peer->handshakeAttempts >= kMaxHandshakeAttempts) {
        // Given up: what waited is dropped and the keys go in time.
        peer->staged.clear();
        peer->handshakeAttempts = 0;
        if (peer->hs.state != Handshake::State::zeroed) dropIndex(peer->hs.localIndex);
        peer->hs.clearSecrets();
        if (!peer->zeroKeysAt) peer->zeroKeysAt = t + 3 * kRejectAfterTime;
      } else {
        peer->handshakeAttempts++;
        retransmit = true;
      }
    }
    if (peer->keepaliveAt && t >= *peer->keepaliveAt) {
      peer->keepaliveAt.reset();
      keepalive = true;
      if (peer->needAnotherKeepalive) {
        peer->needAnotherKeepalive = false;
        peer->keepaliveAt = t + kKeepaliveTimeout;
      }
    }
    if (peer->newHandshakeAt && t >= *peer->newHandshakeAt) {
      peer->newHandshakeAt.reset();
      handshake = true;
    }
    if (peer->persistentAt && t >= *peer->persistentAt) {
      peer->persistentAt.reset();
      if (peer->persistentKeepalive) keepalive = true;
    }
    if (peer->zeroKeysAt && t >= *peer->zeroKeysAt) {
      peer->zeroKeysAt.reset();
      clearPeerKeys(*peer);
    }
  }
  if (retransmit) sendInitiation(peer, true);
  if (handshake) sendInitiation(peer, false);
  if (keepalive) sendKeepalive(peer);
}

void Device::timerLoop(std::stop_token stop) {
  while (options_.clock->nextRound(stop)) {
    {
      std::lock_guard lock(stateMu_);
      if (stopping_) return;
      if (!up_) continue;
    }
    std::vector<PeerPtr> peers;
    {
      std::shared_lock lock(mu_);
      peers = peers_;
    }
    auto t = now();
    for (auto& p : peers) tickPeer(p, t);
  }
}

}  // namespace wg
