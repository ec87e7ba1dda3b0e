/*
 * Keeps a mutex-guarded log of the peers one socket task has taken, and answers whether a given
 * peer is among them. Both took and tookFrom turn the address into text through socketAddressText,
 * so peers are matched on address and port. The peers are dropped by stopRecording, so tookFrom
 * has to be asked before that call.
 */
#include "vpn/client/cmd/tessaline/leak/dns_barrier_socket_record_windows.h"

#include <algorithm>

#include "base/host_port.h"
#include "platform/win/ws2tcpip.h"

namespace tessaline {

std::string socketAddressText(const win::SOCKADDR* addr, int length) {
  char buf[64] = {};
  if (addr == nullptr) return "";
  // The length is checked against the full structure before the cast, so a truncated address gives
  // empty text instead of a read past its end.
  if (addr->sa_family == win::AF_INET && length >= static_cast<int>(sizeof(win::SOCKADDR_IN))) {
    const auto* v4 = reinterpret_cast<const win::SOCKADDR_IN*>(addr);
    if (!win::inet_ntop(win::AF_INET, &v4->sin_addr, buf, sizeof buf)) return "";
    return base::joinHostPort(buf, std::to_string(win::ntohs(v4->sin_port)));
  }
  if (addr->sa_family == win::AF_INET6 && length >= static_cast<int>(sizeof(win::SOCKADDR_IN6))) {
    const auto* v6 = reinterpret_cast<const win::SOCKADDR_IN6*>(addr);
    if (!win::inet_ntop(win::AF_INET6, &v6->sin6_addr, buf, sizeof buf)) return "";
    return base::joinHostPort(buf, std::to_string(win::ntohs(v6->sin6_port)));
  }
  return "";
}

void dnsBarrierSocketRecord::took(const win::SOCKADDR* peer, int length) {
  std::string text = socketAddressText(peer, length);
  if (text.empty()) return;
  std::lock_guard lock(mu_);
  if (recording_) peers_.push_back(std::move(text));
}

void dnsBarrierSocketRecord::waitedIdle() {
  std::lock_guard lock(mu_);
  ++idle_;
}

void dnsBarrierSocketRecord::ended() {
  std::lock_guard lock(mu_);
  ended_ = true;
}

// Switching off and clearing under one lock leaves no gap in which a late took could add a peer
// that stays.
void dnsBarrierSocketRecord::stopRecording() {
  std::lock_guard lock(mu_);
  recording_ = false;
  peers_.clear();
}

bool dnsBarrierSocketRecord::tookFrom(const win::SOCKADDR* peer, int length) const {
  std::string text = socketAddressText(peer, length);
  if (text.empty()) return false;
  std::lock_guard lock(mu_);
  return std::find(peers_.begin(), peers_.end(), text) != peers_.end();
}

uint64_t dnsBarrierSocketRecord::idleWaits() const {
  std::lock_guard lock(mu_);
  return idle_;
}

bool dnsBarrierSocketRecord::hasEnded() const {
  std::lock_guard lock(mu_);
  return ended_;
}

}  // namespace tessaline
