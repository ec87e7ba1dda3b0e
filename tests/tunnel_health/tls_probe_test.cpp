// The parallel probes of probeTLSTargetsAny, with probes of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "vpn/client/cmd/tessaline/tunnel/tls_probe_windows.h"

namespace healthtest {
namespace {

using namespace tessaline;

// Stands in for the per-thread state a library keeps for a thread that used
// it (libssl's and libcrypto's, say): released only as that thread ends, and
// only once the probe's context has ended, when the caller may already have
// moved on or the process may be on its way out.
struct probeThreadState {
  base::ContextPtr until;
  std::shared_ptr<std::atomic<int>> released;
  ~probeThreadState() {
    if (!released) return;
    until->wait();
    released->fetch_add(1);
  }
};
thread_local probeThreadState threadState;

const std::vector<tlsHealthTarget> kTargets = {{"192.0.2.1:443", "first.test"},
                                               {"192.0.2.2:443", "second.test"},
                                               {"192.0.2.3:443", "third.test"},
                                               {"192.0.2.4:443", "fourth.test"}};

TEST(ProbeTLSTargetsAny, NoProbeOutlivesTheCall) {
  struct probeCase {
    const char* name;
    std::string answers;  // the target that succeeds; empty: none does
    bool wantOK;
  } cases[] = {
      {"one answers while the others wait for their end", "192.0.2.3:443", true},
      {"none answers", "", false},
  };
  for (const probeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto released = std::make_shared<std::atomic<int>>(0);
    auto probe = [&](const base::ContextPtr& ctx, const tlsHealthTarget& t) -> base::Error {
      if (t.Address == kTargets[0].Address) return base::newError("refused");
      threadState.until = ctx;
      threadState.released = released;
      if (t.Address == c.answers) return base::Error();
      if (c.answers.empty()) return base::newError("refused");
      // Without a limit of its own: only the call's end of it ends this probe.
      ctx->wait();
      return ctx->err();
    };
    base::Error err = probeTLSTargetsAny(kTargets, probe);
    EXPECT_EQ(!err, c.wantOK) << err.message();
    // Every parallel probe has ended, its thread's state released, before the
    // call returns.
    EXPECT_EQ(released->load(), static_cast<int>(kTargets.size() - 1));
  }
}

}  // namespace
}  // namespace healthtest
