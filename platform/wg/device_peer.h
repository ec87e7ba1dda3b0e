// Per-peer state of the device, shared by its packet path, timers and text interface.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/wg/cookie.h"
#include "platform/wg/endpoint.h"
#include "platform/wg/noise.h"

namespace wg {

using namespace std::chrono_literals;

constexpr auto kRekeyAfterTime = 120s;
constexpr auto kRejectAfterTime = 180s;
constexpr auto kRekeyTimeout = 5s;
constexpr auto kKeepaliveTimeout = 10s;
constexpr int kMaxHandshakeAttempts = 18;  // 90 s of attempts, 5 s apart

inline Clock::duration jitter() {
  return std::chrono::milliseconds(randomRange(0, 333));
}

struct Peer : std::enable_shared_from_this<Peer> {
  Key publicKey{};
  std::mutex mu;
  Handshake hs;
  CookieGenerator cookies;
  std::shared_ptr<Keypair> current, previous, next;
  Endpoint endpoint;
  uint16_t persistentKeepalive = 0;
  std::atomic<uint64_t> rxBytes{0}, txBytes{0};
  int64_t lastHandshakeSec = 0, lastHandshakeNsec = 0;
  std::deque<std::vector<uint8_t>> staged;
  // Timers: a pending one has a deadline.
  std::optional<Clock::time_point> retransmitAt, keepaliveAt, newHandshakeAt, zeroKeysAt,
      persistentAt;
  bool needAnotherKeepalive = false;
  int handshakeAttempts = 0;
  bool removed = false;

  void anyAuthenticatedTraversal(Clock::time_point t) {
    if (persistentKeepalive) persistentAt = t + std::chrono::seconds(persistentKeepalive);
  }
  void anyAuthenticatedSent(Clock::time_point t) {
    keepaliveAt.reset();
    anyAuthenticatedTraversal(t);
  }
  void anyAuthenticatedReceived(Clock::time_point t) {
    newHandshakeAt.reset();
    anyAuthenticatedTraversal(t);
  }
  void dataSent(Clock::time_point t) {
    if (!newHandshakeAt) newHandshakeAt = t + kKeepaliveTimeout + kRekeyTimeout + jitter();
  }
  void dataReceived(Clock::time_point t) {
    if (!keepaliveAt)
      keepaliveAt = t + kKeepaliveTimeout;
    else
      needAnotherKeepalive = true;
  }
  void handshakeComplete() {
    retransmitAt.reset();
    handshakeAttempts = 0;
    auto wall = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count();
    lastHandshakeSec = ns / 1000000000;
    lastHandshakeNsec = ns % 1000000000;
  }
  bool usable(const std::shared_ptr<Keypair>& kp, Clock::time_point t) const {
    return kp && t - kp->created < kRejectAfterTime &&
           kp->sendCounter.load() < kRejectAfterMessages;
  }
};

}  // namespace wg
