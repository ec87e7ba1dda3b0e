#include "platform/wg/noise.h"

#include <chrono>
#include <cstring>

namespace wg {
namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

Bytes sv(std::string_view s) {
  return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

const Key& initialChainKey() {
  static const Key k = hash({sv(kConstruction)});
  return k;
}
const Key& initialHash() {
  static const Key h = hash({initialChainKey(), sv(kIdentifier)});
  return h;
}

void mixHash(Key& h, Bytes data) {
  h = hash({h, data});
}

struct Scoped {
  Key k{};
  ~Scoped() { secureZero(k); }
};

}  // namespace

void Identity::assign(const Key& k) {
  priv = k;
  pub = publicKey(k);
  set = !isZero(k);
}

void Identity::clear() {
  secureZero(priv);
  pub = {};
  set = false;
}

Keypair::~Keypair() {
  secureZero(sendKey);
  secureZero(recvKey);
}

ConsumedInitiation::~ConsumedInitiation() {
  secureZero(hash);
  secureZero(chainKey);
}

void Handshake::clearSecrets() {
  secureZero(hash);
  secureZero(chainKey);
  secureZero(localEphemeral);
  remoteEphemeral = {};
  localIndex = 0;
  state = State::zeroed;
}

void Handshake::setRemote(const Identity& self, const Key& remote) {
  remoteStatic = remote;
  staticStaticValid = self.set && dh(precomputedStaticStatic, self.priv, remote);
}

void tai64nNow(uint8_t out[kTimestampSize]) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  uint64_t secs = uint64_t(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  uint32_t nanos =
      uint32_t(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() % 1000000000);
  nanos &= ~uint32_t(0xFFFFFF);  // keep about 16 ms of resolution
  uint64_t tai = (uint64_t(1) << 62) + 10 + secs;
  for (int i = 0; i < 8; i++) out[i] = uint8_t(tai >> (56 - 8 * i));
  for (int i = 0; i < 4; i++) out[8 + i] = uint8_t(nanos >> (24 - 8 * i));
}

bool createInitiation(const Identity& self, Handshake& hs, uint32_t localIndex, uint32_t typeValue,
                      uint8_t out[kInitiationSize]) {
  if (!self.set || !hs.staticStaticValid) return false;
  std::memset(out, 0, kInitiationSize);
  putU32(out, typeValue);
  putU32(out + 4, localIndex);
  hs.chainKey = initialChainKey();
  hs.hash = hash({initialHash(), hs.remoteStatic});
  hs.localEphemeral = generatePrivateKey();
  Key epub = publicKey(hs.localEphemeral);
  std::memcpy(out + 8, epub.data(), 32);
  kdf(hs.chainKey, epub, &hs.chainKey);
  mixHash(hs.hash, epub);
  Scoped k, ss;
  if (!dh(ss.k, hs.localEphemeral, hs.remoteStatic)) return false;
  kdf(hs.chainKey, ss.k, &hs.chainKey, &k.k);
  if (!threadAead().seal(k.k, 0, self.pub, hs.hash, out + 40)) return false;
  mixHash(hs.hash, Bytes(out + 40, 48));
  kdf(hs.chainKey, hs.precomputedStaticStatic, &hs.chainKey, &k.k);
  uint8_t ts[kTimestampSize];
  tai64nNow(ts);
  // Initiations closer together than the timestamp's resolution still count up.
  if (std::memcmp(ts, hs.lastSentTimestamp, kTimestampSize) <= 0) {
    std::memcpy(ts, hs.lastSentTimestamp, kTimestampSize);
    for (int i = kTimestampSize - 1; i >= 0 && ++ts[i] == 0; i--) {
    }
  }
  std::memcpy(hs.lastSentTimestamp, ts, kTimestampSize);
  if (!threadAead().seal(k.k, 0, Bytes(ts, sizeof ts), hs.hash, out + 88)) return false;
  mixHash(hs.hash, Bytes(out + 88, 28));
  hs.localIndex = localIndex;
  hs.state = Handshake::State::initiationCreated;
  return true;
}

bool consumeInitiation(const Identity& self, const uint8_t msg[kInitiationSize],
                       ConsumedInitiation& out) {
  if (!self.set) return false;
  out.senderIndex = getU32(msg + 4);
  std::memcpy(out.remoteEphemeral.data(), msg + 8, 32);
  out.chainKey = initialChainKey();
  out.hash = hash({initialHash(), self.pub});
  kdf(out.chainKey, out.remoteEphemeral, &out.chainKey);
  mixHash(out.hash, out.remoteEphemeral);
  Scoped k, ss;
  if (!dh(ss.k, self.priv, out.remoteEphemeral)) return false;
  kdf(out.chainKey, ss.k, &out.chainKey, &k.k);
  if (!threadAead().open(k.k, 0, Bytes(msg + 40, 48), out.hash, out.remoteStatic.data()))
    return false;
  mixHash(out.hash, Bytes(msg + 40, 48));
  // The timestamp is opened in acceptInitiation, once the peer's static key is known.
  std::memcpy(out.sealedTimestamp, msg + 88, sizeof out.sealedTimestamp);
  return true;
}

bool acceptInitiation(Handshake& hs, ConsumedInitiation& c) {
  if (!hs.staticStaticValid) return false;
  Scoped k;
  Key ck;
  kdf(c.chainKey, hs.precomputedStaticStatic, &ck, &k.k);
  uint8_t ts[kTimestampSize];
  bool ok =
      threadAead().open(k.k, 0, Bytes(c.sealedTimestamp, sizeof c.sealedTimestamp), c.hash, ts);
  // Replays of an old initiation carry an old timestamp.
  if (ok) ok = std::memcmp(ts, hs.lastTimestamp, kTimestampSize) > 0;
  if (ok) {
    hs.chainKey = ck;
    hs.hash = hash({c.hash, Bytes(c.sealedTimestamp, sizeof c.sealedTimestamp)});
    hs.remoteEphemeral = c.remoteEphemeral;
    hs.remoteIndex = c.senderIndex;
    std::memcpy(hs.lastTimestamp, ts, kTimestampSize);
    hs.state = Handshake::State::initiationConsumed;
  }
  secureZero(ck);
  return ok;
}

bool createResponse(Handshake& hs, uint32_t localIndex, uint32_t typeValue,
                    uint8_t out[kResponseSize]) {
  if (hs.state != Handshake::State::initiationConsumed) return false;
  std::memset(out, 0, kResponseSize);
  putU32(out, typeValue);
  putU32(out + 4, localIndex);
  putU32(out + 8, hs.remoteIndex);
  hs.localEphemeral = generatePrivateKey();
  Key epub = publicKey(hs.localEphemeral);
  std::memcpy(out + 12, epub.data(), 32);
  kdf(hs.chainKey, epub, &hs.chainKey);
  mixHash(hs.hash, epub);
  Scoped ss, tau, k;
  if (!dh(ss.k, hs.localEphemeral, hs.remoteEphemeral)) return false;
  kdf(hs.chainKey, ss.k, &hs.chainKey);
  if (!dh(ss.k, hs.localEphemeral, hs.remoteStatic)) return false;
  kdf(hs.chainKey, ss.k, &hs.chainKey);
  kdf(hs.chainKey, hs.presharedKey, &hs.chainKey, &tau.k, &k.k);
  mixHash(hs.hash, tau.k);
  if (!threadAead().seal(k.k, 0, Bytes(), hs.hash, out + 44)) return false;
  mixHash(hs.hash, Bytes(out + 44, 16));
  hs.localIndex = localIndex;
  hs.state = Handshake::State::responseCreated;
  return true;
}

bool consumeResponse(const Identity& self, Handshake& hs, const uint8_t msg[kResponseSize]) {
  if (hs.state != Handshake::State::initiationCreated || !self.set) return false;
  Key eR;
  std::memcpy(eR.data(), msg + 12, 32);
  Key ck = hs.chainKey, h = hs.hash;
  kdf(ck, eR, &ck);
  mixHash(h, eR);
  Scoped ss, tau, k;
  bool ok = dh(ss.k, hs.localEphemeral, eR);
  if (ok) {
    kdf(ck, ss.k, &ck);
    ok = dh(ss.k, self.priv, eR);
  }
  if (ok) {
    kdf(ck, ss.k, &ck);
    kdf(ck, hs.presharedKey, &ck, &tau.k, &k.k);
    mixHash(h, tau.k);
    uint8_t empty[1];
    ok = threadAead().open(k.k, 0, Bytes(msg + 44, 16), h, empty);
  }
  if (ok) {
    mixHash(h, Bytes(msg + 44, 16));
    hs.chainKey = ck;
    hs.hash = h;
    hs.remoteEphemeral = eR;
    hs.remoteIndex = getU32(msg + 4);
  }
  secureZero(ck);
  secureZero(h);
  return ok;
}

void deriveKeypair(Handshake& hs, bool initiator, Keypair& kp, Clock::time_point now) {
  Key a, b;
  kdf(hs.chainKey, Bytes(), &a, &b);
  kp.sendKey = initiator ? a : b;
  kp.recvKey = initiator ? b : a;
  kp.localIndex = hs.localIndex;
  kp.remoteIndex = hs.remoteIndex;
  kp.initiator = initiator;
  kp.created = now;
  kp.sendCounter = 0;
  kp.replay.reset();
  secureZero(a);
  secureZero(b);
  hs.clearSecrets();
}

}  // namespace wg
