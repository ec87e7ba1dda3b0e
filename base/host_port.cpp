#include "base/host_port.h"

#include "base/format.h"

namespace base {

Error splitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  auto addrErr = [&](std::string_view why) {
    if (hostport.empty()) return newError(std::string(why));
    return errorf("address %s: %s", hostport, why);
  };
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return addrErr("missing port in address");
  std::string_view h;
  size_t j = 0, k = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addrErr("missing ']' in address");
    if (end + 1 == hostport.size()) return addrErr("missing port in address");
    if (end + 1 != colon) {
      if (hostport[end + 1] == ':') return addrErr("too many colons in address");
      return addrErr("missing port in address");
    }
    h = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    h = hostport.substr(0, colon);
    if (h.find(':') != std::string_view::npos) return addrErr("too many colons in address");
  }
  if (hostport.find('[', j) != std::string_view::npos) return addrErr("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return addrErr("unexpected ']' in address");
  host = std::string(h);
  port = std::string(hostport.substr(colon + 1));
  return {};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

}  // namespace base
