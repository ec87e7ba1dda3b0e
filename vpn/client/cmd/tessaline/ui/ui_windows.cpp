#include "vpn/client/cmd/tessaline/ui/ui_windows.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/win/consoleapi.h"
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

// Windows ends the process once a close handler returns, and at the latest
// after this long.
constexpr auto kCloseGrace = std::chrono::seconds(5);

// Never destroyed: the handler thread may still wait on it while the process ends.
struct closeRequests {
  std::mutex mu;
  std::condition_variable cv;
  bool requested = false;
  std::function<void()> onClose;
};

closeRequests& closing() {
  static closeRequests* state = new closeRequests();
  return *state;
}

win::BOOL onConsoleEvent(win::DWORD) {
  closeRequests& c = closing();
  std::function<void()> notify;
  {
    std::lock_guard lock(c.mu);
    c.requested = true;
    notify = c.onClose;
  }
  if (notify) notify();
  // Held while the window closes and the process finishes its way out.
  std::unique_lock lock(c.mu);
  c.cv.wait_for(lock, kCloseGrace, [] { return false; });
  return win::TRUE;
}

}  // namespace

void holdCloseSignals() {
  static std::once_flag once;
  std::call_once(once, [] { win::SetConsoleCtrlHandler(onConsoleEvent, win::TRUE); });
}

void runGUI(std::shared_ptr<guiInstance> instance) {
  // Closing the session (Ctrl-C, or the host ending the process politely)
  // closes the main window.
  holdCloseSignals();

  auto loop = std::make_shared<uiLoop>();
  {
    closeRequests& c = closing();
    std::lock_guard lock(c.mu);
    c.onClose = [loop] { loop->post([loop] { loop->quit(); }); };
    if (c.requested) c.onClose();
  }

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
