// A fresh simulated host per test, and helper processes to share it with.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf16.h"
#include "tests/support/files.h"

extern char** environ;
#include "testbed/topology/build_tree.h"
#include "testbed/topology/child_process.h"

namespace winsim_test {

inline std::u16string W(const std::string& s) {
  return *base::toUtf16(s);
}

// A helper process with its standard input and output on pipes.
struct Child {
  pid_t pid = -1;
  int in = -1;   // write end of the child's stdin
  int out = -1;  // read end of the child's stdout

  std::string readLine() const {
    std::string line;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  void closeInput() {
    if (in >= 0) ::close(in);
    in = -1;
  }
  int wait() {
    closeInput();
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (out >= 0) ::close(out);
    out = -1;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void kill9() {
    ::kill(pid, SIGKILL);
    wait();
  }
};

inline Child spawnHelper(const std::vector<std::string>& args,
                         const std::vector<std::string>& extraEnv = {}) {
  tessaline::testbed::ChildSpec spec;
  spec.argv = {tessaline::testbed::builtFile(WINSIM_KERNEL_HELPER)};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = extraEnv;
  int inPipe[2], outPipe[2];
  EXPECT_EQ(::pipe2(inPipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
  spec.stdinFd = inPipe[0];
  spec.stdoutFd = outPipe[1];
  Child c;
  auto pid = tessaline::testbed::spawnTiedChild(spec);
  EXPECT_TRUE(pid) << pid.error().message();
  c.pid = pid ? *pid : -1;
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  c.in = inPipe[1];
  c.out = outPipe[0];
  return c;
}

using tessaline::testing::readFile;

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/winsim-kernel-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("TESSALINE_WINSIM_DIR", dir_.c_str(), 1);
    if (const char* s = std::getenv("TESSALINE_WINSIM_SESSION")) savedSession_ = s;
    ::unsetenv("TESSALINE_WINSIM_SESSION");
  }
  void TearDown() override {
    if (savedSession_) {
      ::setenv("TESSALINE_WINSIM_SESSION", savedSession_->c_str(), 1);
    } else {
      ::unsetenv("TESSALINE_WINSIM_SESSION");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> savedSession_;
};

}  // namespace winsim_test
