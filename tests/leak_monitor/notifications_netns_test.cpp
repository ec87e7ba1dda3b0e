// What the monitor relies on from the host's change notifications: changes
// made by other programs (iproute2, a user's tool calling
// SetIpInterfaceEntry) reach the callbacks of this process, and Unregister
// returns only after a running callback has returned.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/channel.h"
#include "platform/win/iphlpapi.h"
#include "platform/winsim/net_admin.h"
#include "testbed/topology/build_tree.h"
#include "testbed/topology/child_process.h"
#include "tests/netconfig/netns_env.h"
#include "vpn/client/cmd/tessaline/leak/native_leak_monitor_ops_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"

namespace {

using namespace std::chrono_literals;
using namespace tessaline;

// Holds copies of the row's values, so the test thread can inspect an event after the callback has
// returned. Route events leave metric and the two flags at their defaults, and interface events
// leave prefix empty, so a matcher may test only what its own channel fills.
struct seen {
  win::MIB_NOTIFICATION_TYPE type{};
  uint64_t luid = 0;
  int family = 0;
  std::string prefix;  // routes
  uint32_t metric = 0;
  bool connected = false, disableDefaultRoutes = false;  // interfaces
};

// ctx is the channel given at registration. A notification without a row has nothing to match and
// is dropped.
void onRoute(void* ctx, win::PMIB_IPFORWARD_ROW2 row, win::MIB_NOTIFICATION_TYPE type) {
  if (!row) return;
  seen s;
  s.type = type;
  s.luid = row->InterfaceLuid.Value;
  s.family = row->DestinationPrefix.Prefix.si_family;
  s.prefix = prefixFromWin(row->DestinationPrefix).String();
  static_cast<base::Channel<seen>*>(ctx)->trySend(s);
}

void onInterface(void* ctx, win::PMIB_IPINTERFACE_ROW row, win::MIB_NOTIFICATION_TYPE type) {
  if (!row) return;
  seen s;
  s.type = type;
  s.luid = row->InterfaceLuid.Value;
  s.family = row->Family;
  s.metric = row->Metric;
  s.connected = row->Connected != 0;
  s.disableDefaultRoutes = row->DisableDefaultRoutes != 0;
  static_cast<base::Channel<seen>*>(ctx)->trySend(s);
}

// Reads and discards events until one matches, so order counts: whatever came before the match is
// gone for later waits on the same channel. An empty receive only starts another round. The
// deadline is checked between receives, so a wait can last about 11 s, not 10.
bool await(base::Channel<seen>& ch, const std::function<bool(const seen&)>& match) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto s = ch.recvFor(1s);
    if (s && match(*s)) return true;
  }
  return false;
}

class HostNotifications : public nctest::netnsTest {
 protected:
  bool teredo() const override { return true; }

  // Another program of this host, in the client namespace.
  void user(std::vector<std::string> args) {
    // The ASSERTs below leave only this helper, not the calling test. After a failed child the
    // test goes on, and its next wait reports the missing event as well.
    testbed::ChildSpec spec;
    spec.argv = {tessaline::testbed::builtFile(TSL_INTERFACE_USER)};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.netns = topo_->clientNamespace();
    // The child works on this test's own host directory, so its change lands in the state this
    // process watches.
    spec.env = {"TESSALINE_WINSIM_DIR=" + (dir_ / "host").string()};
    auto out = testbed::captureCommand(spec);
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->exitCode, 0) << out->output;
  }

  // Returns 0 on failure, which the caller must check. EXPECT is used because ASSERT cannot return
  // from a function with a result.
  uint64_t addLink(const std::string& name) {
    EXPECT_TRUE(ipClient({"link", "add", name, "type", "veth", "peer", "name", name + "p"}));
    // A veth end has carrier only while its peer is up too, so both ends are raised. For "lm0" the
    // peer is "lm0p".
    EXPECT_TRUE(ipClient({"link", "set", name + "p", "up"}));
    EXPECT_TRUE(ipClient({"link", "set", name, "up"}));
    winsim::netadmin::InterfaceSpec s;
    s.kernelName = name;
    s.hardware = true;
    auto luid = winsim::netadmin::registerInterface(s);
    EXPECT_TRUE(luid) << luid.error().message();
    return luid ? *luid : 0;
  }
};

TEST_F(HostNotifications, ChangesByOtherProgramsReachTheCallbacks) {
  base::Channel<seen> routes(1024), interfaces(1024);
  win::HANDLE rh = nullptr, ih = nullptr;
  // AF_UNSPEC covers both families, so one registration sees the IPv4 route as well as the Teredo
  // "::/0". FALSE asks for no initial notification.
  ASSERT_EQ(win::NotifyRouteChange2(AF_UNSPEC, onRoute, &routes, win::FALSE, &rh),
            win::ERROR_SUCCESS);
  ASSERT_EQ(win::NotifyIpInterfaceChange(AF_UNSPEC, onInterface, &interfaces, win::FALSE, &ih),
            win::ERROR_SUCCESS);
  const uint64_t eth = physLUID();
  const uint64_t teredo = topo_->teredoLuid();

  ASSERT_TRUE(ipClient({"route", "add", "198.51.100.0/24", "via", physical().gateway4}));
  EXPECT_TRUE(await(routes, [&](const seen& s) {
    return s.type == win::MibAddInstance && s.luid == eth && s.prefix == "198.51.100.0/24";
  })) << "ip route add";

  uint64_t link = addLink("lm0");
  ASSERT_NE(link, 0u);
  ASSERT_TRUE(ipClient({"link", "set", "lm0", "down"}));
  // This wait also consumes the rows queued ahead of the disconnected one, so a connected row left
  // over from addLink cannot satisfy the link-up check below.
  EXPECT_TRUE(await(interfaces, [&](const seen& s) { return s.luid == link && !s.connected; }))
      << "link down";
  ASSERT_TRUE(ipClient({"link", "set", "lm0", "up"}));
  EXPECT_TRUE(await(interfaces, [&](const seen& s) { return s.luid == link && s.connected; }))
      << "link up";

  user({"metric", std::to_string(eth), "73"});
  // An interface has one row per address family, so LUID and metric alone would not show that the
  // IPv4 row changed.
  EXPECT_TRUE(await(interfaces, [&](const seen& s) {
    return s.luid == eth && s.family == familyIPv4 && s.metric == 73;
  })) << "another program's SetIpInterfaceEntry";

  // The gate closed here, then reopened by another program.
  win::MIB_IPINTERFACE_ROW t6;
  // Family and LUID are the key. Reading the current row first means the write below changes
  // DisableDefaultRoutes and hands back the other fields as they were.
  win::InitializeIpInterfaceEntry(&t6);
  t6.Family = familyIPv6;
  t6.InterfaceLuid.Value = teredo;
  ASSERT_EQ(win::GetIpInterfaceEntry(&t6), win::ERROR_SUCCESS);
  t6.DisableDefaultRoutes = win::TRUE;
  ASSERT_EQ(win::SetIpInterfaceEntry(&t6), win::ERROR_SUCCESS);
  // Seeing the gate closed first matters: it drains older rows with the flag off, which would
  // otherwise pass for the reopening.
  ASSERT_TRUE(await(interfaces, [&](const seen& s) {
    return s.luid == teredo && s.family == familyIPv6 && s.disableDefaultRoutes;
  }));
  user({"teredo-open", std::to_string(teredo)});
  // One command must yield both a route event and an interface event. They arrive on separate
  // channels, so their relative order does not matter.
  EXPECT_TRUE(await(routes, [&](const seen& s) {
    return s.type == win::MibAddInstance && s.luid == teredo && s.prefix == "::/0";
  })) << "the Teredo default route reopened by another program";
  EXPECT_TRUE(await(interfaces, [&](const seen& s) {
    return s.luid == teredo && s.family == familyIPv6 && !s.disableDefaultRoutes;
  })) << "the Teredo interface changed by another program";

  EXPECT_EQ(win::CancelMibChangeNotify2(rh), win::ERROR_SUCCESS);
  EXPECT_EQ(win::CancelMibChangeNotify2(ih), win::ERROR_SUCCESS);
}

TEST_F(HostNotifications, UnregisterReturnsAfterTheRunningCallback) {
  base::Channel<bool> entered(4), release(4);
  std::atomic<bool> inside{false}, ended{false};
  // Any first callback will do: a loaded host may report the route change
  // under another reason.
  auto watcher = registerNativeLeakRouteWatcher([&](const std::string&) {
    // Only the first callback blocks. Later ones return at once and cannot use up the single
    // release message.
    if (inside.exchange(true)) return;
    entered.trySend(true);
    // The wait is bounded, so a test that fails before sending the release does not leave the
    // callback stuck forever.
    release.recvFor(20s);
    ended = true;
  });
  ASSERT_TRUE(watcher) << watcher.error().message();
  ASSERT_TRUE(ipClient({"route", "add", "198.51.100.0/24", "via", physical().gateway4}));
  ASSERT_TRUE(entered.recvFor(10s)) << "the route change reached the callback";
  base::Channel<bool> endedAtReturn(1);
  // Unregister has to wait for the blocked callback, so it runs on its own thread while this one
  // sends the release.
  std::thread unregister([&] {
    base::Error err = (*watcher)->Unregister();
    EXPECT_FALSE(err) << err.message();
    // Sampled straight after Unregister returns: false here means the callback had not yet got
    // past its release wait.
    endedAtReturn.trySend(ended.load());
  });
  release.trySend(true);
  auto atReturn = endedAtReturn.recvFor(20s);
  // Joined before the assertion, because returning past a joinable std::thread would terminate the
  // process.
  unregister.join();
  ASSERT_TRUE(atReturn);
  EXPECT_TRUE(*atReturn) << "Unregister returned while its callback still ran";
  // Unregistered: later changes reach nothing, and a second call is harmless.
  EXPECT_FALSE((*watcher)->Unregister());
}

}  // namespace
