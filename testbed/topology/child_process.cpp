#include "testbed/topology/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "base/format.h"

extern char** environ;

namespace tessaline::testbed {
namespace {

// The death signal fires when the thread that forked ends, not the process:
// children are forked by one thread that lives as long as the process, so a
// child started from a short-lived thread is not killed with it.
class Spawner {
 public:
  Spawner() : owner_(::getpid()), thread_([this](std::stop_token st) { loop(st); }) {}

  template <class F>
  auto call(F f) -> decltype(f()) {
    // A forked child has a copy of this object but not its thread.
    if (::getpid() != owner_) return f();
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.emplace_back([&task] { task(); });
    }
    cv_.notify_all();
    return result.get();
  }

 private:
  void loop(std::stop_token st) {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, st, [&] { return !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  pid_t owner_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> jobs_;
  std::jthread thread_;
};

// Never destroyed: a child started during the exit still has its thread.
Spawner& spawner() {
  static Spawner* s = new Spawner;
  return *s;
}

// In the child, before anything else: only async-signal-safe calls.
void tieToParent(pid_t parent) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // it died before the signal was armed
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
}

// The named namespace, or else the calling thread's: the child is forked
// on another thread, and network namespaces are per thread.
base::Result<int> openNamespace(const std::string& netns) {
  if (netns.find('/') != std::string::npos) return base::errorf("bad namespace name %q", netns);
  std::string path = netns.empty() ? "/proc/thread-self/ns/net" : "/run/netns/" + netns;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::errorf("open namespace %s: %s", path, std::strerror(errno));
  return fd;
}

// In the child: joins the namespace unless it is in it already (which
// needs no privilege).
void enterNamespace(int nsfd) {
  struct stat want {
  }, now{};
  if (::fstat(nsfd, &want) != 0 || ::stat("/proc/thread-self/ns/net", &now) != 0) ::_exit(126);
  if (want.st_ino == now.st_ino && want.st_dev == now.st_dev) return;
  if (::setns(nsfd, CLONE_NEWNET) != 0) ::_exit(126);
}

base::Result<std::string> programPath(const std::string& name) {
  if (name.empty()) return base::newError("no program");
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    std::string candidate = dirs.substr(start, colon - start) + "/" + name;
    if (colon > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  return base::errorf("%s: not found in PATH", name);
}

std::vector<std::string> mergedEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  auto key = [](const std::string& kv) { return kv.substr(0, kv.find('=') + 1); };
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& x : extra) replaced |= key(entry) == key(x);
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void putFd(int from, int to) {
  if (from < 0) return;
  if (from == to) {
    ::fcntl(to, F_SETFD, 0);  // keep it across the exec
  } else if (::dup2(from, to) < 0) {
    ::_exit(127);
  }
}

// The pid, or -errno of the failed fork (errno is the forking thread's).
pid_t forkExec(const ChildSpec& spec, const std::string& path, int nsfd) {
  std::vector<std::string> args = spec.argv, env = mergedEnv(spec.env);
  std::vector<char*> argv = pointers(args), envp = pointers(env);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return -errno;
  if (pid != 0) return pid;
  tieToParent(parent);
  enterNamespace(nsfd);
  putFd(spec.stdinFd, 0);
  putFd(spec.stdoutFd, 1);
  putFd(spec.stderrFd, 2);
  ::execve(path.c_str(), argv.data(), envp.data());
  ::_exit(127);
}

int pidfdOf(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int exitCode(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

base::Result<pid_t> spawnTiedChild(const ChildSpec& spec) {
  if (spec.argv.empty()) return base::newError("start child: no command");
  auto path = programPath(spec.argv[0]);
  if (!path) return base::wrap("start child", path.error());
  auto nsfd = openNamespace(spec.netns);
  if (!nsfd) return base::wrap("start child", nsfd.error());
  pid_t pid = spawner().call([&] { return forkExec(spec, *path, *nsfd); });
  ::close(*nsfd);
  if (pid < 0) return base::errorf("start %s: fork: %s", spec.argv[0], std::strerror(-pid));
  ::setpgid(pid, pid);  // either side may win the race; both ask the same
  return pid;
}

base::Result<pid_t> forkTiedChild(const std::function<int()>& fn, const std::string& netns) {
  auto nsfd = openNamespace(netns);
  if (!nsfd) return base::wrap("fork child", nsfd.error());
  pid_t pid = spawner().call([&] {
    pid_t parent = ::getpid();
    pid_t p = ::fork();
    if (p < 0) return -errno;
    if (p != 0) return p;
    tieToParent(parent);
    enterNamespace(*nsfd);
    ::_exit(fn());
  });
  ::close(*nsfd);
  if (pid < 0) return base::errorf("fork child: %s", std::strerror(-pid));
  ::setpgid(pid, pid);
  return pid;
}

pid_t forkTied() {
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
  }
  return pid;
}

ChildProcess::ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      exit_(other.exit_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    exit_ = other.exit_;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  stop();
}

base::Result<ChildProcess> ChildProcess::adopt(pid_t pid) {
  int fd = pidfdOf(pid);
  if (fd < 0) {
    int e = errno;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return base::errorf("watch child %d: %s", static_cast<int>(pid), std::strerror(e));
  }
  return ChildProcess(pid, fd);
}

base::Result<ChildProcess> ChildProcess::start(const ChildSpec& spec) {
  auto pid = spawnTiedChild(spec);
  if (!pid) return pid.error();
  return adopt(*pid);
}

base::Result<ChildProcess> ChildProcess::run(const std::function<int()>& fn,
                                             const std::string& netns) {
  auto pid = forkTiedChild(fn, netns);
  if (!pid) return pid.error();
  return adopt(*pid);
}

void ChildProcess::signal(int sig) const {
  if (pid_ <= 0 || exit_) return;
  // The group outlives its leader while grandchildren run.
  ::kill(-pid_, sig);
  ::kill(pid_, sig);
}

std::optional<int> ChildProcess::waitFor(std::chrono::milliseconds limit) {
  if (exit_ || pid_ <= 0) return exit_;
  pollfd p{pidfd_, POLLIN, 0};
  int ms = static_cast<int>(std::max<int64_t>(0, limit.count()));
  int r;
  while ((r = ::poll(&p, 1, ms)) < 0 && errno == EINTR) {
  }
  if (r == 0) return std::nullopt;
  // The leader is a zombie until reaped, so its number still names its
  // group: what the child left behind goes now, never a stranger later.
  ::kill(-pid_, SIGKILL);
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  exit_ = got == pid_ ? exitCode(status) : -1;
  ::close(pidfd_);
  pidfd_ = -1;
  return exit_;
}

int ChildProcess::wait() {
  std::optional<int> code;
  while (!(code = waitFor(std::chrono::hours(1)))) {
  }
  return *code;
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || exit_) return;
  signal(SIGTERM);
  if (!waitFor(grace)) {
    signal(SIGKILL);
    wait();
  }
}

base::Result<CommandOutput> captureCommand(ChildSpec spec) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return base::errorf("pipe: %s", std::strerror(errno));
  spec.stdoutFd = spec.stderrFd = pipefd[1];
  auto child = ChildProcess::start(spec);
  ::close(pipefd[1]);
  if (!child) {
    ::close(pipefd[0]);
    return base::wrap("run " + (spec.argv.empty() ? std::string() : spec.argv[0]), child.error());
  }
  CommandOutput result;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  result.exitCode = child->wait();
  return result;
}

base::Result<std::string> runCommand(const std::vector<std::string>& argv) {
  auto r = captureCommand({argv});
  if (!r) return r.error();
  if (r->exitCode != 0) {
    std::string cmd;
    for (auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    return base::errorf("%s: failed: %s", cmd, r->output);
  }
  return std::move(r->output);
}

}  // namespace tessaline::testbed
