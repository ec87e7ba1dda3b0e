// Ownership of a router whose start fails on the host, by injected faults:
// what comes back with the error, what the failed-setup close can prove, and
// what the protected router keeps in force when it cannot.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <thread>

#include "base/format.h"
#include "platform/winsim/net_faults.h"
#include "tests/tunnel_router/router_host.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_file_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/managed_adapters_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/approuter/protected_router_windows.h"

namespace routertest {
namespace {

using namespace tessaline;
using namespace std::chrono_literals;
namespace nf = winsim::netfaults;

// Starts and closes the router on the simulated host while a Windows call is made to fail or port
// 53 is already held. The first test drives the lease and its failed-setup close directly; the
// others go through the protected start, which adds a DNS reservation and leak barriers around the
// same lease. Injected faults are cleared before the results are checked or anything left over is
// closed, so the clean-up runs on working calls. A snapshot taken beforehand is compared
// afterwards, so a failed start must not leave traces on the host.
constexpr win::DWORD kAccessDenied = 5;

// Every managed router adapter gone, within a bound.
bool routerAdaptersGone() {
  // Polls every 50 ms for up to 10 s. A failed listing proves nothing about the adapters, so it
  // counts as "not yet" and is tried again.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto list = listNetworkInterfaces();
    bool any = false;
    if (list.ok()) {
      for (const auto& i : *list) any |= i.name.starts_with("KorvestaneApps");
    }
    if (list.ok() && !any) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

class RouterFaults : public routerHostTest {
 protected:
  // Only the adapter wait differs from the default steps, so a lookup that cannot succeed ends
  // after 400 ms while everything else runs for real.
  applicationRouterLeaseOps shortWait() const {
    applicationRouterLeaseOps ops = defaultApplicationRouterLeaseOps();
    ops.adapterWait = 400ms;
    return ops;
  }
};

TEST_F(RouterFaults, StartFailuresHandTheRouterBackAndTheCloseNeedsProof) {
  struct row {
    const char* name;
    const char* call;
    // The large counts make the fault outlast repeated attempts; with a small one a later lookup
    // within the wait could succeed and the row would test nothing.
    int times;
    bool domains;
    bool fails;
    bool luidKnown;
    // False only where no LUID was learned, because the close then has no interface whose release
    // it could prove.
    bool closeProven;
  };
  const std::vector<row> rows = {
      {"adapter never found", "ConvertInterfaceIndexToLuid", 100000, true, true, false, false},
      {"interface configuration fails", "CreateUnicastIpAddressEntry", 1, true, true, true, true},
      {"flush fails with a domain", "DnsFlushResolverCache", 1000, true, true, true, true},
      {"flush fails without domains", "DnsFlushResolverCache", 1000, false, false, true, true},
  };
  auto before = hostNow();
  ASSERT_TRUE(before.ok()) << before.error().message();
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_FALSE(nf::failCall(r.call, 1, kAccessDenied, r.times));
    std::vector<std::string> domains;
    // The two flush rows differ only here: the same fault fails the start when there is a domain
    // and is tolerated when the list is empty.
    if (r.domains) domains = {"site.test"};
    auto lease = startApplicationRouterOnPhysicalLeaseWith(1080, "only_domains", {}, domains,
                                                           options(), shortWait());
    // Must come before the close below, or the fault would also hit the clean-up and blur which
    // step failed.
    ASSERT_FALSE(nf::clearAll());
    ASSERT_NE(lease.router, nullptr) << lease.err.message();
    EXPECT_EQ(bool(lease.err), r.fails) << lease.err.message();
    EXPECT_EQ(lease.luid != 0, r.luidKnown);
    if (r.fails) {
      EXPECT_TRUE(base::is(lease.err, errTunnelCleanupIncomplete)) << lease.err.message();
      // The LUID is named even when unknown, so the first row expects interface_luid=0 in the
      // message.
      EXPECT_NE(lease.err.message().find(base::sprintf("interface_luid=%d", lease.luid)),
                std::string::npos)
          << lease.err.message();
    }
    base::Error closed = closeApplicationRouterAfterFailedSetup(lease.luid, lease.router, "test");
    EXPECT_EQ(closed.isNil(), r.closeProven) << closed.message();
    if (!r.closeProven) {
      EXPECT_TRUE(base::is(closed, errTunnelCleanupIncomplete));
      EXPECT_NE(closed.message().find("interface_luid=0"), std::string::npos);
    }
    // This must succeed in the unproven row too, and the adapter must vanish: what was lacking
    // there was proof, not the ability to remove it.
    EXPECT_FALSE(lease.router->Close());
    EXPECT_TRUE(routerAdaptersGone());
  }
  // One comparison covers all four rows, so something left behind by an early row shows up only
  // here.
  expectHostIs(*before);
}

class ProtectedRouterFaults : public routerHostTest {
 protected:
  protectedApplicationRouterRequest request() const {
    protectedApplicationRouterRequest req;
    req.socksPort = 1080;
    req.trafficMode = "only_domains";
    req.domains = {"site.test"};
    req.physical = physicalRoute_;
    req.mtu = 1420;
    req.vpnDNS = {"10.66.0.1"};
    req.runFolder = run_;
    req.protocol = "AmneziaWG";
    return req;
  }
  protectedApplicationRouterOps shortWait() const {
    protectedApplicationRouterOps ops = defaultProtectedApplicationRouterOps();
    // The adapter wait belongs to the lease, one layer below these steps, so the whole start step
    // is wrapped to shorten it; the arguments pass through unchanged.
    ops.startRouter = [](int port, const std::string& mode, const std::vector<base::ipPrefix>& b,
                         const std::vector<std::string>& d, const applicationRouterOptions& o) {
      applicationRouterLeaseOps lease = defaultApplicationRouterLeaseOps();
      lease.adapterWait = 400ms;
      return startApplicationRouterOnPhysicalLeaseWith(port, mode, b, d, o, lease);
    };
    return ops;
  }
  // The path is the run folder given in the request, so this sees the record written by the
  // protected start.
  bool leakStateExists() const { return std::filesystem::exists(dir_ / "run" / "leakstate.json"); }
};

TEST_F(ProtectedRouterFaults, PortFiftyThreeTakenChangesNothing) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  ::inet_pton(AF_INET, "127.0.0.2", &at.sin_addr);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << errno;
  // Taken after the bind and compared before the socket is closed, so the test's own socket cannot
  // count as a change.
  auto before = hostNow();
  ASSERT_TRUE(before.ok());
  auto out = startProtectedApplicationRouterWith(request(), shortWait());
  EXPECT_TRUE(out.err.message().starts_with("reserve fail-closed DNS endpoints: "))
      << out.err.message();
  EXPECT_EQ(out.router, nullptr);
  EXPECT_EQ(out.dnsBarrier, nullptr);
  expectHostIs(*before);
  ::close(s);
}

TEST_F(ProtectedRouterFaults, ProvenReleaseRollsBackAndUnprovenKeepsEverything) {
  auto before = hostNow();
  ASSERT_TRUE(before.ok());
  {
    SCOPED_TRACE("configuration fails, removal proven");
    // The address step comes after the LUID is known, so the release can be proven and the
    // barriers are taken down. The error still says the clean-up was incomplete, although no
    // router comes back.
    ASSERT_FALSE(nf::failCall("CreateUnicastIpAddressEntry", 1, kAccessDenied));
    auto out = startProtectedApplicationRouterWith(request(), shortWait());
    ASSERT_FALSE(nf::clearAll());
    EXPECT_TRUE(base::is(out.err, errTunnelCleanupIncomplete)) << out.err.message();
    EXPECT_EQ(out.router, nullptr);
    EXPECT_EQ(out.dnsBarrier, nullptr);
    EXPECT_FALSE(leakStateExists());
    EXPECT_TRUE(routerAdaptersGone());
    expectHostIs(*before);
  }
  {
    SCOPED_TRACE("adapter never found, removal unproven");
    // With no LUID the release stays unproven, so the router, the reservation and the barriers are
    // all returned to the caller, who must undo them.
    ASSERT_FALSE(nf::failCall("ConvertInterfaceIndexToLuid", 1, kAccessDenied, 100000));
    auto out = startProtectedApplicationRouterWith(request(), shortWait());
    ASSERT_FALSE(nf::clearAll());
    EXPECT_TRUE(base::is(out.err, errTunnelCleanupIncomplete)) << out.err.message();
    ASSERT_NE(out.router, nullptr);
    EXPECT_EQ(out.luid, 0u);
    ASSERT_NE(out.dnsBarrier, nullptr);
    EXPECT_TRUE(out.barriers.ipv6Blocked || !out.barriers.dns.empty());
    EXPECT_TRUE(leakStateExists()) << "the barriers stay recorded";
    // The test's own clean-up of what the router kept.
    EXPECT_FALSE(out.router->Close());
    // The router is closed first so that the barriers hold until its adapter is going; the
    // returned records tell the rollback what to undo.
    EXPECT_FALSE(rollbackApplicationLeakProtection(run_, out.barriers));
    EXPECT_FALSE(out.dnsBarrier->Close());
    EXPECT_TRUE(routerAdaptersGone());
    expectHostIs(*before);
  }
}

}  // namespace
}  // namespace routertest
