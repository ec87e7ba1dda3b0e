// The SOCKS5 CONNECT client (RFC 1928) without authentication.
#include <charconv>
#include <string>

#include "base/format.h"
#include "base/host_port.h"
#include "base/ip_address.h"
#include "vpn/client/cmd/tessaline/tunnel/proxy_dial_windows.h"

namespace tessaline {
namespace {

constexpr char kVersion = 5;
constexpr char kNoAuth = 0;
constexpr char kConnect = 1;
constexpr char kAtypIPv4 = 1, kAtypName = 3, kAtypIPv6 = 4;

// Names the second byte of the CONNECT answer; negotiate handles 0, success, before it calls this.
std::string replyText(unsigned char code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return base::sprintf("unknown code %d", int(code));
  }
}

// ATYP, address and port of the CONNECT request.
base::Result<std::string> encodeDestination(const std::string& address) {
  std::string host, portText;
  if (base::Error err = base::splitHostPort(address, host, portText)) return err;
  int port = -1;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size() || port < 0 || port > 65535)
    return base::errorf("invalid port %q", portText);
  std::string out;
  if (auto ip = base::ipAddress::parse(host)) {
    base::ipAddress a = ip->unmap();
    out += a.is4() ? kAtypIPv4 : kAtypIPv6;
    out.append(reinterpret_cast<const char*>(a.bytes().data()), a.is4() ? 4 : 16);
  } else {
    // The length travels in a single byte, so 255 is the longest name that can be encoded.
    if (host.empty() || host.size() > 255) return base::errorf("invalid host name %q", host);
    out += kAtypName;
    out += static_cast<char>(host.size());
    out += host;
  }
  // High byte first: 443 is 1 * 256 + 187.
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xff);
  return out;
}

base::Error negotiate(const dialedConn& c, const std::string& destination) {
  // The 1 counts the methods offered. The braces build the string from single characters, so the
  // zero byte of kNoAuth is kept instead of ending the text.
  if (base::Error err = sendAllBefore(c, std::string{kVersion, 1, kNoAuth})) return err;
  auto method = recvExactBefore(c, 2);
  if (!method.ok()) return method.error();
  if ((*method)[0] != kVersion) return base::newError("unexpected protocol version");
  // Only one method was offered, so any other answer, a refusal included, ends the negotiation.
  if ((*method)[1] != kNoAuth) return base::newError("no acceptable authentication methods");
  std::string req{kVersion, kConnect, 0};
  if (base::Error err = sendAllBefore(c, req + destination)) return err;
  // The answer has no fixed length: these four bytes (version, code, reserved, address type) tell
  // how much follows.
  auto head = recvExactBefore(c, 4);
  if (!head.ok()) return head.error();
  if ((*head)[0] != kVersion) return base::newError("unexpected protocol version");
  auto code = static_cast<unsigned char>((*head)[1]);
  if (code != 0) return base::newError(replyText(code));
  size_t skip = 0;
  switch ((*head)[3]) {
    case kAtypIPv4:
      skip = 4;
      break;
    case kAtypIPv6:
      skip = 16;
      break;
    case kAtypName: {
      auto len = recvExactBefore(c, 1);
      if (!len.ok()) return len.error();
      // Through unsigned char, because a length of 200 in a signed char would be negative and turn
      // into a huge size_t.
      skip = static_cast<unsigned char>((*len)[0]);
      break;
    }
    default:
      return base::newError("unknown address type");
  }
  // The bound address and its two port bytes are read only to be dropped. For IPv4 that is 4 + 2 =
  // 6 bytes; any left unread would look like the first bytes from the destination.
  auto bound = recvExactBefore(c, skip + 2);
  return bound.ok() ? base::Error() : bound.error();
}

}  // namespace

base::Result<proxyDialer> socks5Dialer(const std::string& proxyAddress, proxyDialer forward) {
  std::string host, port;
  // Parsed only to reject a malformed proxy address early; the dial later uses the original text.
  if (base::Error err = base::splitHostPort(proxyAddress, host, port)) {
    return base::errorf("socks5 proxy: %w", err);
  }
  if (!forward) return base::newError("socks5 proxy: no forward dialler");
  return proxyDialer(
      [proxyAddress, forward](const base::ContextPtr& ctx, const std::string& network,
                              const std::string& address) -> base::Result<dialedConn> {
        if (network != "tcp" && network != "tcp4" && network != "tcp6") {
          return base::errorf("socks connect %s %s->%s: network not implemented", network,
                              proxyAddress, address);
        }
        // Encoded before the proxy is dialled, so a malformed destination costs no connection.
        auto destination = encodeDestination(address);
        if (!destination.ok()) {
          return base::errorf("socks connect %s %s->%s: %w", network, proxyAddress, address,
                              destination.error());
        }
        // The proxy is dialled as "tcp" whatever network was asked for; that value serves only the
        // check above and the error texts.
        auto conn = forward(ctx, "tcp", proxyAddress);
        if (!conn.ok()) return conn.error();
        if (base::Error err = negotiate(*conn, *destination)) {
          return base::errorf("socks connect %s %s->%s: %w", network, proxyAddress, address, err);
        }
        return std::move(conn).value();
      });
}

}  // namespace tessaline
