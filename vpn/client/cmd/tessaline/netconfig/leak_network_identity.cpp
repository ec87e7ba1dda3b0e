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

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool sameScopedIPv6Network(std::string_view recorded, std::string_view current) {
  recorded = base::trimSpace(recorded);
  current = base::trimSpace(current);
  return !recorded.empty() && !current.empty() && equalFoldASCII(recorded, current);
}

bool isScopedLeakMissingInterfaceError(const base::Error& err) {
  if (!err) return false;
  return base::is(err, base::winError(win::ERROR_FILE_NOT_FOUND)) ||
         base::is(err, base::winError(win::ERROR_NOT_FOUND)) ||
         base::is(err, base::winError(win::ERROR_INVALID_PARAMETER));
}

}  // namespace tessaline
