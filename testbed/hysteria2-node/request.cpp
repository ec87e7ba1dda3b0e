/*
 * Turns bytes and headers from a client into decisions, holding no state but what the caller
 * passes in: a stream is classified by its first varint, a TCP request is gathered in the caller's
 * head buffer, and its address is then split for dialling.
 */
#include "testbed/hysteria2-node/request.h"

#include "platform/proxy/hysteria2/wire.h"

namespace hy2node {
namespace h2 = tessaline::proxy::hysteria2;

streamKind classifyStream(std::span<const uint8_t> head, bool fin) {
  auto kind = h2::readVarint(head);
  // With fin no byte can follow, so an empty or cut-off varint falls through to http instead of
  // waiting.
  if (kind.needMore() && !fin) return streamKind::undecided;
  return kind.value && *kind.value == h2::tcpRequestId ? streamKind::tcp : streamKind::http;
}

tcpRequestProgress feedTCPRequest(bytes& head, std::span<const uint8_t> chunk) {
  head.insert(head.end(), chunk.begin(), chunk.end());
  auto req = h2::parseTCPRequest(head);
  tcpRequestProgress out;
  if (req.needMore()) return out;
  if (!req.value) {
    out.bad = true;
  } else {
    out.done = true;
    out.target = std::move(req.value->address);
    out.used = req.used;
    out.payload.assign(head.begin() + static_cast<std::ptrdiff_t>(req.used), head.end());
  }
  // An incomplete request returned earlier and keeps head for the next chunk.
  head.clear();
  return out;
}

bool splitTarget(const std::string& text, std::string& host, std::string& port) {
  // The last colon divides, so "[::1]:443" gives "::1" and "443".
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return !host.empty() && !port.empty();
}

void addHeader(httpRequest& r, std::string_view name, std::string_view value) {
  if (name == ":method")
    r.method = value;
  else if (name == ":path")
    r.path = value;
  else if (name == ":authority")
    r.authority = value;
  else if (name == "hysteria-auth")
    r.auth = value;
}

bool authorized(const httpRequest& r, const std::string& password) {
  return r.method == "POST" && r.path == "/auth" && r.authority == "hysteria" &&
         !password.empty() && r.auth == password;
}

}  // namespace hy2node
