// Console control events of the simulated host: SIGINT is Ctrl-C, SIGTERM
// and SIGHUP close the console. The signal handler only writes the event to a
// pipe; a dispatch thread runs the program's handlers, as Windows runs them
// on a thread of its own. Signals are caught from the first handler added on.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win/consoleapi.h"

namespace winsim {
namespace {

struct consoleState {
  std::mutex mu;
  std::vector<win::PHANDLER_ROUTINE> handlers;  // last added last
  bool ignoreCtrlC = false;
  bool started = false;
  int pipe[2] = {-1, -1};
};

consoleState& state() {
  static consoleState* s = new consoleState();  // outlives exit: the thread may still run
  return *s;
}

void onSignal(int sig) {
  int saved = errno;
  unsigned char ev = sig == SIGINT ? win::CTRL_C_EVENT : win::CTRL_CLOSE_EVENT;
  (void)!::write(state().pipe[1], &ev, 1);
  errno = saved;
}

void dispatch(win::DWORD event) {
  std::vector<win::PHANDLER_ROUTINE> handlers;
  bool ignored = false;
  {
    std::lock_guard lock(state().mu);
    handlers = state().handlers;
    ignored = event == win::CTRL_C_EVENT && state().ignoreCtrlC;
  }
  bool handled = ignored;
  for (auto it = handlers.rbegin(); it != handlers.rend() && !handled; ++it) handled = (*it)(event);
  bool closes = event == win::CTRL_CLOSE_EVENT || event == win::CTRL_LOGOFF_EVENT ||
                event == win::CTRL_SHUTDOWN_EVENT;
  if (closes || !handled) std::_Exit(static_cast<int>(win::STATUS_CONTROL_C_EXIT & 0xFF));
}

void dispatchLoop(int fd) {
  for (;;) {
    unsigned char ev = 0;
    ssize_t n = ::read(fd, &ev, 1);
    if (n == 1) {
      dispatch(ev);
    } else if (n < 0 && errno != EINTR) {
      return;
    }
  }
}

// Under the state lock.
bool startLocked(consoleState& s) {
  if (s.started) return true;
  if (::pipe2(s.pipe, O_CLOEXEC) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  std::thread(dispatchLoop, s.pipe[0]).detach();
  s.started = true;
  return true;
}

}  // namespace
}  // namespace winsim

namespace win {

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
  auto& s = winsim::state();
  std::lock_guard lock(s.mu);
  if (handler == nullptr) {
    s.ignoreCtrlC = add != FALSE;
  } else if (add) {
    s.handlers.push_back(handler);
  } else {
    auto it = std::find(s.handlers.rbegin(), s.handlers.rend(), handler);
    if (it == s.handlers.rend()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    s.handlers.erase(std::next(it).base());
  }
  if (!winsim::startLocked(s)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

}  // namespace win
