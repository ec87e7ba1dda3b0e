/*
 * Turns a worker configuration into the key=value lines a WireGuard or AmneziaWG device is
 * configured with, and holds small helpers for addresses and interface names. Text from the
 * configuration passes through one of three gates before it is written: keys are decoded and
 * written as hex, endpoints are parsed and rebuilt, and other strings are checked for control
 * bytes. The order of lines matters: the device's own settings come first, and public_key opens
 * the peer that the lines after it describe. An error drops the whole text, so a caller does not
 * get a partial one.
 */
#include "vpn/client/cmd/tessaline/tunnel/device_config_windows.h"

#include "base/format.h"
#include "base/hex.h"
#include "base/strings.h"
#include "vpn/client/cmd/tessaline/netconfig/tunnel_interface_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/upstream_trust_windows.h"

namespace tessaline {

namespace {

// A CR, LF or other control byte would end the line early and let the rest
// of the value become configuration keys of its own.
bool hasControlByte(std::string_view v) {
  // Read as unsigned because char is signed by default on Windows: a UTF-8 byte such as 0xD0 would
  // be negative, compare below 0x20 and be refused.
  for (unsigned char c : v)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

base::Error checkValue(std::string_view key, std::string_view value) {
  // The error names the key but does not repeat the value.
  if (hasControlByte(value))
    return base::errorf(
        "некорректное значение %s в настройках туннеля: управляющие символы недопустимы", key);
  return {};
}

// host:port with a numeric port 1-65535, written back in canonical form.
base::Result<std::string> deviceEndpoint(std::string_view label, std::string_view endpoint) {
  std::string host, port;
  base::Error err = base::splitHostPort(endpoint, host, port);
  // Five digits at most keep n at 99999 or less, so an accepted port cannot have overflowed on its
  // way to the range check.
  bool ok = !err && !host.empty() && !hasControlByte(host) && !port.empty() && port.size() <= 5;
  for (char c : host)
    if (c == ' ' || c == '[' || c == ']') ok = false;
  unsigned long n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') ok = false;
    // A character that is no digit spoils n, but ok is already false then and n is not used.
    n = n * 10 + static_cast<unsigned long>(c - '0');
  }
  if (!ok || n < 1 || n > 65535)
    return base::errorf("некорректный endpoint %s %q: нужен адрес и числовой порт от 1 до 65535",
                        label, endpoint);
  // A colon in the host means IPv6, which needs its brackets back to keep the port apart.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(n);
  // Writing the number drops leading zeros: port 00443 comes out as 443.
  return host + ":" + std::to_string(n);
}

// One line per trimmed, non-empty element of the comma list.
base::Error appendAllowedIPs(std::string& out, std::string_view list) {
  size_t start = 0;
  // The bound includes list.size() so that an empty list or a trailing comma ends in one empty
  // element, which is skipped. For "a, ,b" the result is two lines, for a and b. An empty list
  // gives no lines and no error.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view item = base::trimSpace(list.substr(start, comma - start));
    if (!item.empty()) {
      if (auto err = checkValue("allowed_ip", item)) return err;
      out += "allowed_ip=";
      out += item;
      out += '\n';
    }
    start = comma + 1;
  }
  return {};
}

}  // namespace

// Accepts only padded base64 of exactly 32 bytes, which is 44 characters apart from line breaks:
// ten full groups give 30 bytes and a last group with one "=" gives 2. The result is 64 hex
// digits.
base::Result<std::string> base64KeyToHex(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto corrupt = [](size_t at) {
    return base::Result<std::string>(
        base::errorf("illegal base64 data at input byte %d", static_cast<uint64_t>(at)));
  };
  // Quantum by quantum as the standard decoder goes, so that an error names
  // the same offset it would.
  std::vector<uint8_t> out;
  const size_t n = text.size();
  size_t si = 0;
  auto isNewline = [](char c) { return c == '\r' || c == '\n'; };
  for (bool ended = false; !ended;) {
    int quantum[4] = {0, 0, 0, 0};
    int j = 0;
    for (; j < 4; ++j) {
      if (si == n) {
        // The text may end only between groups; this is the one way out without padding.
        if (j == 0) {
          ended = true;
          break;
        }
        return corrupt(si - static_cast<size_t>(j));  // padding is required
      }
      char c = text[si++];
      if (int v = value(c); v >= 0) {
        quantum[j] = v;
        continue;
      }
      if (isNewline(c)) {
        // Cancels the loop's ++j, so a line break takes no place in the group, even before its
        // first character.
        --j;
        continue;
      }
      if (c != '=') return corrupt(si - 1);
      // One character carries 6 bits, less than a byte, so padding cannot start before the third
      // place.
      if (j < 2) return corrupt(si - 1);
      if (j == 2) {
        // "==" ends a quantum of two; the first is taken already.
        while (si < n && isNewline(text[si])) ++si;
        if (si == n) return corrupt(n);
        if (text[si] != '=') return corrupt(si - 1);
        ++si;
      }
      while (si < n && isNewline(text[si])) ++si;
      if (si < n) return corrupt(si);  // trailing data after the padding
      ended = true;
      break;
    }
    // j is the number of real characters in the group, and j - 1 bytes come out; the empty group
    // at the end gives none. For "TWE=" the values are 19, 22 and 4 with j at 3: 19<<2 | 22>>4 is
    // 77 and (22&15)<<4 | 4>>2 is 97, the bytes of "Ma".
    if (j >= 2) out.push_back(static_cast<uint8_t>(quantum[0] << 2 | quantum[1] >> 4));
    if (j >= 3) out.push_back(static_cast<uint8_t>((quantum[1] & 0xf) << 4 | quantum[2] >> 2));
    if (j == 4) out.push_back(static_cast<uint8_t>((quantum[2] & 0x3) << 6 | quantum[3]));
  }
  if (out.size() != 32)
    return base::Result<std::string>(
        base::errorf("ожидалось 32 байта, получено %d", static_cast<uint64_t>(out.size())));
  return base::hexEncode(out);
}

base::Result<std::string> buildAmneziaWGUAPIConfig(const workerConfig& cfg) {
  auto priv = base64KeyToHex(cfg.WGPrivateKey);
  if (!priv) return base::errorf("некорректный приватный ключ AmneziaWG: %w", priv.error());
  auto pub = base64KeyToHex(cfg.AmneziaWGServerPublicKey);
  if (!pub) return base::errorf("некорректный публичный ключ сервера AmneziaWG: %w", pub.error());
  // An absent endpoint gets its own message before the general endpoint check could refuse it.
  if (cfg.AmneziaWGEndpoint.empty()) return base::newError("сервер не выдал endpoint AmneziaWG");
  auto endpoint = deviceEndpoint("AmneziaWG", cfg.AmneziaWGEndpoint);
  if (!endpoint) return endpoint.error();

  const std::pair<const char*, const std::string*> headers[] = {{"h1", &cfg.AmneziaWG.H1},
                                                                {"h2", &cfg.AmneziaWG.H2},
                                                                {"h3", &cfg.AmneziaWG.H3},
                                                                {"h4", &cfg.AmneziaWG.H4}};
  const std::string* extras[] = {&cfg.AmneziaWG.I1, &cfg.AmneziaWG.I2, &cfg.AmneziaWG.I3,
                                 &cfg.AmneziaWG.I4, &cfg.AmneziaWG.I5};

  std::string out;
  out += base::sprintf("private_key=%s\n", *priv);
  out += base::sprintf("jc=%d\n", cfg.AmneziaWG.JunkCount);
  out += base::sprintf("jmin=%d\n", cfg.AmneziaWG.JunkMin);
  out += base::sprintf("jmax=%d\n", cfg.AmneziaWG.JunkMax);
  out += base::sprintf("s1=%d\n", cfg.AmneziaWG.S1);
  out += base::sprintf("s2=%d\n", cfg.AmneziaWG.S2);
  out += base::sprintf("s3=%d\n", cfg.AmneziaWG.S3);
  out += base::sprintf("s4=%d\n", cfg.AmneziaWG.S4);
  for (const auto& [key, value] : headers) {
    // The four headers are written even when empty; only control bytes are refused.
    if (auto err = checkValue(key, *value)) return err;
    out += base::sprintf("%s=%s\n", key, *value);
  }
  for (int i = 0; i < 5; ++i) {
    const std::string& v = *extras[i];
    // These five are optional: a blank one leaves out its line, and the others keep their own
    // numbers, so a lone I3 is written as i3. The trimmed text serves only this test; the value is
    // written as it stands.
    if (base::trimSpace(v).empty()) continue;
    std::string key = base::sprintf("i%d", i + 1);
    if (auto err = checkValue(key, v)) return err;
    out += base::sprintf("%s=%s\n", key, v);
  }
  // Starts the peer, so every device setting must be above this line and the endpoint, keepalive
  // and allowed addresses below it.
  out += base::sprintf("public_key=%s\n", *pub);
  out += "protocol_version=1\n";
  out += base::sprintf("endpoint=%s\n", *endpoint);
  out += "persistent_keepalive_interval=25\n";
  if (auto err = appendAllowedIPs(out, cfg.AllowedIPs)) return err;
  return out;
}

// The endpoint is a parameter rather than a configuration field because the peer may be a local
// relay, as in the REALITY tunnel. It goes through the same check as a configured one.
base::Result<std::string> buildWireGuardUAPIConfig(std::string_view peerEndpoint,
                                                   const workerConfig& cfg) {
  auto priv = base64KeyToHex(cfg.WGPrivateKey);
  if (!priv) return base::errorf("некорректный приватный ключ WireGuard: %w", priv.error());
  auto pub = base64KeyToHex(cfg.WGServerPublicKey);
  if (!pub) return base::errorf("некорректный ключ WireGuard-сервера: %w", pub.error());
  auto endpoint = deviceEndpoint("WireGuard", peerEndpoint);
  if (!endpoint) return endpoint.error();
  std::string out;
  out += base::sprintf("private_key=%s\n", *priv);
  out += base::sprintf("public_key=%s\n", *pub);
  out += base::sprintf("endpoint=%s\n", *endpoint);
  out += "persistent_keepalive_interval=25\n";
  if (auto err = appendAllowedIPs(out, cfg.AllowedIPs)) return err;
  return out;
}

std::vector<std::string> addressStrings(const std::vector<base::ipAddress>& addrs) {
  std::vector<std::string> out;
  // Invalid addresses are dropped without an error, so the result may be shorter than the input or
  // empty.
  for (const auto& a : addrs)
    if (a.isValid()) out.push_back(a.String());
  return out;
}

std::vector<std::string> dnsStrings(std::string_view text) {
  return addressStrings(parseDNS(text));
}

// Does no name lookup: the host must already be a literal address, so a domain name fails here.
base::Result<base::ipAddress> resolveEndpointIPv4(std::string_view endpoint,
                                                  std::string_view label) {
  std::string host, port;
  if (auto err = base::splitHostPort(endpoint, host, port))
    return base::errorf("некорректный адрес %s %q: %w", label, endpoint, err);
  std::string_view h = host;
  while (!h.empty() && h.front() == '[') h.remove_prefix(1);
  while (!h.empty() && h.back() == ']') h.remove_suffix(1);
  auto addr = base::ipAddress::parse(h);
  // An IPv4 address in its IPv6-mapped form is turned into plain IPv4 first and so passes the is4
  // test; other IPv6 addresses fail it.
  if (addr) *addr = addr->unmap();
  if (!addr || !addr->is4() || addr->isUnspecified() || addr->isLoopback() || addr->isMulticast() ||
      addr->isLinkLocalUnicast())
    return base::errorf(
        "endpoint %s %q was not pinned to a usable IPv4 address before routing changes", label,
        endpoint);
  return *addr;
}

base::Result<std::string> physicalInterfaceName(const defaultRoute& route) {
  // The interface is looked up by the LUID of the default route found earlier.
  auto row = ipHelper()->ifRow(route.luid);
  if (!row)
    return base::errorf(
        "не удалось определить физический интерфейс для внешнего соединения Reality: %w",
        row.error());
  std::string alias = rowAlias(*row);
  // The bridge is given the interface by name, so an empty alias is an error rather than a setting
  // left blank.
  if (alias.empty())
    return base::newError("физический интерфейс для внешнего соединения Reality не имеет имени");
  return alias;
}

}  // namespace tessaline
