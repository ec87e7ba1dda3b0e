// SYN cookies (RFC 4987): once too many handshakes are pending, the SYN-ACK's
// sequence number carries the handshake instead of a socket, and the final
// ACK proves the peer saw it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "platform/netstack/address.h"

namespace netstack::detail {

class SynCookies {
 public:
  SynCookies();  // a fresh random key
  // Initial sequence number for a SYN from remote to local.
  uint32_t make(const Endpoint& local, const Endpoint& remote, uint32_t peerIsn, uint16_t mss,
                uint64_t nowSeconds) const;
  // The MSS a cookie carried, if it is ours and fresh (at most two periods old).
  std::optional<uint16_t> check(const Endpoint& local, const Endpoint& remote, uint32_t peerIsn,
                                uint32_t cookie, uint64_t nowSeconds) const;

 private:
  uint32_t mac(const Endpoint& local, const Endpoint& remote, uint32_t peerIsn,
               uint32_t period) const;
  std::array<uint64_t, 2> key_;
};

}  // namespace netstack::detail
