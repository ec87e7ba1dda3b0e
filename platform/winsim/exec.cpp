#include "platform/win/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/winpath.h"
#include "platform/winsim/child_signals.h"
#include "platform/winsim/sim_commands.h"

extern char** environ;

namespace winsim {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, SimulatedCommand> commands;
};
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

std::string commandKey(const std::string& program) {
  std::string name = base::winpath::toLower(base::winpath::base(program));
  size_t slash = name.find_last_of('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0)
    name.resize(name.size() - 4);
  return name;
}

std::optional<SimulatedCommand> simulated(const std::string& program) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.commands.find(commandKey(program));
  if (it == r.commands.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> lookPath(const std::string& program) {
  auto runnable = [](const std::string& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
  };
  if (program.find('/') != std::string::npos) {
    if (runnable(program)) return program;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t end = dirs.find(':', start);
    std::string dir =
        dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && runnable(dir + "/" + program)) return dir + "/" + program;
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

base::Error killedBy(const base::ContextPtr& ctx) {
  return base::wrap("signal: killed", ctx->err());
}

// In the child once its descriptors are set: runs the program, or reports
// errno down the report pipe when it cannot.
[[noreturn]] void execChild(const std::string& path, char* const* argv, int reportFd) {
  resetChildSignals();
  ::execve(path.c_str(), argv, environ);
  int e = errno;
  [[maybe_unused]] auto n = ::write(reportFd, &e, sizeof e);
  ::_exit(127);
}

// The errno the child reported when its exec failed; nothing once the exec
// closed the report pipe. Closes the pipe.
std::optional<int> startFailure(int reportFd) {
  int startErrno = 0;
  ssize_t got;
  do {
    got = ::read(reportFd, &startErrno, sizeof startErrno);
  } while (got < 0 && errno == EINTR);
  ::close(reportFd);
  if (got > 0) return startErrno;
  return std::nullopt;
}

}  // namespace

void registerSimulatedCommand(const std::string& name, SimulatedCommand handler) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.commands[commandKey(name)] = std::move(handler);
}

void unregisterSimulatedCommand(const std::string& name) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.commands.erase(commandKey(name));
}

}  // namespace winsim

namespace win::exec {

std::pair<Output, base::Error> combinedOutput(const Command& command) {
  Output out;
  base::ContextPtr ctx = command.context ? command.context : base::background();
  std::function<void()> cancelTimeout;
  if (command.timeout > std::chrono::nanoseconds::zero()) {
    auto [c, cancel] = base::withTimeout(ctx, command.timeout);
    ctx = c;
    cancelTimeout = cancel;
  }
  struct Finally {
    std::function<void()> fn;
    ~Finally() {
      if (fn) fn();
    }
  } finally{cancelTimeout};

  if (ctx->done()) return {out, ctx->err()};
  if (command.program.empty()) return {out, base::newError("exec: no command")};

  if (auto handler = winsim::simulated(command.program)) {
    winsim::SimulatedRun run = (*handler)(command.args, ctx);
    out.combined = std::move(run.output);
    if (ctx->done()) return {out, winsim::killedBy(ctx)};
    out.exitCode = run.exitCode;
    if (run.exitCode != 0) return {out, base::errorf("exit status %d", run.exitCode)};
    return {out, base::Error()};
  }

  auto path = winsim::lookPath(command.program);
  if (!path) {
    return {out, base::errorf("exec: %q: executable file not found in $PATH", command.program)};
  }
  std::vector<std::string> args{command.program};
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0)
    return {out, base::errorf("exec: pipe: %s", std::strerror(errno))};
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return {out, base::errorf("exec: pipe: %s", std::strerror(errno))};
  }
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Its own process group, so that ending it ends what it started too.
    ::setpgid(0, 0);
    ::dup2(devnull >= 0 ? devnull : pipeFds[0], 0);
    ::dup2(pipeFds[1], 1);
    ::dup2(pipeFds[1], 2);
    winsim::execChild(*path, argv.data(), report[1]);
  }
  if (devnull >= 0) ::close(devnull);
  ::close(pipeFds[1]);
  ::close(report[1]);
  if (pid < 0) {
    ::close(pipeFds[0]);
    ::close(report[0]);
    return {out, base::errorf("exec: fork: %s", std::strerror(errno))};
  }
  if (auto startErrno = winsim::startFailure(report[0])) {
    ::close(pipeFds[0]);
    ::waitpid(pid, nullptr, 0);
    return {out, base::errorf("exec: %q: %s", command.program, std::strerror(*startErrno))};
  }

  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  auto registration = ctx->onDone([wake] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  });
  bool killed = false;
  char buf[65536];
  for (;;) {
    pollfd fds[2] = {{pipeFds[0], POLLIN, 0}, {wake, POLLIN, 0}};
    int n = ::poll(fds, killed ? 1 : 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (!killed && (fds[1].revents & POLLIN)) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      killed = true;
    }
    if (fds[0].revents) {
      ssize_t r = ::read(pipeFds[0], buf, sizeof buf);
      if (r > 0) {
        out.combined.append(buf, static_cast<size_t>(r));
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      break;  // end of output
    }
  }
  registration.reset();
  ::close(wake);
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed || (ctx->done() && !WIFEXITED(status))) return {out, winsim::killedBy(ctx)};
  if (!WIFEXITED(status)) return {out, base::errorf("signal: %s", strsignal(WTERMSIG(status)))};
  out.exitCode = WEXITSTATUS(status);
  if (out.exitCode != 0) return {out, base::errorf("exit status %d", out.exitCode)};
  return {out, base::Error()};
}

base::Result<int> start(const Command& command) {
  if (command.context && command.context->done()) return command.context->err();
  if (command.program.empty()) return base::newError("exec: no command");
  auto path = winsim::lookPath(command.program);
  if (!path) {
    return base::errorf("exec: %q: executable file not found in $PATH", command.program);
  }
  std::vector<std::string> args{command.program};
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return base::errorf("exec: pipe: %s", std::strerror(errno));
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    winsim::execChild(*path, argv.data(), report[1]);
  }
  if (devnull >= 0) ::close(devnull);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return base::errorf("exec: fork: %s", std::strerror(errno));
  }
  if (auto startErrno = winsim::startFailure(report[0])) {
    ::waitpid(pid, nullptr, 0);
    return base::errorf("exec: %q: %s", command.program, std::strerror(*startErrno));
  }
  // Collected when it ends, so it leaves no zombie behind while we run.
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return static_cast<int>(pid);
}

}  // namespace win::exec
