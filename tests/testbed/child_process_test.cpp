// Children of a test die with it, and a stop leaves nothing of theirs behind.
#include "testbed/topology/child_process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "testbed/topology/topology.h"

namespace {

using tessaline::testbed::ChildProcess;
using tessaline::testbed::ChildSpec;
using ::testing::HasSubstr;

// A pipe whose ends close with the scope.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe2(fd, O_CLOEXEC), 0); }
  ~Pipe() {
    closeWrite();
    if (fd[0] >= 0) ::close(fd[0]);
  }
  void closeWrite() {
    if (fd[1] >= 0) ::close(fd[1]);
    fd[1] = -1;
  }
  std::string readAll() {
    closeWrite();
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

// True once the process (any, not only a child of ours) has ended, within limit.
bool endsWithin(pid_t pid, std::chrono::milliseconds limit) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(limit.count()));
  ::close(fd);
  return r == 1;
}

// The namespace, removed at the end.
struct ScratchNamespace {
  std::string name = "tslp-" + std::to_string(::getpid());
  bool made = tessaline::testbed::runCommand({"ip", "netns", "add", name}).ok();
  ~ScratchNamespace() {
    if (made) (void)tessaline::testbed::runCommand({"ip", "netns", "del", name});
  }
};

TEST(ChildProcess, DiesWithTheProcessThatStartedIt) {
  bool root = tessaline::testbed::topologySupported();
  ScratchNamespace ns;
  struct Case {
    const char* name;
    ChildSpec spec;
    bool needsRoot;
  } cases[] = {
      {"direct", {{"sleep", "1000"}}, false},
      {"entered namespace", {{"sleep", "1000"}, ns.name}, true},
      {"ip netns exec wrapper", {{"ip", "netns", "exec", ns.name, "sleep", "1000"}}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && (!root || !ns.made)) continue;
    Pipe report;
    // A test process that aborts: it starts the child, says who it is and
    // dies at once, with no destructor run.
    auto test = ChildProcess::run([&] {
      auto pid = tessaline::testbed::spawnTiedChild(c.spec);
      if (!pid) return 1;
      std::string text = std::to_string(*pid);
      (void)::write(report.fd[1], text.data(), text.size());
      ::raise(SIGKILL);
      return 2;
    });
    ASSERT_TRUE(test) << test.error().message();
    std::string child = report.readAll();
    EXPECT_EQ(test->wait(), 128 + SIGKILL);
    ASSERT_FALSE(child.empty());
    EXPECT_TRUE(endsWithin(std::stoi(child), std::chrono::seconds(10)));
  }
}

TEST(ChildProcess, WhatItLeavesInItsGroupEndsWithIt) {
  struct Case {
    const char* name;
    const char* script;
    std::function<void(ChildProcess&)> end;
  } cases[] = {
      {"stopped", "sleep 1000 & echo $!; wait", [](ChildProcess& c) { c.stop(); }},
      {"exited", "sleep 1000 & echo $!", [](ChildProcess& c) { EXPECT_EQ(c.wait(), 0); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe out;
    ChildSpec spec{{"sh", "-c", c.script}};
    spec.stdoutFd = out.fd[1];
    auto child = ChildProcess::start(spec);
    ASSERT_TRUE(child) << child.error().message();
    out.closeWrite();
    std::string line;
    char ch;
    while (::read(out.fd[0], &ch, 1) == 1 && ch != '\n') line += ch;
    ASSERT_FALSE(line.empty());
    c.end(*child);
    EXPECT_TRUE(endsWithin(std::stoi(line), std::chrono::seconds(10)));
  }
}

// The child's namespace: the one named, or else the starting thread's own.
TEST(ChildProcess, RunsInTheNamespaceItNamesOrItsStartersOwn) {
  ScratchNamespace ns;
  if (!tessaline::testbed::topologySupported() || !ns.made) GTEST_SKIP() << "needs root";
  struct stat st {};
  ASSERT_EQ(::stat(("/run/netns/" + ns.name).c_str(), &st), 0);
  auto inodeSeenBy = [](const ChildSpec& base) {
    ChildSpec spec = base;
    spec.argv = {"stat", "-L", "-c", "%i", "/proc/self/ns/net"};
    auto r = tessaline::testbed::captureCommand(spec);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->output : std::string();
  };
  std::string want = std::to_string(st.st_ino) + "\n";
  EXPECT_EQ(inodeSeenBy({{}, ns.name}), want);
  auto scope = tessaline::testbed::NamespaceScope::enter(ns.name);
  ASSERT_TRUE(scope);
  EXPECT_EQ(inodeSeenBy({}), want);
  auto child = tessaline::testbed::ChildProcess::run([&] {
    struct stat self {};
    return ::stat("/proc/self/ns/net", &self) == 0 && self.st_ino == st.st_ino ? 0 : 1;
  });
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ(child->wait(), 0);
}

TEST(RunCommand, GivesTheOutputOrAnErrorWithIt) {
  auto ok = tessaline::testbed::runCommand({"sh", "-c", "echo out; echo err >&2"});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "out\nerr\n");
  auto failed = tessaline::testbed::runCommand({"sh", "-c", "echo why >&2; exit 3"});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("failed: why"));
  auto missing = tessaline::testbed::runCommand({"no-such-program-here"});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("not found in PATH"));
  EXPECT_FALSE(tessaline::testbed::ChildProcess::start({{"sleep", "1"}, "../escape"}));
}

}  // namespace
