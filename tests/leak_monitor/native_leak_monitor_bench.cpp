// What the native leak monitor costs, as ratios against references measured
// in the same run on the same simulated host:
//  - the leak window after a physical IPv4 default route comes back: from its
//    kernel add until the monitor has deleted it, against a bare rtnetlink
//    listener that deletes it on the same notification;
//  - one monitor run on an unchanged network, against one GetAdaptersAddresses
//    and two GetIpForwardTable2 calls.
// Needs root (a network namespace of its own). Run by hand, not by ctest.
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "client/wintun/embedded_wintun.h"
#include "client/wintun/wintun.h"
#include "testbed/topology/topology.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_default_capture_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_mutation_windows.h"
#include "vpn/client/cmd/tessaline/leak/native_leak_monitor_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/default_routes_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/tunnel_interface_windows.h"

namespace {

using namespace std::chrono_literals;
using namespace tessaline;
using clk = std::chrono::steady_clock;

constexpr int kWindowRounds = 20;
constexpr int kRunRounds = 50;
// Marks the benchmark's own route. The add and the delete both send this metric and the listener
// matches on it, so a default route with another metric is left alone.
constexpr uint32_t kLeakMetric = 1;

// One default route request on the given link, answered by an ack.
bool routeRequest(uint16_t type, int ifindex, const char* gateway) {
  // Each request opens its own socket, so the only reply to read is its own ack, and the listener
  // thread shares no socket with the main thread.
  mnl_socket* nl = mnl_socket_open(NETLINK_ROUTE);
  if (!nl || mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
    if (nl) mnl_socket_close(nl);
    return false;
  }
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* h = mnl_nlmsg_put_header(buf);
  h->nlmsg_type = type;
  // With NLM_F_EXCL an add fails if the same route is still there, so a round cannot be timed on a
  // route left from the round before. A delete takes neither creation flag.
  h->nlmsg_flags =
      NLM_F_REQUEST | NLM_F_ACK | (type == RTM_NEWROUTE ? NLM_F_CREATE | NLM_F_EXCL : 0);
  h->nlmsg_seq = 1;
  auto* r = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(h, sizeof(rtmsg)));
  r->rtm_family = AF_INET;
  r->rtm_table = RT_TABLE_MAIN;
  r->rtm_protocol = RTPROT_STATIC;
  r->rtm_scope = RT_SCOPE_UNIVERSE;
  r->rtm_type = RTN_UNICAST;
  in_addr gw{};
  inet_pton(AF_INET, gateway, &gw);
  mnl_attr_put_u32(h, RTA_OIF, static_cast<uint32_t>(ifindex));
  mnl_attr_put(h, RTA_GATEWAY, sizeof gw, &gw);
  mnl_attr_put_u32(h, RTA_PRIORITY, kLeakMetric);
  bool ok = mnl_socket_sendto(nl, h, h->nlmsg_len) >= 0;
  if (ok) {
    ssize_t n = mnl_socket_recvfrom(nl, buf, sizeof buf);
    // An ack is an error message with code zero, for which mnl_cb_run returns MNL_CB_STOP, which
    // is 0. A refusal by the kernel gives -1, so >= 0 means the request was carried out. Sequence
    // 1 and the port id tie the reply to this request.
    ok = n > 0 && mnl_cb_run(buf, n, 1, mnl_socket_get_portid(nl), nullptr, nullptr) >= 0;
  }
  mnl_socket_close(nl);
  return ok;
}

// The defaults match nothing: no interface has index -1, and priority 0 differs from kLeakMetric.
// A message without one of these attributes is therefore skipped by the listener.
struct routeSeen {
  int oif = -1;
  uint32_t priority = 0;
  bool isDefault = false;
};

// Called by mnl_attr_parse for each attribute. It returns MNL_CB_OK even after a match, because
// the parse has to go on until both the interface and the priority are found.
int routeAttr(const nlattr* a, void* data) {
  auto* s = static_cast<routeSeen*>(data);
  if (mnl_attr_get_type(a) == RTA_OIF) s->oif = static_cast<int>(mnl_attr_get_u32(a));
  if (mnl_attr_get_type(a) == RTA_PRIORITY) s->priority = mnl_attr_get_u32(a);
  return MNL_CB_OK;
}

// The reference: deletes the leaked route on the notification of its add.
class bareListener {
 public:
  // The socket joins the IPv4 route group before the thread starts and before the constructor
  // returns, so a route added afterwards is queued even if the thread is not polling yet. On
  // failure no thread runs and ok() is false.
  bareListener(int ifindex, std::string gateway) : ifindex_(ifindex), gateway_(std::move(gateway)) {
    nl_ = mnl_socket_open(NETLINK_ROUTE);
    if (nl_ && mnl_socket_bind(nl_, RTMGRP_IPV4_ROUTE, MNL_SOCKET_AUTOPID) < 0) {
      mnl_socket_close(nl_);
      nl_ = nullptr;
    }
    if (nl_) thread_ = std::thread([this] { run(); });
  }
  ~bareListener() {
    // The order matters: set the flag, join, then close. The thread may still be in poll or
    // reading from the socket, so closing it first would take the descriptor away under it.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (nl_) mnl_socket_close(nl_);
  }
  bool ok() const { return nl_ != nullptr; }
  base::Channel<clk::time_point> deleted{64};

 private:
  void run() {
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE * 4);
    while (!stop_) {
      pollfd p{mnl_socket_get_fd(nl_), POLLIN, 0};
      // The 50 ms timeout bounds how long the destructor waits, since an idle socket would
      // otherwise keep the loop from looking at stop_ again.
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = mnl_socket_recvfrom(nl_, buf.data(), buf.size());
      if (n <= 0) continue;
      int len = static_cast<int>(n);
      // One datagram can hold several messages. mnl_nlmsg_next lowers len by each one passed, and
      // mnl_nlmsg_ok ends the walk when no whole message is left.
      for (auto* m = reinterpret_cast<const nlmsghdr*>(buf.data()); mnl_nlmsg_ok(m, len);
           m = mnl_nlmsg_next(m, &len)) {
        if (m->nlmsg_type != RTM_NEWROUTE) continue;
        auto* r = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
        routeSeen s;
        s.isDefault = r->rtm_dst_len == 0 && r->rtm_family == AF_INET;
        mnl_attr_parse(m, sizeof(rtmsg), routeAttr, &s);
        // The delete is sent only when all three fields match, and the time is taken after its
        // ack, so the window ends when the kernel has confirmed the removal. The delete's own
        // notification has another type and is skipped above.
        if (s.isDefault && s.oif == ifindex_ && s.priority == kLeakMetric &&
            routeRequest(RTM_DELROUTE, ifindex_, gateway_.c_str()))
          deleted.trySend(clk::now());
      }
    }
  }
  int ifindex_;
  std::string gateway_;
  mnl_socket* nl_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Sorts its own copy, so the caller's order is kept. For an even count it takes the upper of the
// two middle values: with 20 samples that is index 10, the 11th smallest. No samples give 0.
double medianMicros(std::vector<std::chrono::nanoseconds> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return std::chrono::duration<double, std::micro>(v[v.size() / 2]).count();
}

// Returns 1 so that it can serve both as main's return value and as an assignment to rc. Without
// an error only the text is printed, with no colon.
int fail(const char* what, const base::Error& err = {}) {
  std::fprintf(stderr, "native_leak_monitor_bench: %s%s%s\n", what, err ? ": " : "",
               err.message().c_str());
  return 1;
}

}  // namespace

int main() {
  if (!testbed::topologySupported()) return fail("needs root and iproute2");
  char tmpl[] = "/tmp/leak-monitor-bench-XXXXXX";
  std::filesystem::path root = mkdtemp(tmpl);
  std::filesystem::create_directories(root / "host");
  std::filesystem::create_directories(root / "run");
  std::filesystem::create_directories(root / "appdata");
  // Set before the topology is built, and naming the same folder as opts.hostDir below, so both
  // point at one host state inside the temporary root.
  setenv("TESSALINE_WINSIM_DIR", (root / "host").c_str(), 1);
  setenv("APPDATA", (root / "appdata").c_str(), 1);
  setenv("LOCALAPPDATA", (root / "appdata").c_str(), 1);
  int rc = 0;
  {
    testbed::TopologyOptions opts;
    opts.teredo = false;
    opts.hostDir = (root / "host").string();
    auto topo = testbed::Topology::build(opts);
    if (!topo) return fail("topology", topo.error());
    auto scope = testbed::NamespaceScope::enter((*topo)->clientNamespace());
    if (!scope) return fail("namespace", scope.error());
    const auto& phys = (*topo)->adapters()[0];
    // Interface indexes belong to a network namespace, so the lookup has to come after entering
    // the client's. Threads started from here on inherit that namespace too.
    const int ifindex = static_cast<int>(if_nametoindex(phys.kernelName.c_str()));

    if (base::Error err = wintun::configureEmbeddedWintun()) return fail("wintun", err);
    auto adapter = wintun::CreateAdapter("TessalineTunnel", "Tessaline", std::nullopt);
    if (!adapter) return fail("adapter", adapter.error());
    auto session = (*adapter)->StartSession(0x400000);
    if (!session) return fail("session", session.error());
    const uint64_t tun = (*adapter)->LUID();
    for (auto until = clk::now() + 10s; clk::now() < until;) {
      auto row = ipHelper()->ifRow(tun);
      if (row && row->OperStatus == win::IfOperStatusUp) break;
      std::this_thread::sleep_for(20ms);
    }
    auto v4 = getPhysicalDefaultRoutesV4Except(tun);
    auto v6 = getDefaultRoutesV6Except(tun);
    // The empty check guards v4->front() below, which needs at least one physical default route.
    if (!v4 || v4->empty() || !v6) return fail("capture");
    if (base::Error err = applyIPv4DefaultRouteSnapshotExcept(*v4, tun))
      return fail("kill switch", err);
    auto blocked6 = applyIPv6BarrierPlan(*v6);
    if (!blocked6) return fail("IPv6 barrier", blocked6.error());
    auto pfx = [](const char* t) { return *base::ipPrefix::parse(t); };
    if (base::Error err =
            configureInterface(tun, pfx("10.64.0.2/32"), {}, 1420, {pfx("0.0.0.0/0")}))
      return fail("tunnel configuration", err);

    // The monitor with its defaults; deletes and passing runs are reported.
    base::Channel<clk::time_point> monitorDeleted(64);
    base::Channel<clk::time_point> runPassed(256);
    base::Channel<bool> ticks(256);
    auto ops = defaultNativeLeakMonitorOps(tun);
    auto apply4 = ops.applyIPv4;
    ops.applyIPv4 = [&, apply4](const std::vector<defaultRoute>& routes) {
      auto deleted = apply4(routes);
      // Stamped after the delete has returned without error, as the listener stamps after its ack,
      // so both windows end at the same kind of event.
      if (deleted.ok()) monitorDeleted.trySend(clk::now());
      return deleted;
    };
    auto policy = ops.verifyPolicy;
    // Reports a run only when its policy check passes. The loops below take this signal as the end
    // of a run, so a failing check shows up there as a timeout.
    ops.verifyPolicy = [&, policy](const nativeTunnelPolicyExpectation& p) {
      base::Error err = policy(p);
      if (!err) runPassed.trySend(clk::now());
      return err;
    };
    nativeLeakMonitor::config c;
    c.dir = (root / "run").string();
    c.origV4 = v4->front();
    c.blockV4 = true;
    c.excludedLUID = tun;
    c.protectIPv6 = true;
    c.ipv6 = *blocked6;
    auto m = newNativeLeakMonitorWithOps(c, ops);
    m->setOwnedIPv4(*v4);
    m->setPolicy({tun, pfx("10.64.0.2/32"), {pfx("0.0.0.0/0")}});
    m->setPoller(2s, [&ticks](std::chrono::nanoseconds, const base::ContextPtr& stop) {
      // Each value in ticks lets one poll through, whatever the interval, so the benchmark decides
      // when a run starts. When the monitor stops, recv returns empty and the poller reports
      // false.
      return ticks.recv(stop).has_value();
    });
    if (base::Error err = m->Start()) return fail("monitor start", err);
    // Empties the passes left from the start. The first timed round would otherwise take an old
    // stamp, earlier than its own t0, and record a negative time.
    while (runPassed.tryRecv()) {
    }

    // A monitor run on an unchanged network, and the reference reads.
    std::vector<std::chrono::nanoseconds> runs, reads;
    for (int i = 0; i < kRunRounds; ++i) {
      auto t0 = clk::now();
      ticks.trySend(true);
      auto done = runPassed.recvFor(10s);
      if (!done) {
        rc = fail("a monitor run did not pass");
        break;
      }
      // The end time was stamped by the wrapper inside the run, so the delay until this thread
      // wakes up is not counted.
      runs.push_back(*done - t0);
      t0 = clk::now();
      auto a = adapterAddresses(0);
      auto f4 = ipHelper()->forwardTable(familyIPv4);
      auto f6 = ipHelper()->forwardTable(familyIPv6);
      // The clock is read before the results are checked, so the sample holds the three reads
      // alone.
      reads.push_back(clk::now() - t0);
      if (!a || !f4 || !f6) {
        rc = fail("reference reads failed");
        break;
      }
    }

    // The leak window: the monitor, then the bare listener, same route.
    std::vector<std::chrono::nanoseconds> monitorWindow, bareWindow;
    // Skipped when the first part failed, but the code then still reaches Stop and the teardown
    // instead of returning early.
    for (int i = 0; rc == 0 && i < kWindowRounds; ++i) {
      while (runPassed.tryRecv()) {
      }
      auto t0 = clk::now();
      if (!routeRequest(RTM_NEWROUTE, ifindex, phys.gateway4.c_str())) {
        rc = fail("route add");
        break;
      }
      auto done = monitorDeleted.recvFor(10s);
      if (!done) {
        rc = fail("the monitor did not delete the route");
        break;
      }
      monitorWindow.push_back(*done - t0);
      // The run ends with its verification; the next round starts clean.
      (void)runPassed.recvFor(10s);
    }
    // The monitor has to be stopped before the listener is measured, or both would race to delete
    // the same route. The block that follows also joins the listener's thread before the teardown.
    auto stopped = m->Stop();
    if (stopped.err) rc = fail("monitor stop", stopped.err);
    {
      bareListener bare(ifindex, phys.gateway4);
      if (!bare.ok()) rc = fail("netlink listener");
      for (int i = 0; rc == 0 && i < kWindowRounds; ++i) {
        auto t0 = clk::now();
        if (!routeRequest(RTM_NEWROUTE, ifindex, phys.gateway4.c_str())) {
          rc = fail("route add");
          break;
        }
        auto done = bare.deleted.recvFor(10s);
        if (!done) {
          rc = fail("the listener did not delete the route");
          break;
        }
        bareWindow.push_back(*done - t0);
      }
    }
    // Medians are printed only if no round failed, so the round counts in the text match the
    // number of samples taken.
    if (rc == 0) {
      double mw = medianMicros(monitorWindow), bw = medianMicros(bareWindow);
      double mr = medianMicros(runs), rr = medianMicros(reads);
      std::printf(
          "leak window after a re-added IPv4 default (median of %d): monitor %.0f us, "
          "bare netlink listener %.0f us, ratio %.2f\n",
          kWindowRounds, mw, bw, bw > 0 ? mw / bw : 0);
      std::printf(
          "monitor run on an unchanged network (median of %d): %.0f us, "
          "GetAdaptersAddresses + 2 GetIpForwardTable2 %.0f us, ratio %.2f\n",
          kRunRounds, mr, rr, rr > 0 ? mr / rr : 0);
    }
    (void)deconfigureInterfaceChecked(tun);
    session->End();
    (void)(*adapter)->Close();
    // Leaves the client's namespace before the topology that owns it is torn down.
    scope->reset();
    (void)(*topo)->teardown();
  }
  std::error_code ec;
  // This overload reports through ec instead of throwing, so a failed cleanup does not change the
  // benchmark's result.
  std::filesystem::remove_all(root, ec);
  return rc;
}
