#include "vpn/client/cmd/tessaline/ui/ui_windows.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/diag/dns_routing_log_windows.h"
#include "vpn/client/cmd/tessaline/settings/settings_log_dns_routes.h"

namespace tessaline {
namespace {

// The window thread's message queue: other threads hand work to it and never
// wait for it.
class uiLoop {
 public:
  void post(std::function<void()> task) {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    cv_.notify_one();
  }
  void quit() {
    std::lock_guard lock(mu_);
    quit_ = true;
    cv_.notify_one();
  }
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return quit_ || !tasks_.empty(); });
      if (quit_) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool quit_ = false;
};

sigset_t closeSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void holdCloseSignals() {
  sigset_t set = closeSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void runGUI(std::shared_ptr<guiInstance> instance) {
  // Closing the session (Ctrl-C, or the host ending the process politely)
  // closes the main window.
  holdCloseSignals();
  sigset_t closeSignals = closeSignalSet();

  auto loop = std::make_shared<uiLoop>();
  std::thread([loop, closeSignals] {
    int sig = 0;
    sigwait(&closeSignals, &sig);
    loop->post([loop] { loop->quit(); });
  }).detach();

  // With the journal off, what an earlier run wrote goes too.
  if (handLogDNSRoutesSettingToLog()) {
    setDNSRoutingLogEnabled(true);
  } else {
    removeDNSRoutingLog();
  }

  if (instance) {
    instance->watchActivation([loop] {
      loop->post([] { diagnosticLogf("gui main window restored after activation"); });
    });
  }
  loop->run();
}

}  // namespace tessaline
