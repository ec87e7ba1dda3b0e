// UDP addresses of peers, in the text form "ip:port" / "[ipv6]:port".
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace wg {

struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  bool valid() const { return len != 0; }
  int family() const { return addr.ss_family; }
  std::string String() const;
  // Address and port bytes, the input of cookies.
  size_t identity(uint8_t out[18]) const;
  bool operator==(const Endpoint& o) const;
};
base::Result<Endpoint> parseEndpoint(std::string_view text);

}  // namespace wg
