// What the who-am-i service answers: one line naming the transport and the
// caller's address and port as the service saw them, "tcp 192.168.1.2 40312".
// An IPv4 caller on the dual-stack socket is named by its IPv4 address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/ip_address.h"

namespace tessaline::testbed {

// The service's fixed ports on the internet host.
inline constexpr uint16_t kWhoamiTcpPort = 7007;
inline constexpr uint16_t kWhoamiUdpPort = 7007;

struct WhoamiSeen {
  std::string transport;  // "tcp" or "udp"
  base::ipAddress address;
  uint16_t port = 0;
  // "192.168.1.2:40312", "[2001:db8:1::2]:40312".
  std::string String() const;
};

std::string formatWhoamiReply(const WhoamiSeen& seen);
base::Result<WhoamiSeen> parseWhoamiReply(std::string_view text);

}  // namespace tessaline::testbed
