#include "platform/netstack/address.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/format.h"

namespace netstack {

IpAddress IpAddress::fromV4(const uint8_t* p) {
  IpAddress a;
  std::memcpy(a.bytes.data(), p, 4);
  return a;
}

IpAddress IpAddress::fromV6(const uint8_t* p) {
  IpAddress a;
  a.v6 = true;
  std::memcpy(a.bytes.data(), p, 16);
  return a;
}

IpAddress IpAddress::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  uint8_t raw[4] = {a, b, c, d};
  return fromV4(raw);
}

bool IpAddress::isUnspecified() const {
  for (size_t i = 0; i < size(); ++i) {
    if (bytes[i]) return false;
  }
  return true;
}

bool IpAddress::isMulticastOrBroadcast() const {
  if (v6) return bytes[0] == 0xff;
  if ((bytes[0] & 0xf0) == 0xe0) return true;
  return bytes[0] == 255 && bytes[1] == 255 && bytes[2] == 255 && bytes[3] == 255;
}

bool IpAddress::isV4Mapped() const {
  if (!v6) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes[i]) return false;
  }
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

IpAddress IpAddress::unmap() const {
  return isV4Mapped() ? fromV4(bytes.data() + 12) : *this;
}

std::string IpAddress::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

base::Result<IpAddress> parseIp(std::string_view text) {
  std::string s(text);
  uint8_t raw[16];
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), raw) == 1) return IpAddress::fromV4(raw);
  } else if (inet_pton(AF_INET6, s.c_str(), raw) == 1) {
    return IpAddress::fromV6(raw);
  }
  return base::errorf("invalid IP address %q", s);
}

std::string Endpoint::String() const {
  if (addr.v6) return base::sprintf("[%s]:%d", addr.String(), port);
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
