// DNS client calls of the Windows API subset.
#pragma once

#include "platform/win/windows_base.h"

namespace win {

// Empties the resolver cache; TRUE on success, else FALSE with the last error set.
BOOL DnsFlushResolverCache();

}  // namespace win
