// The client's side of a stop against a worker played by script (this
// binary's -script mode), and a clock that lets the stop's 20 s pass in no
// time: a pause costs nothing on the clock and returns as soon as the scripted
// worker does something (publishes a status or ends).
#pragma once

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "control_fixture.h"
#include "vpn/client/cmd/tessaline/worker/run_folder_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_stop_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_wait_clock_windows.h"

namespace tessaline::testing {

struct virtualClock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  int64_t wall = 1'800'000'000'000'000'000;
  // What a pause waits for, besides nothing; null when there is none.
  win::HANDLE progress = nullptr;
  win::HANDLE process = nullptr;
  // The process is known to stay (it lingers until killed): its waits give
  // WAIT_TIMEOUT at once, as they would after the full limit.
  bool lingering = false;
  // A pause found nothing happening for a minute: the script is stuck.
  bool stalled = false;
  std::vector<win::DWORD> processWaits;

  workerWaitClock clock() {
    return {[this] { return now; },
            [this](std::chrono::nanoseconds d) {
              now += d;
              wake();
            },
            [this](win::HANDLE h, win::DWORD ms) {
              processWaits.push_back(ms);
              win::DWORD r = win::WaitForSingleObject(h, lingering ? 0 : ms);
              if (r == win::WAIT_TIMEOUT) now += std::chrono::milliseconds(ms);
              return r;
            },
            [this] { return wall; }};
  }

  void wake() {
    std::vector<win::HANDLE> hs;
    if (progress) hs.push_back(progress);
    if (process) hs.push_back(process);
    if (hs.empty()) return;
    if (win::WaitForMultipleObjects(static_cast<win::DWORD>(hs.size()), hs.data(), win::FALSE,
                                    60000) == win::WAIT_TIMEOUT) {
      stalled = true;
    }
  }
};

// A fresh generation's files in the run folder, its marker present.
class scriptedWorkerFixture : public hostFixture {
 protected:
  void SetUp() override {
    hostFixture::SetUp();
    runFolder_ = *runDir();
    progress_ = win::uniqueHandle(
        win::CreateEventW(nullptr, win::FALSE, win::FALSE, wide(eventName("progress")).c_str()));
    ASSERT_TRUE(progress_.ok());
    clock_.progress = progress_.get();
  }

  // A new generation's tunnel with every file of a running worker in place.
  tunnelWorker newTunnel() {
    std::string g = *newWorkerGeneration();
    tunnelWorker t;
    t.runMarkerPath = runMarkerPath(runFolder_, g);
    t.statusPath = workerStatusPath(runFolder_, g);
    t.statsPath = workerStatsPath(runFolder_, g);
    t.speedRequestPath = speedRequestPath(runFolder_, g);
    t.speedResultPath = speedResultPath(runFolder_, g);
    for (const auto& p : {t.runMarkerPath, t.statsPath, t.speedRequestPath, t.speedResultPath}) {
      std::ofstream(p) << "";
    }
    return t;
  }

  // Starts the script for t; t gets a process handle of its own and the
  // clock's pauses watch the process.
  void play(tunnelWorker& t, const std::vector<std::string>& steps) {
    std::vector<std::string> args = {"-script", t.statusPath, t.runMarkerPath,
                                     eventName("progress")};
    args.insert(args.end(), steps.begin(), steps.end());
    win::HANDLE p = launch(args, false);
    t.workerProcess = win::uniqueHandle(
        win::OpenProcess(win::PROCESS_ALL_ACCESS, win::FALSE, win::GetProcessId(p)));
    clock_.process = p;
  }

  // Waits (on the script's signals, at most a minute each) until the status
  // reads want; an empty want waits for the script's end.
  bool reached(const tunnelWorker& t, const std::string& want) {
    for (;;) {
      bool ended = win::WaitForSingleObject(clock_.process, 0) == win::WAIT_OBJECT_0;
      if (want.empty() ? ended : readWorkerStatus(t.statusPath) == want) return true;
      if (ended) return false;
      win::HANDLE hs[] = {progress_.get(), clock_.process};
      if (win::WaitForMultipleObjects(2, hs, win::FALSE, 60000) == win::WAIT_TIMEOUT) return false;
    }
  }

  static bool exists(const std::string& p) { return fs::exists(p); }

  bool logged(const std::string& message) const {
    for (const auto& m : logMessages()) {
      if (m == message) return true;
    }
    return false;
  }

  std::string runFolder_;
  win::uniqueHandle progress_;
  virtualClock clock_;
};

}  // namespace tessaline::testing
