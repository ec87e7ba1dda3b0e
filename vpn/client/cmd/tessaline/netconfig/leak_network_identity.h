// Small identity helpers shared by the route code and leak protection:
// network GUID texts and the errors that mean an interface is gone.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/strings.h"
#include "platform/win/windows_base.h"
#include "vpn/client/cmd/tessaline/common/guid.h"

namespace tessaline {

// Lower-case braced GUID text; the all-zero GUID gives "".
std::string normalizedNetworkGUID(const win::GUID& guid);
// Two network identity texts name one network: both trimmed texts non-empty
// and equal ignoring case. A missing identity proves no network.
bool sameProvenNetwork(std::string_view recorded, std::string_view current);
// Two network identity texts name different networks: both present and
// unequal. A missing identity proves no other network either, so a route
// without one never pushes out a route that has one.
bool otherProvenNetwork(std::string_view a, std::string_view b);
// The error is, or wraps, Windows error 2, 1168 or 87.
bool isScopedLeakMissingInterfaceError(const base::Error& err);
// A route delete that found its route gone (the error is, or wraps, Windows
// error 1168): whoever removed it left the machine as the delete would
// have, so the barrier holds, and the route was never ours to put back.
bool routeAlreadyGone(const base::Error& err);

// Helpers for GUID texts used by these and the route code.
bool isZeroGUID(const win::GUID& guid);
using base::equalFoldASCII;
// The braced 8-4-4-4-12 text back into a GUID, either letter case; false on
// anything else.
bool parseBracedGUID(std::string_view text, win::GUID& out);

}  // namespace tessaline
