// The Noise_IKpsk2 handshake of the tunnel protocol and the session keys it yields.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "platform/wg/crypto.h"
#include "platform/wg/replay.h"

namespace wg {

constexpr uint32_t kInitiationType = 1;
constexpr uint32_t kResponseType = 2;
constexpr uint32_t kCookieType = 3;
constexpr uint32_t kTransportType = 4;

constexpr size_t kInitiationSize = 148;
constexpr size_t kResponseSize = 92;
constexpr size_t kCookieSize = 64;
constexpr size_t kTransportHeaderSize = 16;
constexpr size_t kTransportMinSize = kTransportHeaderSize + kTagSize;
constexpr size_t kTimestampSize = 12;

constexpr uint64_t kRekeyAfterMessages = uint64_t(1) << 60;
constexpr uint64_t kRejectAfterMessages = UINT64_MAX - (uint64_t(1) << 13);

using Clock = std::chrono::steady_clock;

inline void putU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline uint32_t getU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void putU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}
inline uint64_t getU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

struct Identity {
  Key priv{};
  Key pub{};
  bool set = false;
  void assign(const Key& k);
  void clear();
};

// The session keys of one completed handshake.
struct Keypair {
  Key sendKey{};
  Key recvKey{};
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
  bool initiator = false;
  Clock::time_point created{};
  std::atomic<uint64_t> sendCounter{0};
  std::mutex replayMu;
  ReplayFilter replay;
  ~Keypair();
};

// One peer's side of the handshake.
struct Handshake {
  enum class State { zeroed, initiationCreated, initiationConsumed, responseCreated };
  State state = State::zeroed;
  Key remoteStatic{};
  Key presharedKey{};
  Key precomputedStaticStatic{};
  bool staticStaticValid = false;
  Key hash{};
  Key chainKey{};
  Key localEphemeral{};
  Key remoteEphemeral{};
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
  uint8_t lastTimestamp[kTimestampSize] = {};      // newest received
  uint8_t lastSentTimestamp[kTimestampSize] = {};  // newest sent
  Clock::time_point lastInitiationConsumed{};
  Clock::time_point lastSentInitiation{};
  void clearSecrets();
  void setRemote(const Identity& self, const Key& remote);
};

// TAI64N of now, with the low bits of the nanoseconds dropped so it does not time the sender.
void tai64nNow(uint8_t out[kTimestampSize]);

// Fills out[0..116) of an initiation (mac fields are left to the cookie code).
bool createInitiation(const Identity& self, Handshake& hs, uint32_t localIndex, uint32_t typeValue,
                      uint8_t out[kInitiationSize]);

// What a received initiation says before the peer is known.
struct ConsumedInitiation {
  Key remoteStatic{};
  Key hash{};
  Key chainKey{};
  Key remoteEphemeral{};
  uint32_t senderIndex = 0;
  uint8_t sealedTimestamp[kTimestampSize + kTagSize] = {};
  ~ConsumedInitiation();
};
bool consumeInitiation(const Identity& self, const uint8_t msg[kInitiationSize],
                       ConsumedInitiation& out);
// Opens the timestamp with the peer's keys, refuses one not newer than the last, and moves the
// state into hs.
bool acceptInitiation(Handshake& hs, ConsumedInitiation& c);

bool createResponse(Handshake& hs, uint32_t localIndex, uint32_t typeValue,
                    uint8_t out[kResponseSize]);
bool consumeResponse(const Identity& self, Handshake& hs, const uint8_t msg[kResponseSize]);

// Derives the keypair after createResponse (responder) or consumeResponse (initiator) and zeroes
// the handshake.
void deriveKeypair(Handshake& hs, bool initiator, Keypair& kp, Clock::time_point now);

}  // namespace wg
