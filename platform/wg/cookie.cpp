#include "platform/wg/cookie.h"

#include <cstring>

namespace wg {
namespace {

Bytes label(const char* s) {
  return Bytes(reinterpret_cast<const uint8_t*>(s), 8);
}

}  // namespace

void CookieChecker::init(const Key& ownPublic) {
  std::lock_guard lock(mu_);
  mac1Key_ = hash({label("mac1----"), ownPublic});
  encryptionKey_ = hash({label("cookie--"), ownPublic});
  secretValid_ = false;
}

bool CookieChecker::checkMac1(Bytes msg) const {
  if (msg.size() < 2 * kMacSize) return false;
  std::lock_guard lock(mu_);
  Mac m = mac(mac1Key_, msg.first(msg.size() - 2 * kMacSize));
  return constantTimeEqual(m, msg.subspan(msg.size() - 2 * kMacSize, kMacSize));
}

Mac CookieChecker::cookieFor(Bytes source, Clock::time_point now) {
  if (!secretValid_ || now - secretSet_ > kCookieRefresh) {
    randomBytes(secret_);
    secretSet_ = now;
    secretValid_ = true;
  }
  return mac(secret_, source);
}

bool CookieChecker::checkMac2(Bytes msg, Bytes source, Clock::time_point now) {
  if (msg.size() < 2 * kMacSize) return false;
  std::lock_guard lock(mu_);
  Mac cookie = cookieFor(source, now);
  Mac m = mac(cookie, msg.first(msg.size() - kMacSize));
  return constantTimeEqual(m, msg.subspan(msg.size() - kMacSize, kMacSize));
}

void CookieChecker::createReply(Bytes msg, Bytes source, uint32_t typeValue,
                                uint8_t out[kCookieSize], Clock::time_point now) {
  std::lock_guard lock(mu_);
  Mac cookie = cookieFor(source, now);
  std::memset(out, 0, kCookieSize);
  putU32(out, typeValue);
  std::memcpy(out + 4, msg.data() + 4, 4);  // the sender index of the message answered
  randomBytes(MutBytes(out + 8, kXNonceSize));
  Bytes mac1 = msg.subspan(msg.size() - 2 * kMacSize, kMacSize);
  xseal(encryptionKey_, out + 8, cookie, mac1, out + 32);
}

void CookieGenerator::init(const Key& peerPublic) {
  std::lock_guard lock(mu_);
  mac1Key_ = hash({label("mac1----"), peerPublic});
  decryptionKey_ = hash({label("cookie--"), peerPublic});
  cookieValid_ = false;
  haveLastMac1_ = false;
}

void CookieGenerator::addMacs(MutBytes msg, Clock::time_point now) {
  std::lock_guard lock(mu_);
  size_t n = msg.size();
  Mac m1 = mac(mac1Key_, msg.first(n - 2 * kMacSize));
  std::memcpy(msg.data() + n - 2 * kMacSize, m1.data(), kMacSize);
  lastMac1_ = m1;
  haveLastMac1_ = true;
  if (cookieValid_ && now - cookieSet_ < kCookieRefresh - std::chrono::seconds(5)) {
    Mac m2 = mac(cookie_, msg.first(n - kMacSize));
    std::memcpy(msg.data() + n - kMacSize, m2.data(), kMacSize);
  } else {
    std::memset(msg.data() + n - kMacSize, 0, kMacSize);
  }
}

bool CookieGenerator::consumeReply(const uint8_t msg[kCookieSize], Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (!haveLastMac1_) return false;
  Mac cookie;
  if (!xopen(decryptionKey_, msg + 8, Bytes(msg + 32, kMacSize + kTagSize), lastMac1_,
             cookie.data()))
    return false;
  cookie_ = cookie;
  cookieSet_ = now;
  cookieValid_ = true;
  haveLastMac1_ = false;
  return true;
}

}  // namespace wg
