#include "vpn/client/cmd/tessaline/netconfig/resolver_flush_windows.h"

#include <gtest/gtest.h>

#include "test_env.h"

namespace {

using namespace tessaline;

win::BOOL flushFails() {
  win::SetLastError(win::ERROR_ACCESS_DENIED);
  return win::FALSE;
}
win::BOOL flushFailsSilently() {
  win::SetLastError(0);
  return win::FALSE;
}
win::BOOL flushWorks() {
  return win::TRUE;
}

class ResolverFlush : public nctest::netconfigTest {
 protected:
  void use(dnsFlushResolverCacheProc p) {
    resolveDnsFlushResolverCache = [p]() -> base::Result<dnsFlushResolverCacheProc> { return p; };
  }
  tessaline::testing::scopedInstall resolver_{resolveDnsFlushResolverCache};
};

TEST_F(ResolverFlush, RequiredOnlyWithDomainRules) {
  struct tc {
    const char* name;
    dnsFlushResolverCacheProc proc;
    int rules;
    const char* wantErr;  // nullptr: no error returned
    const char* wantLog;
  };
  const tc cases[] = {
      {"works", flushWorks, 3, nullptr,
       "Windows Dnscache flushed; reason=split-dns-policy-installed required=true"},
      {"fails without rules", flushFails, 0, nullptr,
       "Windows Dnscache flush failed; reason=split-dns-policy-installed required=false "
       "error=DnsFlushResolverCache failed: Access is denied."},
      {"fails with rules", flushFails, 3,
       "не удалось безопасно применить доменные правила: кэш DNS Windows не очищен: "
       "DnsFlushResolverCache failed: Access is denied.",
       "required=true error=DnsFlushResolverCache failed"},
      {"FALSE without a code", flushFailsSilently, 1,
       "не удалось безопасно применить доменные правила: кэш DNS Windows не очищен: "
       "DnsFlushResolverCache returned FALSE",
       "error=DnsFlushResolverCache returned FALSE"},
  };
  for (const auto& c : cases) {
    use(c.proc);
    auto err = requireWindowsDNSResolverCacheFlush("split-dns-policy-installed", c.rules);
    if (c.wantErr) {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.message(), c.wantErr) << c.name;
    } else {
      EXPECT_FALSE(err) << c.name;
    }
    EXPECT_TRUE(logged(c.wantLog)) << c.name << "\n" << logText();
  }
}

TEST_F(ResolverFlush, MissingProcedureFailsEveryFlush) {
  resolveDnsFlushResolverCache = []() -> base::Result<dnsFlushResolverCacheProc> {
    return base::winError(win::ERROR_PROC_NOT_FOUND);
  };
  auto err = flushWindowsDNSResolverCache();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "DnsFlushResolverCache is unavailable: The specified procedure could not be found.");
  flushWindowsDNSResolverCacheBestEffort("worker-start-after-network-recovery");
  EXPECT_TRUE(
      logged("Windows Dnscache flush failed; reason=worker-start-after-network-recovery "
             "error=DnsFlushResolverCache is unavailable"));
  EXPECT_TRUE(requireWindowsDNSResolverCacheFlush("split-dns-policy-installed", 2));
  EXPECT_FALSE(dnsResolverCacheFlushPolicyError(0, err));
  EXPECT_FALSE(dnsResolverCacheFlushPolicyError(5, base::Error()));
}

}  // namespace
