// Change notifications and fault injection of the simulated host.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

#include "base/channel.h"
#include "net_fixture.h"
#include "platform/winsim/net_faults.h"

namespace {

using namespace std::chrono_literals;
using nettest::addr;
using nettest::text;

struct Seen {
  win::MIB_NOTIFICATION_TYPE type;
  uint64_t luid;
  std::string prefix;
  int length;
  uint32_t metric;
};

void onRoute(void* ctx, win::PMIB_IPFORWARD_ROW2 row, win::MIB_NOTIFICATION_TYPE type) {
  Seen s{type, 0, "", -1, 0};
  if (row)
    s = {type, row->InterfaceLuid.Value, text(row->DestinationPrefix.Prefix),
         row->DestinationPrefix.PrefixLength, 0};
  static_cast<base::Channel<Seen>*>(ctx)->trySend(s);
}

void onInterface(void* ctx, win::PMIB_IPINTERFACE_ROW row, win::MIB_NOTIFICATION_TYPE type) {
  Seen s{type, 0, "", -1, 0};
  if (row) s = {type, row->InterfaceLuid.Value, "", -1, row->Metric};
  static_cast<base::Channel<Seen>*>(ctx)->trySend(s);
}

// The first event that matches, within a generous limit.
bool awaitEvent(base::Channel<Seen>& ch, const std::function<bool(const Seen&)>& match) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto s = ch.recvFor(1s);
    if (s && match(*s)) return true;
  }
  return false;
}

win::MIB_IPFORWARD_ROW2 row24(uint64_t luid, const std::string& prefix) {
  win::MIB_IPFORWARD_ROW2 row;
  win::InitializeIpForwardEntry(&row);
  row.InterfaceLuid.Value = luid;
  row.DestinationPrefix.Prefix = addr(prefix);
  row.DestinationPrefix.PrefixLength = 24;
  row.NextHop = addr("192.168.1.1");
  return row;
}

using Events = nettest::ClientNamespaceTest;

TEST_F(Events, EveryChangeIsNotifiedIncludingOurOwn) {
  base::Channel<Seen> routes(256), interfaces(256);
  win::HANDLE rh = nullptr, ih = nullptr;
  ASSERT_EQ(win::NotifyRouteChange2(AF_UNSPEC, onRoute, &routes, win::TRUE, &rh),
            win::ERROR_SUCCESS);
  ASSERT_EQ(win::NotifyIpInterfaceChange(AF_INET, onInterface, &interfaces, win::TRUE, &ih),
            win::ERROR_SUCCESS);
  EXPECT_TRUE(
      awaitEvent(routes, [](const Seen& s) { return s.type == win::MibInitialNotification; }));
  EXPECT_TRUE(
      awaitEvent(interfaces, [](const Seen& s) { return s.type == win::MibInitialNotification; }));

  uint64_t luid = eth().luid;
  auto row = row24(luid, "203.0.113.0");
  ASSERT_EQ(win::CreateIpForwardEntry2(&row), win::ERROR_SUCCESS);
  EXPECT_TRUE(awaitEvent(routes, [&](const Seen& s) {
    return s.type == win::MibAddInstance && s.luid == luid && s.prefix == "203.0.113.0" &&
           s.length == 24;
  }));
  ASSERT_EQ(win::DeleteIpForwardEntry2(&row), win::ERROR_SUCCESS);
  EXPECT_TRUE(awaitEvent(routes, [&](const Seen& s) {
    return s.type == win::MibDeleteInstance && s.luid == luid && s.prefix == "203.0.113.0";
  }));

  win::MIB_IPINTERFACE_ROW ip;
  win::InitializeIpInterfaceEntry(&ip);
  ip.Family = AF_INET;
  ip.InterfaceLuid.Value = luid;
  ASSERT_EQ(win::GetIpInterfaceEntry(&ip), win::ERROR_SUCCESS);
  ip.UseAutomaticMetric = win::FALSE;
  ip.Metric = 60;
  ASSERT_EQ(win::SetIpInterfaceEntry(&ip), win::ERROR_SUCCESS);
  EXPECT_TRUE(awaitEvent(interfaces, [&](const Seen& s) {
    return s.type == win::MibParameterNotification && s.luid == luid && s.metric == 60;
  }));

  // A host-only change: closing the Teredo gate removes its default route.
  uint64_t teredo = topo->teredoLuid();
  win::MIB_IPINTERFACE_ROW t6;
  win::InitializeIpInterfaceEntry(&t6);
  t6.Family = AF_INET6;
  t6.InterfaceLuid.Value = teredo;
  ASSERT_EQ(win::GetIpInterfaceEntry(&t6), win::ERROR_SUCCESS);
  t6.DisableDefaultRoutes = win::TRUE;
  ASSERT_EQ(win::SetIpInterfaceEntry(&t6), win::ERROR_SUCCESS);
  EXPECT_TRUE(awaitEvent(routes, [&](const Seen& s) {
    return s.type == win::MibDeleteInstance && s.luid == teredo && s.prefix == "::" &&
           s.length == 0;
  }));

  EXPECT_EQ(win::CancelMibChangeNotify2(rh), win::ERROR_SUCCESS);
  EXPECT_EQ(win::CancelMibChangeNotify2(ih), win::ERROR_SUCCESS);
  EXPECT_EQ(win::CancelMibChangeNotify2(rh), win::ERROR_INVALID_HANDLE);
}

// A callback that cancels its own registration is not waited for; a cancel
// from another thread is. Each round starts the host's notification thread
// afresh, as the last registration ends it.
TEST_F(Events, CancelFromInsideTheCallbackReturns) {
  struct Slot {
    win::HANDLE handle = nullptr;
    base::Channel<win::NETIO_STATUS> cancelled{4};
  };
  auto cancelSelf = [](void* ctx, win::PMIB_IPFORWARD_ROW2, win::MIB_NOTIFICATION_TYPE) {
    auto* slot = static_cast<Slot*>(ctx);
    if (auto h = std::exchange(slot->handle, nullptr))
      slot->cancelled.trySend(win::CancelMibChangeNotify2(h));
  };
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Slot slot;
    base::Channel<Seen> seen(16);
    win::HANDLE other = nullptr;
    ASSERT_EQ(win::NotifyRouteChange2(AF_UNSPEC, onRoute, &seen, win::FALSE, &other),
              win::ERROR_SUCCESS);
    ASSERT_EQ(win::NotifyRouteChange2(AF_UNSPEC, cancelSelf, &slot, win::TRUE, &slot.handle),
              win::ERROR_SUCCESS);
    auto status = slot.cancelled.recvFor(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, win::ERROR_SUCCESS);
    EXPECT_EQ(win::CancelMibChangeNotify2(other), win::ERROR_SUCCESS);
  }
}

TEST_F(Events, CallFailsOnTheNthCallOnly) {
  ASSERT_FALSE(winsim::netfaults::failCall("CreateIpForwardEntry2", 2, win::ERROR_ACCESS_DENIED));
  const char* prefixes[] = {"203.0.113.0", "198.18.0.0", "198.18.1.0"};
  win::DWORD want[] = {win::ERROR_SUCCESS, win::ERROR_ACCESS_DENIED, win::ERROR_SUCCESS};
  for (int i = 0; i < 3; ++i) {
    auto row = row24(eth().luid, prefixes[i]);
    EXPECT_EQ(win::CreateIpForwardEntry2(&row), want[i]) << prefixes[i];
  }
  win::MIB_IPFORWARD_ROW2 second = row24(eth().luid, prefixes[1]);
  EXPECT_EQ(win::GetIpForwardEntry2(&second), win::ERROR_NOT_FOUND);
}

TEST_F(Events, RouteReappearsAfterDelete) {
  auto row = row24(eth().luid, "203.0.113.0");
  ASSERT_EQ(win::CreateIpForwardEntry2(&row), win::ERROR_SUCCESS);
  ASSERT_FALSE(winsim::netfaults::reappearAfterDelete(eth().luid, "203.0.113.0/24", "192.168.1.1"));
  EXPECT_EQ(win::DeleteIpForwardEntry2(&row), win::ERROR_SUCCESS);
  win::MIB_IPFORWARD_ROW2 lookup = row24(eth().luid, "203.0.113.0");
  EXPECT_EQ(win::GetIpForwardEntry2(&lookup), win::ERROR_SUCCESS);
  ASSERT_FALSE(winsim::netfaults::clearAll());
  EXPECT_EQ(win::DeleteIpForwardEntry2(&row), win::ERROR_SUCCESS);
  EXPECT_EQ(win::GetIpForwardEntry2(&lookup), win::ERROR_NOT_FOUND);
}

TEST_F(Events, InterfaceRecreatedUnderNewLuidKeepsItsGuid) {
  uint64_t old = eth().luid;
  auto fresh = winsim::netfaults::recreateInterfaceWithNewLuid(old);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_NE(*fresh, old);
  win::MIB_IF_ROW2 gone{};
  gone.InterfaceLuid.Value = old;
  EXPECT_EQ(win::GetIfEntry2(&gone), win::ERROR_FILE_NOT_FOUND);
  win::GUID guid{};
  ASSERT_TRUE(winsim::net::parseGuid(eth().guid, guid));
  win::NET_LUID luid{};
  ASSERT_EQ(win::ConvertInterfaceGuidToLuid(&guid, &luid), win::ERROR_SUCCESS);
  EXPECT_EQ(luid.Value, *fresh);
  // The default route now belongs to the new LUID.
  win::MIB_IPFORWARD_ROW2 def;
  win::InitializeIpForwardEntry(&def);
  def.InterfaceLuid.Value = *fresh;
  def.DestinationPrefix.Prefix = addr("0.0.0.0");
  def.NextHop = addr(eth().gateway4);
  EXPECT_EQ(win::GetIpForwardEntry2(&def), win::ERROR_SUCCESS);
}

TEST_F(Events, NetworkGuidChanges) {
  auto next = winsim::netfaults::changeNetworkGuid(eth().luid);
  ASSERT_TRUE(next);
  win::MIB_IF_ROW2 row{};
  row.InterfaceLuid.Value = eth().luid;
  ASSERT_EQ(win::GetIfEntry2(&row), win::ERROR_SUCCESS);
  EXPECT_EQ(winsim::net::guidString(row.NetworkGuid), *next);
  EXPECT_NE(*next, eth().networkGuid);
}

}  // namespace
