/*
 * Compares network GUID texts and sorts Windows errors for callers that need evidence before they
 * act. The two network comparisons are not opposites: with either text blank both answer false, so
 * false from one must not be read as true from the other.
 */
#include "vpn/client/cmd/tessaline/netconfig/leak_network_identity.h"

#include "base/strings.h"

namespace tessaline {

bool isZeroGUID(const win::GUID& g) {
  return g == win::GUID{};
}

std::string normalizedNetworkGUID(const win::GUID& guid) {
  return guidValue(guid).text();
}

bool sameProvenNetwork(std::string_view recorded, std::string_view current) {
  recorded = base::trimSpace(recorded);
  current = base::trimSpace(current);
  return !recorded.empty() && !current.empty() && sameGUID(recorded, current);
}

bool otherProvenNetwork(std::string_view a, std::string_view b) {
  a = base::trimSpace(a);
  b = base::trimSpace(b);
  return !a.empty() && !b.empty() && !sameGUID(a, b);
}

// An empty error answers false: a delete that succeeded is not one that found nothing.
bool routeAlreadyGone(const base::Error& err) {
  return err && base::is(err, base::winError(win::ERROR_NOT_FOUND));
}

bool isScopedLeakMissingInterfaceError(const base::Error& err) {
  if (!err) return false;
  return base::is(err, base::winError(win::ERROR_FILE_NOT_FOUND)) ||
         base::is(err, base::winError(win::ERROR_NOT_FOUND)) ||
         base::is(err, base::winError(win::ERROR_INVALID_PARAMETER));
}

bool parseBracedGUID(std::string_view text, win::GUID& out) {
  std::optional<win::GUID> g = guidValue::parseBraced(text);
  if (!g) return false;
  // Written only on success; after a false answer the caller's value is unchanged.
  out = *g;
  return true;
}

}  // namespace tessaline
