#include "vpn/client/cmd/tessaline/netconfig/leak_network_identity.h"

#include <cstdio>

#include "base/strings.h"

namespace tessaline {

bool isZeroGUID(const win::GUID& g) {
  return g == win::GUID{};
}

std::string guidText(const win::GUID& g, bool upper) {
  char buf[40];
  std::snprintf(buf, sizeof buf,
                upper ? "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}"
                      : "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                static_cast<unsigned>(g.Data1), static_cast<unsigned>(g.Data2),
                static_cast<unsigned>(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

std::string normalizedNetworkGUID(const win::GUID& guid) {
  if (isZeroGUID(guid)) return {};
  return guidText(guid, false);
}

bool sameScopedIPv6Network(std::string_view recorded, std::string_view current) {
  recorded = base::trimSpace(recorded);
  current = base::trimSpace(current);
  return !recorded.empty() && !current.empty() && equalFoldASCII(recorded, current);
}

bool routeAlreadyGone(const base::Error& err) {
  return err && base::is(err, base::winError(win::ERROR_NOT_FOUND));
}

bool isScopedLeakMissingInterfaceError(const base::Error& err) {
  if (!err) return false;
  return base::is(err, base::winError(win::ERROR_FILE_NOT_FOUND)) ||
         base::is(err, base::winError(win::ERROR_NOT_FOUND)) ||
         base::is(err, base::winError(win::ERROR_INVALID_PARAMETER));
}

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool parseBracedGUID(std::string_view text, win::GUID& out) {
  // {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  uint8_t bytes[16];
  size_t n = 0;
  for (size_t i = 1; i < 37;) {
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    int hi = hexDigit(text[i]), lo = hexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[n++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  win::GUID g{};
  g.Data1 = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
            static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
  g.Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  g.Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = bytes[8 + i];
  out = g;
  return true;
}

}  // namespace tessaline
