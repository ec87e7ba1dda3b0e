// What a user feels of the main road, against the real worker on the
// testbed: how much the window adds to the worker's own start-to-"up" time,
// the client's CPU while a tunnel idles, and how fast the window answers
// input while a sign-in or a connect runs.
//
//   ui_road_bench [--connects=N] [--idle-seconds=S]
//
// Defaults: 3 connects and 60 s of idle. Prints the machine's load beside the
// figures, as a loaded machine stretches every one of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>
#include <QKeyEvent>
#include <QPointer>
#include <QTimer>

#include "base/utf16.h"
#include "platform/win/fileapi.h"
#include "platform/win/processthreadsapi.h"
#include "tests/ui_road/process_dir.h"
#include "tests/ui_road_e2e/main_road_fixture.h"
#include "tests/uitest/uitest.h"
#include "vpn/client/cmd/tessaline/process_entry.h"

namespace tessaline::uitest {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using std::chrono::nanoseconds;

struct benchOptions {
  int connects = 3;
  int idleSeconds = 60;
};

benchOptions& benchSettings() {
  static benchOptions o;
  return o;
}

double ms(nanoseconds d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

nanoseconds median(std::vector<nanoseconds> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  const size_t mid = v.size() / 2;
  return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// 100 ns units since 1601, as the host's file and process times come.
int64_t fileTime100ns(const win::FILETIME& t) {
  return static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

constexpr int64_t kUnixEpochIn100ns = 116444736000000000LL;

// When the status file was last replaced: the worker's own moment of "up",
// as it writes the line once.
std::optional<nanoseconds> statusWrittenAt(const std::string& statusPath) {
  auto wide = base::toUtf16(statusPath);
  if (!wide.ok()) return std::nullopt;
  win::WIN32_FIND_DATAW found{};
  win::HANDLE h = win::FindFirstFileW(wide->c_str(), &found);
  if (h == win::INVALID_HANDLE_VALUE) return std::nullopt;
  win::FindClose(h);
  return nanoseconds((fileTime100ns(found.ftLastWriteTime) - kUnixEpochIn100ns) * 100);
}

// The worker's start line carries the moment it started, in nanoseconds
// since the epoch ("session="), and its process id.
std::optional<nanoseconds> workerStartedAt(const fs::path& log, win::DWORD pid) {
  std::ifstream in(log, std::ios::binary);
  const std::string wantPid = " pid=" + std::to_string(pid) + " ";
  std::optional<nanoseconds> at;
  for (std::string line; std::getline(in, line);) {
    if (line.find("[worker] process started;") == std::string::npos) continue;
    if (line.find(wantPid) == std::string::npos) continue;
    auto s = line.find(" session=");
    if (s == std::string::npos) continue;
    at = nanoseconds(std::strtoll(line.c_str() + s + 9, nullptr, 10));
  }
  return at;
}

nanoseconds processCPU() {
  win::FILETIME created{}, exited{}, kernel{}, user{};
  if (!win::GetProcessTimes(win::GetCurrentProcess(), &created, &exited, &kernel, &user)) {
    ADD_FAILURE() << "GetProcessTimes failed: " << win::GetLastError();
    return {};
  }
  return nanoseconds((fileTime100ns(kernel) + fileTime100ns(user)) * 100);
}

// Runs the window's loop for a while; a real loop, not a sleep between
// polls, so every timer and handed-back result of the client runs on time.
void runLoopFor(std::chrono::milliseconds d) {
  QEventLoop loop;
  QTimer::singleShot(d, Qt::PreciseTimer, &loop, &QEventLoop::quit);
  loop.exec();
}

// Runs the loop until pred holds, checking after each batch of events: the
// moment it holds is known to within one batch. A wake-up timer bounds the
// wait when nothing else arrives.
template <class P>
bool runUntil(P pred, std::chrono::milliseconds limit) {
  const auto until = steady::now() + limit;
  QTimer wake;
  wake.start(20);
  while (!pred()) {
    if (steady::now() >= until) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// A key press posted to the window and caught when the window's loop
// delivers it: the time from post to delivery is what a person's key would
// wait while the loop is busy elsewhere.
class inputProbe : public QObject {
 public:
  explicit inputProbe(QWidget* target) : target_(target) { target_->installEventFilter(this); }
  ~inputProbe() override {
    if (target_) target_->removeEventFilter(this);
  }

  // The key is posted before act runs, so a handler of act that holds the
  // loop delays it too, as a person's next key would be.
  nanoseconds roundTrip(const std::function<void()>& act = {}) {
    delivered_.reset();
    const auto posted = steady::now();
    QCoreApplication::postEvent(target_, new QKeyEvent(QEvent::KeyPress, Qt::Key_unknown,
                                                       Qt::NoModifier, QString(), false, 1));
    if (act) act();
    while (!delivered_) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return *delivered_ - posted;
  }

  // Probes every few milliseconds while busy holds; the worst round trip.
  // The first probe spans the click that starts the work.
  nanoseconds worstWhile(const std::function<void()>& start, const std::function<bool()>& busy,
                         std::chrono::milliseconds limit, int& probes) {
    nanoseconds worst = roundTrip(start);
    probes = 1;
    const auto until = steady::now() + limit;
    while (busy() && steady::now() < until) {
      worst = std::max(worst, roundTrip());
      ++probes;
      runLoopFor(5ms);
    }
    return worst;
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (watched == target_ && e->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(e)->key() == Qt::Key_unknown && !delivered_) {
      delivered_ = steady::now();
      return true;
    }
    return QObject::eventFilter(watched, e);
  }

 private:
  QPointer<QWidget> target_;
  std::optional<steady::time_point> delivered_;
};

class RoadBench : public mainRoadFixture {
 protected:
  fs::path diagnosticLog() const { return root_ / "AppData/Roaming/Tessaline/diagnostic.log"; }

  const std::string connected_ = "VPN защищает соединение";
};

TEST_F(RoadBench, WindowAgainstWorker) {
  const serverConfig s = node(0, "Рига");
  account({s});
  openWindow();
  if (HasFatalFailure()) return;
  clientUI& ui = *ui_;
  refreshProviderIP(ui);
  inputProbe probe(ui.mw);

  // Sign-in, with the window's answer to input measured throughout.
  typeInto(ui.nameEdit, name_);
  typeInto(ui.passEdit, password_);
  int signInProbes = 0;
  const nanoseconds signInWorst =
      probe.worstWhile([&] { click(ui.loginBtn); },
                       [&] { return ui.busy || shown(ui.statusTitle) != "Готово к подключению"; },
                       60s, signInProbes);
  ASSERT_EQ(shown(ui.statusTitle), "Готово к подключению") << shown(ui.statusDetail);
  ASSERT_EQ(ui.serverCombo->count(), 2);
  ui.serverCombo->setCurrentIndex(1);
  // The first probes of the servers' latency settle before any timing.
  runUntil([&] { return !ui.busy; }, 30s);

  // Power press to the connected title, against the worker's own start to
  // "up" in the same connect.
  const std::string loadBeforeConnects = loadAverage();
  std::vector<nanoseconds> window, worker, beforeStart, afterUp;
  for (int i = 0; i < benchSettings().connects; ++i) {
    ASSERT_TRUE(ui.powerWidget && ui.powerWidget->isEnabled());
    const auto pressed = steady::now();
    const nanoseconds pressedWall = std::chrono::system_clock::now().time_since_epoch();
    click(ui.powerWidget);
    ASSERT_TRUE(runUntil([&] { return shown(ui.statusTitle) == connected_; }, 180s))
        << shown(ui.statusTitle) << ": " << shown(ui.statusDetail);
    const nanoseconds windowTime = steady::now() - pressed;
    const nanoseconds shownWall = std::chrono::system_clock::now().time_since_epoch();
    ASSERT_TRUE(ui.active);
    tunnels_.push_back(ui.active);
    auto up = statusWrittenAt(ui.active->statusPath);
    auto started =
        workerStartedAt(diagnosticLog(), win::GetProcessId(ui.active->workerProcess.get()));
    ASSERT_TRUE(up && started) << "no worker times for connect " << i;
    window.push_back(windowTime);
    worker.push_back(*up - *started);
    beforeStart.push_back(*started - pressedWall);
    afterUp.push_back(shownWall - *up);
    std::printf("connect %d: window %.1f ms, worker start to up %.1f ms\n", i + 1, ms(windowTime),
                ms(worker.back()));
    runUntil([&] { return !ui.busy; }, 60s);
    disconnectAndWait();
    if (HasFatalFailure()) return;
  }

  // One more connect with the window's answer to input measured; the tunnel
  // stays up for the idle that follows.
  ASSERT_TRUE(ui.powerWidget->isEnabled());
  int connectProbes = 0;
  const nanoseconds connectWorst = probe.worstWhile(
      [&] { click(ui.powerWidget); },
      [&] { return ui.busy || shown(ui.statusTitle) != connected_; }, 180s, connectProbes);
  ASSERT_EQ(shown(ui.statusTitle), connected_) << shown(ui.statusDetail);
  ASSERT_TRUE(ui.active);
  tunnels_.push_back(ui.active);

  const std::string loadBeforeIdle = loadAverage();
  const nanoseconds cpuBefore = processCPU();
  const auto idleStart = steady::now();
  runLoopFor(std::chrono::seconds(benchSettings().idleSeconds));
  const nanoseconds idleWall = steady::now() - idleStart;
  // The process also hosts the testbed's account service and the harness:
  // what they spend counts here too, so the figure bounds the client's.
  const nanoseconds idleCPU = processCPU() - cpuBefore;
  EXPECT_EQ(shown(ui.statusTitle), connected_);
  disconnectAndWait();

  const nanoseconds windowMedian = median(window), workerMedian = median(worker);
  // Per connect, so a slow worker start does not pass for the window's.
  std::vector<nanoseconds> addedEach;
  for (size_t i = 0; i < window.size(); ++i) addedEach.push_back(window[i] - worker[i]);
  const nanoseconds added = median(addedEach);
  std::printf(
      "\nload average (1 5 15 min): %s before the connects, %s before the idle, %s at the end\n",
      loadBeforeConnects.c_str(), loadBeforeIdle.c_str(), loadAverage().c_str());
  std::printf("power press to \"%s\": median %.1f ms over %zu connects\n", connected_.c_str(),
              ms(windowMedian), window.size());
  std::printf("worker start to \"up\" (its own times): median %.1f ms\n", ms(workerMedian));
  std::printf("  of which press to worker start %.1f ms, worker \"up\" to the title %.1f ms\n",
              ms(median(beforeStart)), ms(median(afterUp)));
  std::printf("window adds %.1f ms, median per connect (goal at most 200 ms), window/worker %.3f\n",
              ms(added),
              workerMedian.count() ? static_cast<double>(windowMedian.count()) /
                                         static_cast<double>(workerMedian.count())
                                   : 0.0);
  std::printf(
      "idle %.1f s with the tunnel up: %.3f s of CPU (goal under 1 s), %.2f%% of one core\n",
      std::chrono::duration<double>(idleWall).count(),
      std::chrono::duration<double>(idleCPU).count(),
      100.0 * static_cast<double>(idleCPU.count()) / static_cast<double>(idleWall.count()));
  std::printf("input during sign-in: worst %.1f ms over %d probes (goal within 50 ms)\n",
              ms(signInWorst), signInProbes);
  std::printf("input during connect: worst %.1f ms over %d probes (goal within 50 ms)\n",
              ms(connectWorst), connectProbes);
  std::printf("input worst over the run: %.1f ms\n", ms(std::max(signInWorst, connectWorst)));
  std::fflush(stdout);
}

// Takes the bench's own options out; the rest goes to the harness.
bool takeOption(std::string_view arg, std::string_view name, int& value) {
  if (arg.substr(0, name.size()) != name) return false;
  value = std::atoi(std::string(arg.substr(name.size())).c_str());
  return true;
}

}  // namespace
}  // namespace tessaline::uitest

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "-tunnel-worker") == 0 ||
                   std::strcmp(argv[1], "-tunnel-recovery") == 0)) {
    return tessaline::processMain(argc, argv);
  }
  using tessaline::uitest::benchSettings;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (tessaline::uitest::takeOption(a, "--connects=", benchSettings().connects) ||
        tessaline::uitest::takeOption(a, "--idle-seconds=", benchSettings().idleSeconds)) {
      continue;
    }
    rest.push_back(argv[i]);
  }
  if (benchSettings().connects < 3 || benchSettings().idleSeconds < 1) {
    std::fprintf(stderr, "usage: %s [--connects=N (at least 3)] [--idle-seconds=S]\n", argv[0]);
    return 2;
  }
  rest.push_back(nullptr);
  int restc = static_cast<int>(rest.size()) - 1;
  int rc = tessaline::uitest::run(restc, rest.data(), {});
  std::filesystem::remove_all(tessaline::uitest::processDir());
  return rc;
}
