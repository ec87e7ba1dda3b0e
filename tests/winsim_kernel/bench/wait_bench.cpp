// winsim_wait_bench: how soon a wait on several objects wakes once another
// thread sets one of them, against a wait on that one object alone measured
// in the same run. Prints the medians, their ratio and the load; gates nothing.
//   build/tests/winsim_kernel/winsim_wait_bench [rounds, default 400]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/synchapi.h"

namespace {

using clock_type = std::chrono::steady_clock;

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Median microseconds from SetEvent to the waiter's return; the setter gives
// the waiter time to block first, as a reader idle between packets does.
double medianWake(bool several, int rounds) {
  win::HANDLE ev = win::CreateEventW(nullptr, win::FALSE, win::FALSE, nullptr);
  win::HANDLE other = win::CreateEventW(nullptr, win::TRUE, win::FALSE, nullptr);
  std::atomic<clock_type::rep> setAt{0};
  std::atomic<int> woken{0};
  std::vector<double> us;
  std::thread waiter([&] {
    win::HANDLE hs[2] = {other, ev};
    for (int i = 0; i < rounds; ++i) {
      if (several) {
        win::WaitForMultipleObjects(2, hs, win::FALSE, win::INFINITE);
      } else {
        win::WaitForSingleObject(ev, win::INFINITE);
      }
      auto now = clock_type::now().time_since_epoch().count();
      us.push_back(double(now - setAt.load()) / 1000.0);
      woken.fetch_add(1);
      woken.notify_one();
    }
  });
  for (int i = 0; i < rounds; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(300 + (i * 37) % 3000));
    setAt.store(clock_type::now().time_since_epoch().count());
    win::SetEvent(ev);
    woken.wait(i);
  }
  waiter.join();
  win::CloseHandle(ev);
  win::CloseHandle(other);
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 400;
  std::printf("load before: %s\n", load().c_str());
  std::vector<double> one, several;
  for (int run = 0; run < 3; ++run) {
    one.push_back(medianWake(false, rounds));
    several.push_back(medianWake(true, rounds));
  }
  std::sort(one.begin(), one.end());
  std::sort(several.begin(), several.end());
  double ref = one[1], got = several[1];
  std::printf(
      "wake after SetEvent, median of 3 runs of %d: one object %.1f us, two objects %.1f us, "
      "ratio %.2f, load %s\n",
      rounds, ref, got, ref > 0 ? got / ref : 0.0, load().c_str());
}
