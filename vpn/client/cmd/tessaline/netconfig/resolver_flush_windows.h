// Emptying the Windows DNS client's resolver cache at each DNS or routing
// policy change; required only while domain rules are being installed.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"
#include "platform/win/windns.h"

namespace tessaline {

base::Error flushWindowsDNSResolverCache();
base::Error dnsFlushResolverCacheResult(win::BOOL result, win::DWORD lastError);
void flushWindowsDNSResolverCacheBestEffort(std::string_view reason);
base::Error requireWindowsDNSResolverCacheFlush(std::string_view reason, int domainRuleCount);
base::Error dnsResolverCacheFlushPolicyError(int domainRuleCount, const base::Error& flushErr);

// How the procedure is found in the system's DNS client library; replaceable
// for a Windows that lacks it.
using dnsFlushResolverCacheProc = win::BOOL (*)();
extern std::function<base::Result<dnsFlushResolverCacheProc>()> resolveDnsFlushResolverCache;

}  // namespace tessaline
