#include "platform/netstack/address.h"

#include "base/format.h"

namespace netstack {

bool isMulticastOrBroadcast(const base::ipAddress& a) {
  if (a.isMulticast()) return true;
  return a.is4() && a.as4() == std::array<uint8_t, 4>{255, 255, 255, 255};
}

std::optional<base::ipAddress> parseLiteral(std::string_view host) {
  auto a = base::ipAddress::parse(host);
  if (!a || !a->zone().empty()) return std::nullopt;
  return a;
}

std::string Endpoint::String() const {
  if (addr.is6()) return base::sprintf("[%s]:%d", addr.String(), port);
  return base::sprintf("%s:%d", addr.String(), port);
}

base::Result<std::pair<std::string, uint16_t>> splitHostPort(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return base::errorf("address %q: missing port", std::string(text));
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      return base::errorf("address %q: missing port", std::string(text));
    }
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return base::errorf("address %q: too many colons", std::string(text));
    }
    port = text.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5) {
    return base::errorf("address %q: invalid port", std::string(text));
  }
  uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return base::errorf("address %q: invalid port", std::string(text));
    value = value * 10 + uint32_t(c - '0');
  }
  if (value > 65535) return base::errorf("address %q: invalid port", std::string(text));
  return std::make_pair(std::string(host), uint16_t(value));
}

}  // namespace netstack
