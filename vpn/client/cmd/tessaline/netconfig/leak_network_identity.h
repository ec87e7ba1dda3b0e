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
// Both trimmed texts non-empty and equal ignoring case.
bool sameScopedIPv6Network(std::string_view recorded, std::string_view current);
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
