#include "vpn/client/cmd/tessaline/netconfig/resolver_flush_windows.h"

#include "base/format.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"

namespace tessaline {

std::function<base::Result<dnsFlushResolverCacheProc>()> resolveDnsFlushResolverCache =
    []() -> base::Result<dnsFlushResolverCacheProc> { return &win::DnsFlushResolverCache; };

base::Error dnsFlushResolverCacheResult(win::BOOL result, win::DWORD lastError) {
  if (result != 0) return {};
  if (lastError != 0)
    return base::errorf("DnsFlushResolverCache failed: %w", base::winError(lastError));
  return base::newError("DnsFlushResolverCache returned FALSE");
}

base::Error flushWindowsDNSResolverCache() {
  auto proc =
      resolveDnsFlushResolverCache
          ? resolveDnsFlushResolverCache()
          : base::Result<dnsFlushResolverCacheProc>(base::winError(win::ERROR_PROC_NOT_FOUND));
  if (!proc) return base::errorf("DnsFlushResolverCache is unavailable: %w", proc.error());
  win::SetLastError(0);
  win::BOOL r = (*proc)();
  return dnsFlushResolverCacheResult(r, r ? 0 : win::GetLastError());
}

void flushWindowsDNSResolverCacheBestEffort(std::string_view reason) {
  if (auto err = flushWindowsDNSResolverCache()) {
    diagnosticLogf("Windows Dnscache flush failed; reason=%s error=%v", reason, err);
    return;
  }
  diagnosticLogf("Windows Dnscache flushed; reason=%s", reason);
}

base::Error requireWindowsDNSResolverCacheFlush(std::string_view reason, int domainRuleCount) {
  const bool required = domainRuleCount > 0;
  base::Error err = flushWindowsDNSResolverCache();
  if (!err) {
    diagnosticLogf("Windows Dnscache flushed; reason=%s required=%t", reason, required);
    return {};
  }
  diagnosticLogf("Windows Dnscache flush failed; reason=%s required=%t error=%v", reason, required,
                 err);
  return dnsResolverCacheFlushPolicyError(domainRuleCount, err);
}

base::Error dnsResolverCacheFlushPolicyError(int domainRuleCount, const base::Error& flushErr) {
  if (!flushErr || domainRuleCount <= 0) return {};
  return base::errorf(
      "не удалось безопасно применить доменные правила: кэш DNS Windows не очищен: %w", flushErr);
}

}  // namespace tessaline
