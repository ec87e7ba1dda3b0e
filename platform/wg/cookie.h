// MAC1/MAC2 of handshake messages and the cookie replies a busy responder sends.
#pragma once

#include <mutex>

#include "platform/wg/noise.h"

namespace wg {

constexpr auto kCookieRefresh = std::chrono::seconds(120);

// The receiving side: checks the MACs of handshake messages addressed to us and makes cookies.
class CookieChecker {
 public:
  void init(const Key& ownPublic);
  // msg is a whole handshake message (padding removed).
  bool checkMac1(Bytes msg) const;
  bool checkMac2(Bytes msg, Bytes source, Clock::time_point now);
  void createReply(Bytes msg, Bytes source, uint32_t typeValue, uint8_t out[kCookieSize],
                   Clock::time_point now);

 private:
  Mac cookieFor(Bytes source, Clock::time_point now);
  mutable std::mutex mu_;
  Key mac1Key_{};
  Key encryptionKey_{};
  Key secret_{};
  Clock::time_point secretSet_{};
  bool secretValid_ = false;
};

// The sending side, one per peer: adds the MACs and takes the peer's cookie replies.
class CookieGenerator {
 public:
  void init(const Key& peerPublic);
  void addMacs(MutBytes msg, Clock::time_point now);
  bool consumeReply(const uint8_t msg[kCookieSize], Clock::time_point now);

 private:
  std::mutex mu_;
  Key mac1Key_{};
  Key decryptionKey_{};
  Mac cookie_{};
  Clock::time_point cookieSet_{};
  bool cookieValid_ = false;
  Mac lastMac1_{};
  bool haveLastMac1_ = false;
};

}  // namespace wg
