// The started worker's handle against children whose end and status the test
// decides, the candidates its labels pick, and the UAC prompt's owner rule.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "control_fixture.h"
#include "platform/win/winuser_session.h"
#include "platform/winsim/sim_control.h"
#include "vpn/client/cmd/tessaline/common/local_files.h"
#include "vpn/client/cmd/tessaline/worker/elevated_launch_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_errors.h"
#include "vpn/client/cmd/tessaline/worker/worker_launch_windows.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Checks how the client follows a started worker through its process handle and its status file,
// from waiting for the connection to aborting a failed start. The child only ends or sleeps and
// the test writes the status itself, so the two can be combined freely. A row therefore clears the
// old status, starts a child with worker(), sets the new status and then calls t_. Further tests
// cover the connection attempt's limit, speed test tokens, how a worker's label selects among the
// candidates held in t_, and which window may own a UAC prompt.
class TunnelHandle : public testing::hostFixture {
 protected:
  // Only the marker is created here. The other paths are just names, so a test starts with no
  // status and no leftover results unless it writes them.
  void SetUp() override {
    hostFixture::SetUp();
    fs::create_directories(root_ / "run");
    auto in = [&](const char* name) { return (root_ / "run" / name).string(); };
    t_.runMarkerPath = in("run-g");
    t_.statusPath = in("status-g.txt");
    t_.statsPath = in("stats-g.txt");
    t_.speedRequestPath = in("speed-request-g.json");
    t_.speedResultPath = in("speed-result-g.json");
    std::ofstream(t_.runMarkerPath) << "";
  }
  // The worker stand-in: a process that has ended, or one that runs on.
  void worker(bool ended) {
    win::HANDLE h = launch(ended ? std::vector<std::string>{} : std::vector<std::string>{"600"},
                           false, ended ? "/bin/true" : "/bin/sleep");
    if (ended) {
      ASSERT_EQ(win::WaitForSingleObject(h, 60000), win::WAIT_OBJECT_0);
      // An ended child needs no killing later, so its handle moves to t_. It is released before
      // the empty entry is dropped, which leaves one owner and avoids closing the same handle
      // twice.
      t_.workerProcess = win::uniqueHandle(children_.back().release());
      children_.pop_back();
    } else {
      // The fixture keeps its own handle, to end the child after the abort closed this one.
      t_.workerProcess = win::uniqueHandle(
          win::OpenProcess(win::PROCESS_ALL_ACCESS, win::FALSE, win::GetProcessId(h)));
      ASSERT_TRUE(t_.workerProcess.ok());
    }
  }
  // An empty string writes nothing and does not remove an existing file, so tests that use rows
  // must delete the previous status first.
  void setStatus(const std::string& s) {
    if (!s.empty()) {
      ASSERT_FALSE(writeFileAtomic(t_.statusPath, s));
    }
  }
  bool exists(const std::string& p) const { return fs::exists(p); }

  tunnel t_;
};

TEST_F(TunnelHandle, WaitForUp) {
  struct row {
    const char* name;
    bool ended;
    std::string status;
    // These waits use real time. The 1h rows must return as soon as the status or the child's end
    // decides them, while the 700ms rows run into their limit.
    std::chrono::milliseconds limit;
    std::string want;  // empty: success
  };
  // The child's end does not hide its last message: "error:" still yields its trimmed detail, but
  // "up" from a dead worker counts as a failure. While the child runs, "degraded" and "down"
  // decide nothing, and at the limit "starting" and "reconnecting" get a different text from the
  // other statuses.
  const row rows[] = {
      // A worker gone is judged at once, however long the limit.
      {"ended without status", true, "", 1h,
       "VPN-worker завершился, не сообщив о подключении (последний статус: статус не получен)"},
      {"ended while starting", true, "starting: x", 1h,
       "VPN-worker завершился, не сообщив о подключении (последний статус: starting: x)"},
      {"ended after its error", true, "error:  причина ", 1h, "причина"},
      {"ended after up", true, "up: node", 1h,
       "VPN-worker завершился, не сообщив о подключении (последний статус: up: node)"},
      {"up with label", false, "up: node · AmneziaWG 2.0", 1h, ""},
      {"up", false, "up", 1h, ""},
      {"error", false, "error: нет узла", 1h, "нет узла"},
      {"clean-up failed", false, "down-error: маршрут", 1h,
       "VPN-worker не завершил очистку: маршрут"},
      {"degraded keeps waiting", false, "degraded: x", 700ms,
       "защищённый VPN-компонент не сообщил состояние подключения за 700ms"},
      {"down keeps waiting", false, "down", 700ms,
       "защищённый VPN-компонент не сообщил состояние подключения за 700ms"},
      {"no status", false, "", 700ms,
       "защищённый VPN-компонент не сообщил состояние подключения за 700ms"},
      {"still starting", false, "starting: VPN-worker запущен, подготавливаю туннель", 700ms,
       "VPN-worker запущен, но подготовка туннеля не завершилась за 700ms"},
      {"reconnecting", false, "reconnecting: x", 700ms,
       "VPN-worker запущен, но подготовка туннеля не завершилась за 700ms"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    (void)deleteFile(t_.statusPath);
    worker(r.ended);
    setStatus(r.status);
    base::Error err = t_.waitUpCancelable(r.limit, nullptr);
    // Success is mapped to an empty text so that one column can describe both outcomes.
    EXPECT_EQ(err ? err.message() : "", r.want);
  }
}

TEST_F(TunnelHandle, CancelledWaitDeletesTheMarker) {
  worker(false);
  setStatus("starting: x");
  auto [ctx, cancel] = base::withCancel(base::background());
  // Cancelling before the wait removes any race, and the 1h limit shows that the cancellation
  // ended the wait, not a timeout.
  cancel();
  base::Error err = t_.waitUpCancelable(1h, ctx);
  EXPECT_TRUE(base::is(err, errConnectionCancelledByUser));
  // Deleting the marker is how the running worker is asked to stop, so a cancelled wait must not
  // leave it behind.
  EXPECT_FALSE(exists(t_.runMarkerPath));
}

TEST_F(TunnelHandle, Abort) {
  struct row {
    const char* name;
    bool ended;
    std::string status;
    // Tells the abort whether an "error:" status from an ended worker proves that nothing remains
    // to be cleaned up. The same "error: x" is confirmed with true and unconfirmed with false. The
    // flag does not help "starting: x", which stays unconfirmed even when it is set.
    bool errorStatus;
    std::chrono::milliseconds limit;
    bool confirmed;
    std::string detail;  // the unconfirmed part's text after the identity
  };
  // "down" confirms without the flag. A worker that ended with no status at all is also confirmed
  // here, since it never reported beginning its work.
  const row rows[] = {
      {"ended its attempt", true, "error: x", true, 20s, true, ""},
      {"down", true, "down", false, 20s, true, ""},
      {"never began", true, "", true, 20s, true, ""},
      {"ended while starting", true, "starting: x", true, 20s, false,
       "VPN-worker завершился, не подтвердив освобождение маршрутов и адаптера (последний "
       "статус: starting: x)"},
      {"error without the flag", true, "error: x", false, 20s, false,
       "VPN-worker завершился, не подтвердив освобождение маршрутов и адаптера (последний "
       "статус: error: x)"},
      {"runs on", false, "starting: x", true, 300ms, false,
       "VPN-worker не подтвердил освобождение маршрутов и адаптера за 0s (последний статус: "
       "starting: x); обновление и новое подключение не запущены"},
  };
  const base::Error cause = base::newError("причина");
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The marker and the result files are made anew for each row, because the abort deletes the
    // marker every time and a confirmed one deletes the rest too.
    std::ofstream(t_.runMarkerPath) << "";
    for (const auto* p : {&t_.statsPath, &t_.speedRequestPath, &t_.speedResultPath}) {
      std::ofstream(*p) << "x";
    }
    (void)deleteFile(t_.statusPath);
    worker(r.ended);
    setStatus(r.status);
    base::Error err = t_.abortStartedWorker(cause, r.limit, r.errorStatus);
    // The original cause stays in the error chain in both outcomes, so callers can still recognise
    // why the start failed.
    EXPECT_TRUE(base::is(err, cause));
    EXPECT_FALSE(exists(t_.runMarkerPath));
    // The handle is closed even when the child runs on. The fixture's separate handle is what
    // remains for ending it.
    EXPECT_FALSE(t_.workerProcess.ok());
    EXPECT_EQ(base::is(err, errWorkerTeardownUnconfirmed), !r.confirmed);
    if (r.confirmed) {
      EXPECT_EQ(err.message(), "причина");
      for (const auto* p :
           {&t_.statusPath, &t_.statsPath, &t_.speedRequestPath, &t_.speedResultPath}) {
        EXPECT_FALSE(exists(*p)) << *p;
      }
    } else {
      EXPECT_EQ(err.message(), "причина\nVPN-worker teardown was not confirmed: " + r.detail);
      // An unconfirmed teardown keeps its files, as they may still be needed to judge or repair
      // what the worker left.
      EXPECT_TRUE(exists(t_.statsPath));
    }
  }
}

TEST_F(TunnelHandle, UpLimitGrowsWithTheFirstSweep) {
  // The limit is 108 s for one attempt plus 40 s for each further one, so 3 gives 108 + 2 * 40 =
  // 188 s. Counts of 0 and 1 share the lowest value, and growth stops at 8 with 108 + 7 * 40 = 388
  // s, which is why 10 gives the same.
  const std::map<int64_t, std::chrono::seconds> want = {{0, 108s}, {1, 108s}, {2, 148s}, {3, 188s},
                                                        {7, 348s}, {8, 388s}, {10, 388s}};
  for (auto [n, limit] : want) EXPECT_EQ(workerUpLimit(n), limit) << n;
}

TEST_F(TunnelHandle, SpeedTestTokensAreFreshHex) {
  auto a = newSpeedTestToken(), b = newSpeedTestToken();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 48u);
  // Lower-case hex only, so the 48 characters carry 24 bytes.
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  EXPECT_NE(*a, *b);
}

// The three Reality fields are the only optional part. A server built without them cannot be
// selected by a Reality label, which the label test relies on.
serverConfig server(const std::string& id, const std::string& name, bool reality) {
  serverConfig s;
  s.ServerID = id;
  s.ServerName = name;
  s.AmneziaWGEndpoint = "203.0.113.7:51820";
  s.AmneziaWGAddress = "10.8.0.2/32";
  s.AmneziaWGServerPublicKey = "pub";
  s.WGPrivateKey = "priv";
  s.AmneziaWG.H1 = s.AmneziaWG.H2 = s.AmneziaWG.H3 = s.AmneziaWG.H4 = "1";
  if (reality) {
    s.RealityEndpoint = "203.0.113.8:443";
    s.RealityUUID = "u";
    s.RealityPublicKey = "k";
  }
  return s;
}

TEST_F(TunnelHandle, LabelsPickTheFirstMatchingCandidate) {
  serverConfig a = server("a", "Узел A", true);
  serverConfig b = server("b", "Узел B", false);
  // Another server under B's name: its labels match B's, and B comes first.
  serverConfig b2 = server("b2", "Узел B", false);
  t_.resolveActiveConfig("amneziawg", {b, b2}, "auto", a);
  const std::string awg = " · AmneziaWG 2.0", reality = " · VLESS + Reality Direct-TUN";
  struct row {
    std::string label;
    bool changed;
    std::string id, transport;
  };
  // The rows run in order on the same t_, each starting from the connection the previous one left.
  // Spaces around a label are ignored, so the second row matches but changes nothing. An unknown
  // transport, a transport the server lacks, an empty label or different letter case leaves B
  // active. The last row picks server A again with its other transport.
  const row rows[] = {
      {"Узел A" + reality, true, "a", "reality_direct"},
      {"  Узел A" + reality + " ", false, "a", "reality_direct"},
      {"Узел B" + awg, true, "b", "amneziawg"},
      {"Узел A · Hysteria2", false, "b", "amneziawg"},
      {"Узел B" + reality, false, "b", "amneziawg"},
      {"", false, "b", "amneziawg"},
      {"узел a" + awg, false, "b", "amneziawg"},
      {"Узел A" + awg, true, "a", "amneziawg"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(t_.syncActiveConnectionLabel(r.label), r.changed);
    auto [cfg, transport] = t_.ActiveConnection();
    EXPECT_EQ(cfg.ServerID, r.id);
    EXPECT_EQ(transport, r.transport);
  }
  // The main window's reader follows the worker's "up: " label.
  setStatus("up: Узел B" + awg);
  // The last row left A active, so finding B here shows that the call itself read the status file
  // and applied its label.
  EXPECT_EQ(t_.ActiveConnection().first.ServerID, "b");
  // A label whose server differs only in the case of its identity is the same
  // connection: replaced, but no change reported.
  serverConfig upper = server("A", "Узел A2", false);
  t_.resolveActiveConfig("amneziawg", {}, "auto", upper);
  serverConfig lower = server("a", "Узел a2", false);
  {
    // The candidate list is shared state guarded by activeMu. The inner braces release the lock
    // before the calls below use the same tunnel.
    std::unique_lock lock(t_.activeMu);
    t_.candidates.push_back({lower, "amneziawg"});
  }
  EXPECT_FALSE(t_.syncActiveConnectionLabel("Узел a2" + awg));
  // The status file still names "Узел B", but that server is no longer among the candidates, so
  // reading it does not undo the replacement.
  EXPECT_EQ(t_.ActiveConnection().first.ServerName, "Узел a2");
}

TEST_F(TunnelHandle, PromptOwnerIsOnlyTheClientsOwnWindow) {
  win::HANDLE other = launch({"600"}, false, "/bin/sleep");
  auto own = winsim::sim::createWindow(static_cast<int>(win::GetCurrentProcessId()));
  auto foreign = winsim::sim::createWindow(static_cast<int>(win::GetProcessId(other)));
  ASSERT_TRUE(own.ok() && foreign.ok());
  struct row {
    const char* name;
    win::HWND given, foreground;
    bool killOther;
    win::HWND want;
  };
  // An explicit window is final: a foreign one gives no owner even though the client's own window
  // is in the foreground. Only a null argument falls back to the foreground window, and that too
  // must belong to this process. The row that kills the other process comes last because its
  // window is gone afterwards.
  const row rows[] = {
      {"explicit own", *own, *foreign, false, *own},
      {"explicit of another process", *foreign, *own, false, nullptr},
      {"foreground own", nullptr, *own, false, *own},
      {"foreground of another process", nullptr, *foreign, false, nullptr},
      {"foreground gone with its process", nullptr, *foreign, true, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(win::SetForegroundWindow(r.foreground));
    if (r.killOther) {
      win::TerminateProcess(other, 9);
      // TerminateProcess only starts the ending, so the test waits for the process to be gone
      // before checking that its window has left the foreground.
      ASSERT_EQ(win::WaitForSingleObject(other, 60000), win::WAIT_OBJECT_0);
      EXPECT_EQ(win::GetForegroundWindow(), nullptr);
    }
    uint64_t prompts = winsim::sim::uacPromptsShown();
    auto p = shellExecuteElevatedOwned("/bin/true", "", r.given);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(win::WaitForSingleObject(p->get(), 60000), win::WAIT_OBJECT_0);
    // The count is asserted first, so the last recorded owner is known to come from this call and
    // not from an earlier row.
    ASSERT_EQ(winsim::sim::uacPromptsShown(), prompts + 1);
    EXPECT_EQ(winsim::sim::uacPromptOwners().back(), reinterpret_cast<uintptr_t>(r.want));
    if (r.want) {
      // In the first row the foreign window was in front before the call, so this shows that the
      // launch brings the accepted owner forward.
      EXPECT_EQ(win::GetForegroundWindow(), r.want);
    }
  }
}

}  // namespace
}  // namespace tessaline
