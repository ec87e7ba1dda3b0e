// Console control events in a child process: SIGINT reaches the handlers as
// Ctrl-C, SIGTERM as a close that ends the process once handled.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/win/consoleapi.h"

namespace {

int reportFd = -1;

win::BOOL firstHandler(win::DWORD event) {
  char c = event == win::CTRL_C_EVENT ? 'f' : 'F';
  (void)!::write(reportFd, &c, 1);
  return win::FALSE;  // passes the event on
}

win::BOOL lastHandler(win::DWORD event) {
  char c = event == win::CTRL_C_EVENT ? 'c' : 'x';
  (void)!::write(reportFd, &c, 1);
  return win::TRUE;
}

// A child that added both handlers and said so; killed if still running.
class child {
 public:
  explicit child(bool withLast) {
    int p[2];
    if (::pipe(p) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(p[0]);
      reportFd = p[1];
      win::SetConsoleCtrlHandler(firstHandler, win::TRUE);
      if (withLast) win::SetConsoleCtrlHandler(lastHandler, win::TRUE);
      char r = 'r';
      (void)!::write(reportFd, &r, 1);
      for (;;) ::pause();
    }
    ::close(p[1]);
    fd_ = p[0];
  }
  ~child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  std::string read(size_t n) {
    std::string out;
    char c;
    while (out.size() < n && ::read(fd_, &c, 1) == 1) out += c;
    return out;
  }
  int exitCode() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool reaped_ = false;
};

constexpr int kControlExit = win::STATUS_CONTROL_C_EXIT & 0xFF;

TEST(ConsoleCtrl, HandlersRunLastAddedFirstAndCloseEnds) {
  child c(true);
  ASSERT_GT(c.pid(), 0);
  ASSERT_EQ(c.read(1), "r");
  ASSERT_EQ(::kill(c.pid(), SIGINT), 0);
  EXPECT_EQ(c.read(1), "c");  // handled by the last one; the first never hears it
  ASSERT_EQ(::kill(c.pid(), SIGINT), 0);
  EXPECT_EQ(c.read(1), "c");  // and the process lives on
  ASSERT_EQ(::kill(c.pid(), SIGTERM), 0);
  EXPECT_EQ(c.read(1), "x");
  EXPECT_EQ(c.exitCode(), kControlExit);
}

TEST(ConsoleCtrl, UnhandledCtrlCEndsTheProcess) {
  child c(false);
  ASSERT_GT(c.pid(), 0);
  ASSERT_EQ(c.read(1), "r");
  ASSERT_EQ(::kill(c.pid(), SIGINT), 0);
  EXPECT_EQ(c.read(1), "f");
  EXPECT_EQ(c.exitCode(), kControlExit);
}

TEST(ConsoleCtrl, RemovingAnUnknownHandlerFails) {
  EXPECT_EQ(win::SetConsoleCtrlHandler(lastHandler, win::FALSE), win::FALSE);
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
}

}  // namespace
