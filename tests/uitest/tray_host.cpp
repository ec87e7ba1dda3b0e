/*
 * Brings up a virtual X display and a notification area as two child processes and takes them down
 * again. start() launches Xvfb, reads the display number it chose from a pipe, and only then
 * launches trayer on that display. Both go through spawn(), which ties the child to this process
 * and closes descriptors it should not inherit. stop() ends and reaps them through terminate(),
 * which resets each pid to -1, so the destructor can call it again after an explicit stop.
 */
#include "tests/uitest/tray_host.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "base/format.h"

namespace tessaline::uitest {
namespace {

// The child gets SIGTERM when the test process dies, whatever kills it, so
// Xvfb removes its socket and lock as it would on a normal stop.
pid_t spawn(const std::vector<std::string>& argv, int keepFd, const std::string& display) {
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // If the parent died between fork and prctl, its death signal will never come; the changed
  // parent pid reveals that.
  if (::getppid() != parent) ::_exit(127);
  int null = ::open("/dev/null", O_RDWR);
  ::dup2(null, 0);
  ::dup2(null, 1);
  // Xvfb, started with a descriptor to keep, also keeps stderr for its messages; trayer is
  // silenced.
  if (keepFd < 0) ::dup2(null, 2);
  for (int fd = 3; fd < 1024; ++fd) {
    if (fd != keepFd) ::close(fd);
  }
  if (!display.empty()) ::setenv("DISPLAY", display.c_str(), 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

void terminate(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // Bounded: a child that ignores SIGTERM is killed.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, which counts as ended.
    if (r == pid || (r < 0 && errno == ECHILD)) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    ::poll(nullptr, 0, 10);
  }
  pid = -1;
}

}  // namespace

trayHost::~trayHost() {
  stop();
}

base::Error trayHost::start() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return base::errorf("tray host: pipe: %s", std::strerror(errno));
  // Xvfb writes its display number to the descriptor once it accepts clients.
  int childFd = ::fcntl(fds[1], F_DUPFD, 100);
  // The pipe ends are close-on-exec, but a descriptor made with F_DUPFD is not, so childFd
  // survives into Xvfb. The parent then closes its own write ends; otherwise the read below would
  // never see end of file if Xvfb died or failed to start.
  xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(childFd), "-screen", "0", "1024x768x24",
                 "-nolisten", "tcp", "-noreset"},
                childFd, "");
  ::close(childFd);
  ::close(fds[1]);
  std::string number;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The number may arrive in pieces and is complete only with its newline: "99\n" becomes ":99".
  // The 30 seconds cover the whole loop, not each read.
  while (number.empty() || number.back() != '\n') {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[16];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (number.empty() || number.back() != '\n') {
    stop();
    return base::newError("tray host: Xvfb did not report a display");
  }
  number.pop_back();
  display_ = ":" + number;
  trayer_ = spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                   "200", "--heighttype", "pixel", "--height", "32", "--SetDockType", "true",
                   "--transparent", "false", "--tint", "0xffffff"},
                  -1, display_);
  if (trayer_ < 0) {
    stop();
    return base::newError("tray host: trayer did not start");
  }
  return base::Error();
}

void trayHost::stop() {
  // trayer goes first because it is a client of Xvfb's display.
  terminate(trayer_);
  terminate(xvfb_);
}

}  // namespace tessaline::uitest
