// Child processes of tests and of the testbed that die with the process that
// started them, even when it aborts: the death signal is armed in the child
// before it execs (it survives the exec, and `ip netns exec` execs the real
// program in place, so it reaches that one), and each child leads a process
// group of its own that a stop kills whole.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tessaline::testbed {

struct ChildSpec {
  // argv[0] is looked up in PATH when it has no slash.
  std::vector<std::string> argv;
  // Entered before the exec, so no wrapper process stands between; empty:
  // the calling thread's namespace.
  std::string netns;
  // "NAME=value" entries replacing or adding to this process's environment.
  std::vector<std::string> env;
  // Put on the child's standard input, output and error; -1 keeps ours.
  int stdinFd = -1, stdoutFd = -1, stderrFd = -1;
};

// The child's pid; the caller reaps it.
base::Result<pid_t> spawnTiedChild(const ChildSpec& spec);
// Runs fn in a forked child (in netns when given) that ends with fn's value.
base::Result<pid_t> forkTiedChild(const std::function<int()>& fn, const std::string& netns = "");

// fork() for a test that goes on inline in the child: the child dies with
// the calling thread, so call it from the thread that waits for the child.
pid_t forkTied();

// A started child, stopped and reaped when the scope ends.
class ChildProcess {
 public:
  static base::Result<ChildProcess> start(const ChildSpec& spec);
  static base::Result<ChildProcess> run(const std::function<int()>& fn,
                                        const std::string& netns = "");
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // To the child's whole process group.
  void signal(int sig) const;
  // Its exit code (128 + signal when killed); nullopt when it still runs
  // after limit. What it left running in its group is killed when it ends.
  std::optional<int> waitFor(std::chrono::milliseconds limit);
  int wait();
  // SIGTERM to the group, SIGKILL after grace; reaps it. Safe to call twice.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(2));

 private:
  ChildProcess(pid_t pid, int pidfd);
  static base::Result<ChildProcess> adopt(pid_t pid);
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> exit_;
};

// Runs a command (no shell) to its end with its standard output and error
// on one pipe; its exit code (128 + signal) and that output.
struct CommandOutput {
  int exitCode = 0;
  std::string output;
};
base::Result<CommandOutput> captureCommand(ChildSpec spec);

// Runs a command (no shell) and returns its combined output, or an error
// with that output when it fails.
base::Result<std::string> runCommand(const std::vector<std::string>& argv);

}  // namespace tessaline::testbed
