#include "testbed/whoami/whoami_reply.h"

#include <charconv>

#include "base/format.h"
#include "base/strings.h"

namespace tessaline::testbed {

std::string WhoamiSeen::String() const {
  std::string a = address.String();
  if (address.is6()) a = "[" + a + "]";
  return base::sprintf("%s:%d", a, port);
}

std::string formatWhoamiReply(const WhoamiSeen& seen) {
  return base::sprintf("%s %s %d\n", seen.transport, seen.address.String(), seen.port);
}

base::Result<WhoamiSeen> parseWhoamiReply(std::string_view text) {
  std::string_view line = base::trimSpace(text);
  size_t a = line.find(' ');
  size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
  if (b == std::string_view::npos) return base::errorf("who-am-i reply %q: not three fields", line);
  WhoamiSeen seen;
  seen.transport = std::string(line.substr(0, a));
  auto address = base::ipAddress::parse(line.substr(a + 1, b - a - 1));
  std::string_view port = line.substr(b + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if ((seen.transport != "tcp" && seen.transport != "udp") || !address || ec != std::errc() ||
      end != port.data() + port.size() || value > 65535)
    return base::errorf("who-am-i reply %q: not \"transport address port\"", line);
  seen.address = *address;
  seen.port = static_cast<uint16_t>(value);
  return seen;
}

}  // namespace tessaline::testbed
