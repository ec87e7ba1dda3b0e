// Processes of the simulated host: handles on real Linux processes (waited on
// through pidfds), their times, sessions and tokens, and the shell launch
// that starts a program elevated once the simulated user has agreed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/utf16.h"
#include "base/winpath.h"
#include "platform/win/processthreadsapi.h"
#include "platform/win/securitybaseapi.h"
#include "platform/win/shellapi.h"
#include "platform/win/winuser_session.h"
#include "platform/winsim/child_signals.h"
#include "platform/winsim/command_line.h"
#include "platform/winsim/handle_table.h"
#include "platform/winsim/host_paths.h"
#include "platform/winsim/process_identity.h"
#include "platform/winsim/security_descriptor.h"
#include "platform/winsim/sim_control.h"
#include "platform/winsim/state_store.h"

extern char** environ;

namespace winsim {
namespace {

using win::BOOL;
using win::DWORD;

BOOL fail(DWORD code) {
  win::SetLastError(code);
  return win::FALSE;
}

bool isPseudo(win::HANDLE h) {
  return h == win::INVALID_HANDLE_VALUE;
}

uint64_t nowFiletime() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() /
                               100) +
         11644473600ull * 10000000ull;
}

uint64_t ticksTo100ns(uint64_t ticks) {
  static const long hz = ::sysconf(_SC_CLK_TCK);
  return ticks * (10000000ull / static_cast<uint64_t>(hz > 0 ? hz : 100));
}

win::FILETIME filetime(uint64_t v) {
  return {static_cast<DWORD>(v & 0xFFFFFFFFu), static_cast<DWORD>(v >> 32)};
}

int pidfdOpen(int pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// How a process ended, as far as this process can know.
struct ExitInfo {
  DWORD code = 0;
  uint64_t exitTime = 0;
  uint64_t kernel100ns = 0;
  uint64_t user100ns = 0;
};

// Children this process started: a reaper thread collects each one's exit so
// that no zombie stays and the exit code is known.
class Children {
 public:
  void add(const ProcessRef& child) {
    std::lock_guard lock(mu_);
    running_.insert({child.key(), child.pid});
  }
  void exited(const ProcessRef& child, ExitInfo info) {
    {
      std::lock_guard lock(mu_);
      running_.erase(child.key());
      auto it = terminated_.find(child.key());
      if (it != terminated_.end()) info.code = it->second;
      exits_[child.key()] = info;
    }
    cv_.notify_all();
  }
  bool isChild(const ProcessRef& p) {
    std::lock_guard lock(mu_);
    return running_.count(p.key()) || exits_.count(p.key());
  }
  // Waits for the reaper once the process is known to have ended.
  std::optional<ExitInfo> exitOf(const ProcessRef& p, bool wait) {
    std::unique_lock lock(mu_);
    if (wait) cv_.wait(lock, [&] { return !running_.count(p.key()); });
    auto it = exits_.find(p.key());
    if (it == exits_.end()) return std::nullopt;
    return it->second;
  }
  void noteTerminated(const ProcessRef& p, DWORD code) {
    std::lock_guard lock(mu_);
    terminated_[p.key()] = code;
  }
  std::optional<DWORD> terminatedCode(const ProcessRef& p) {
    std::lock_guard lock(mu_);
    auto it = terminated_.find(p.key());
    if (it == terminated_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> running_;
  std::map<std::string, ExitInfo> exits_;
  std::map<std::string, DWORD> terminated_;
};

Children& children() {
  static Children* c = new Children;  // reaper threads may outlive static destruction
  return *c;
}

void startReaper(const ProcessRef& child) {
  children().add(child);
  std::thread([child] {
    int status = 0;
    rusage usage{};
    pid_t r;
    do {
      r = ::wait4(child.pid, &status, 0, &usage);
    } while (r < 0 && errno == EINTR);
    ExitInfo info;
    info.exitTime = nowFiletime();
    if (r == child.pid && WIFEXITED(status)) {
      info.code = static_cast<DWORD>(WEXITSTATUS(status));
    } else {
      info.code = 1;  // ended by a signal without a code of its own
    }
    auto tv100 = [](const timeval& tv) {
      return static_cast<uint64_t>(tv.tv_sec) * 10000000ull +
             static_cast<uint64_t>(tv.tv_usec) * 10ull;
    };
    info.kernel100ns = tv100(usage.ru_stime);
    info.user100ns = tv100(usage.ru_utime);
    children().exited(child, info);
  }).detach();
}

class ProcessObject final : public KernelObject {
 public:
  ProcessObject(ProcessRef ref, int pidfd, DWORD access)
      : ref_(ref), pidfd_(pidfd), access_(access) {}
  ~ProcessObject() override { ::close(pidfd_); }
  const char* kind() const override { return "process"; }

  DWORD tryWait() override { return wait(0); }

  DWORD wait(DWORD ms) override {
    if (!(access_ & win::SYNCHRONIZE)) {
      win::SetLastError(win::ERROR_ACCESS_DENIED);
      return win::WAIT_FAILED;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int timeout = -1;
      if (ms != win::INFINITE) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        timeout =
            static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left.count(), INT32_MAX)));
      }
      pollfd p{pidfd_, POLLIN, 0};
      int n = ::poll(&p, 1, timeout);
      if (n > 0) {
        noteExit();
        return win::WAIT_OBJECT_0;
      }
      if (n == 0) return win::WAIT_TIMEOUT;
      if (errno != EINTR) {
        win::SetLastError(win::ERROR_INVALID_HANDLE);
        return win::WAIT_FAILED;
      }
    }
  }

  bool ended() {
    pollfd p{pidfd_, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      noteExit();
      return true;
    }
    return false;
  }

  DWORD exitCode() {
    if (!ended()) return win::STILL_ACTIVE;
    if (children().isChild(ref_)) {
      if (auto info = children().exitOf(ref_, true)) return info->code;
    }
    if (auto code = children().terminatedCode(ref_)) return *code;
    std::lock_guard lock(mu_);
    return recordedCode_.value_or(0);
  }

  std::optional<ExitInfo> exitInfo() {
    if (!ended()) return std::nullopt;
    if (children().isChild(ref_)) {
      if (auto info = children().exitOf(ref_, true)) return info;
    }
    std::lock_guard lock(mu_);
    ExitInfo info;
    info.exitTime = exitSeen_;
    info.kernel100ns = lastKernel_;
    info.user100ns = lastUser_;
    return info;
  }

  void sampleTimes() {
    if (auto st = readProcStat(ref_.pid); st && st->startTicks == ref_.startTicks) {
      std::lock_guard lock(mu_);
      lastKernel_ = ticksTo100ns(st->kernelTicks);
      lastUser_ = ticksTo100ns(st->userTicks);
    }
  }

  BOOL terminate(DWORD code) {
    if (!(access_ & win::PROCESS_TERMINATE)) return fail(win::ERROR_ACCESS_DENIED);
    if (ended()) return fail(win::ERROR_ACCESS_DENIED);  // Windows refuses an ended process
    children().noteTerminated(ref_, code);
    {
      std::lock_guard lock(mu_);
      recordedCode_ = code;
    }
    if (::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0 && errno != ESRCH)
      return fail(win::ERROR_ACCESS_DENIED);
    return win::TRUE;
  }

  const ProcessRef& ref() const { return ref_; }
  DWORD access() const { return access_; }

 private:
  void noteExit() {
    std::lock_guard lock(mu_);
    if (exitSeen_ == 0) exitSeen_ = nowFiletime();
  }

  const ProcessRef ref_;
  const int pidfd_;
  const DWORD access_;
  std::mutex mu_;
  uint64_t exitSeen_ = 0;
  uint64_t lastKernel_ = 0, lastUser_ = 0;
  std::optional<DWORD> recordedCode_;
};

class TokenObject final : public KernelObject {
 public:
  explicit TokenObject(int pid) : pid_(pid) {}
  const char* kind() const override { return "token"; }
  int pid() const { return pid_; }

 private:
  const int pid_;
};

// The process a handle names (the pseudo handle names this one).
struct Target {
  int pid = 0;
  std::shared_ptr<ProcessObject> object;  // null for the pseudo handle
};
std::optional<Target> targetOf(win::HANDLE h) {
  if (isPseudo(h)) return Target{static_cast<int>(::getpid()), nullptr};
  auto p = lookupHandleAs<ProcessObject>(h);
  if (!p) return std::nullopt;
  return Target{p->ref().pid, p};
}

bool higherThanCaller(int pid) {
  Caller c = currentCaller();
  if (c.system) return false;
  if (processSystem(pid)) return true;
  return !c.elevated && processElevated(pid);
}

win::HANDLE openProcessObject(int pid, DWORD access) {
  auto st = readProcStat(pid);
  if (!st) {
    win::SetLastError(win::ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  int fd = pidfdOpen(pid);
  if (fd < 0) {
    win::SetLastError(errno == ESRCH ? win::ERROR_INVALID_PARAMETER : win::ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // The pid may have been reused between the two looks.
  auto again = readProcStat(pid);
  if (!again || again->startTicks != st->startTicks) {
    ::close(fd);
    win::SetLastError(win::ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto object = std::make_shared<ProcessObject>(ProcessRef{pid, st->startTicks}, fd, access);
  object->sampleTimes();
  return insertHandle(std::move(object));
}

// Where the program file of a launch is: a path as given, or a bare name
// looked up in PATH.
std::optional<std::string> resolveProgram(const std::string& file) {
  namespace fs = std::filesystem;
  auto runnable = [](const std::string& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
  };
  if (file.find('/') != std::string::npos) {
    if (runnable(file)) return file;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    std::string dir =
        dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && runnable(dir + "/" + file)) return dir + "/" + file;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

void countPrompt(win::HWND owner) {
  updateState("sim", [&](nlohmann::json& doc) -> base::Error {
    uint64_t n = doc.value("uac_prompts", uint64_t{0});
    doc["uac_prompts"] = n + 1;
    doc["uac_prompt_owners"].push_back(reinterpret_cast<uintptr_t>(owner));
    return base::Error();
  });
}

// The session a test chose for the next elevated child, taken once.
std::optional<win::DWORD> takeNextElevatedSession() {
  std::optional<win::DWORD> out;
  updateState("sim", [&](nlohmann::json& doc) -> base::Error {
    auto it = doc.find("next_elevated_session");
    if (it == doc.end()) return base::newError("none");
    if (it->is_number_unsigned()) out = it->get<win::DWORD>();
    doc.erase(it);
    return base::Error();
  });
  return out;
}

}  // namespace
}  // namespace winsim

namespace win {

HANDLE GetCurrentProcess() {
  return INVALID_HANDLE_VALUE;
}

HANDLE OpenProcess(DWORD access, BOOL inheritHandle, DWORD processId) {
  if (processId == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  constexpr DWORD kAcrossLevels = PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE;
  if ((access & ~kAcrossLevels) && winsim::higherThanCaller(static_cast<int>(processId))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return winsim::openProcessObject(static_cast<int>(processId), access);
}

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
  if (winsim::isPseudo(process)) ::_exit(static_cast<int>(exitCode & 0xFF));
  auto p = winsim::lookupHandleAs<winsim::ProcessObject>(process);
  if (!p) return winsim::fail(ERROR_INVALID_HANDLE);
  return p->terminate(exitCode);
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
  if (!exitCode) return winsim::fail(ERROR_INVALID_PARAMETER);
  if (winsim::isPseudo(process)) {
    *exitCode = STILL_ACTIVE;
    return TRUE;
  }
  auto p = winsim::lookupHandleAs<winsim::ProcessObject>(process);
  if (!p) return winsim::fail(ERROR_INVALID_HANDLE);
  if (!(p->access() & (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION)))
    return winsim::fail(ERROR_ACCESS_DENIED);
  *exitCode = p->exitCode();
  return TRUE;
}

BOOL GetProcessTimes(HANDLE process, FILETIME* creationTime, FILETIME* exitTime,
                     FILETIME* kernelTime, FILETIME* userTime) {
  if (!creationTime || !exitTime || !kernelTime || !userTime)
    return winsim::fail(ERROR_INVALID_PARAMETER);
  auto target = winsim::targetOf(process);
  if (!target) return winsim::fail(ERROR_INVALID_HANDLE);
  if (target->object) {
    auto& p = *target->object;
    if (!(p.access() & (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION)))
      return winsim::fail(ERROR_ACCESS_DENIED);
    *creationTime = winsim::filetime(winsim::startTicksToFiletime(p.ref().startTicks));
    p.sampleTimes();
    auto info = p.exitInfo();
    if (!info) {
      auto st = winsim::readProcStat(p.ref().pid);
      *exitTime = winsim::filetime(0);
      *kernelTime = winsim::filetime(st ? winsim::ticksTo100ns(st->kernelTicks) : 0);
      *userTime = winsim::filetime(st ? winsim::ticksTo100ns(st->userTicks) : 0);
    } else {
      *exitTime = winsim::filetime(info->exitTime);
      *kernelTime = winsim::filetime(info->kernel100ns);
      *userTime = winsim::filetime(info->user100ns);
    }
    return TRUE;
  }
  auto self = winsim::currentProcessRef();
  *creationTime = winsim::filetime(winsim::startTicksToFiletime(self.startTicks));
  *exitTime = winsim::filetime(0);
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto tv100 = [](const timeval& tv) {
    return static_cast<uint64_t>(tv.tv_sec) * 10000000ull +
           static_cast<uint64_t>(tv.tv_usec) * 10ull;
  };
  *kernelTime = winsim::filetime(tv100(usage.ru_stime));
  *userTime = winsim::filetime(tv100(usage.ru_utime));
  return TRUE;
}

DWORD GetProcessId(HANDLE process) {
  auto target = winsim::targetOf(process);
  if (!target) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return static_cast<DWORD>(target->pid);
}

BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, LPWSTR exeName, LPDWORD size) {
  if (!exeName || !size || flags != PROCESS_NAME_WIN32)
    return winsim::fail(ERROR_INVALID_PARAMETER);
  auto target = winsim::targetOf(process);
  if (!target) return winsim::fail(ERROR_INVALID_HANDLE);
  if (target->object &&
      !(target->object->access() & (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION)))
    return winsim::fail(ERROR_ACCESS_DENIED);
  auto path = winsim::readLinkTarget("/proc/" + std::to_string(target->pid) + "/exe");
  // The link is read by pid: a pid reused since the handle was opened names
  // another program.
  if (!path || (target->object && !winsim::processAlive(target->object->ref())))
    return winsim::fail(ERROR_INVALID_PARAMETER);
  std::u16string wide = winsim::widePathOfHost(*path);
  if (wide.empty()) return winsim::fail(ERROR_INVALID_DATA);
  if (wide.size() + 1 > *size) return winsim::fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(exeName, wide.data(), wide.size() * sizeof(WCHAR));
  exeName[wide.size()] = u'\0';
  *size = static_cast<DWORD>(wide.size());
  return TRUE;
}

BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId) {
  if (!sessionId) return winsim::fail(ERROR_INVALID_PARAMETER);
  auto session = winsim::processSessionId(static_cast<int>(processId));
  if (!session) return winsim::fail(ERROR_INVALID_PARAMETER);
  *sessionId = *session;
  return TRUE;
}

BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* tokenHandle) {
  if (!tokenHandle) return winsim::fail(ERROR_INVALID_PARAMETER);
  auto target = winsim::targetOf(process);
  if (!target) return winsim::fail(ERROR_INVALID_HANDLE);
  if (target->object) {
    if (!(target->object->access() &
          (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION)))
      return winsim::fail(ERROR_ACCESS_DENIED);
    // The user's own elevated token may be queried (its logon session is the
    // caller's), Local System's only by administrators.
    if (winsim::processSystem(target->pid) && !winsim::currentCaller().elevated)
      return winsim::fail(ERROR_ACCESS_DENIED);
  }
  *tokenHandle = winsim::insertHandle(std::make_shared<winsim::TokenObject>(target->pid));
  return TRUE;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls, LPVOID information,
                         DWORD length, LPDWORD returnLength) {
  auto t = winsim::lookupHandleAs<winsim::TokenObject>(token);
  if (!t) return winsim::fail(ERROR_INVALID_HANDLE);
  if (!returnLength) return winsim::fail(ERROR_INVALID_PARAMETER);
  bool self = t->pid() == static_cast<int>(::getpid());
  bool system = self ? winsim::currentProcessSystem() : winsim::processSystem(t->pid());
  bool elevated =
      system || (self ? winsim::currentProcessElevated() : winsim::processElevated(t->pid()));
  auto give = [&](const void* data, DWORD size) -> BOOL {
    *returnLength = size;
    if (!information || length < size) return winsim::fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(information, data, size);
    return TRUE;
  };
  switch (cls) {
    case TokenElevation: {
      TOKEN_ELEVATION e{elevated ? 1u : 0u};
      return give(&e, sizeof e);
    }
    case TokenElevationType: {
      DWORD type = system     ? TokenElevationTypeDefault
                   : elevated ? TokenElevationTypeFull
                              : TokenElevationTypeLimited;
      return give(&type, sizeof type);
    }
    case TokenSessionId: {
      auto session = winsim::processSessionId(t->pid());
      if (!session) return winsim::fail(ERROR_INVALID_HANDLE);
      DWORD s = *session;
      return give(&s, sizeof s);
    }
    case TokenUser: {
      std::vector<uint8_t> sid;
      winsim::parseSidString(system ? "S-1-5-18" : winsim::userSidString(), sid);
      DWORD size = static_cast<DWORD>(sizeof(TOKEN_USER) + sid.size());
      *returnLength = size;
      if (!information || length < size) return winsim::fail(ERROR_INSUFFICIENT_BUFFER);
      auto* user = static_cast<TOKEN_USER*>(information);
      auto* sidAt = static_cast<uint8_t*>(information) + sizeof(TOKEN_USER);
      if (!sid.empty()) std::memcpy(sidAt, sid.data(), sid.size());
      user->User.Sid = sidAt;
      user->User.Attributes = 0;
      return TRUE;
    }
  }
  return winsim::fail(ERROR_INVALID_PARAMETER);
}

BOOL ShellExecuteExW(SHELLEXECUTEINFOW* info) {
  if (!info || info->cbSize != sizeof(SHELLEXECUTEINFOW))
    return winsim::fail(ERROR_INVALID_PARAMETER);
  info->hProcess = nullptr;
  auto failWith = [&](DWORD code) {
    // hInstApp carries a code of 32 or less on failure.
    info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(code <= 32 ? code : 31));
    return winsim::fail(code);
  };
  if (!info->lpFile || !*info->lpFile) return failWith(ERROR_FILE_NOT_FOUND);
  std::string verb = info->lpVerb ? base::winpath::toLower(base::fromUtf16(info->lpVerb)) : "";
  bool elevate = verb == "runas";
  auto program = winsim::resolveProgram(base::fromUtf16(info->lpFile));
  if (!program) return failWith(ERROR_FILE_NOT_FOUND);

  std::vector<std::string> args{*program};
  if (info->lpParameters) {
    for (const auto& a : winsim::splitCommandLine(info->lpParameters, false))
      args.push_back(base::fromUtf16(a));
  }
  std::string directory = info->lpDirectory ? base::fromUtf16(info->lpDirectory) : "";

  bool callerElevated = winsim::currentProcessElevated() || winsim::currentProcessSystem();
  bool markElevated = elevate;
  if (elevate && !callerElevated) {
    winsim::countPrompt(info->hwnd);
    auto answer = winsim::sim::uacAnswer();
    if (answer == winsim::sim::UacAnswer::refuse) return failWith(ERROR_CANCELLED);
    if (answer == winsim::sim::UacAnswer::acceptUnelevated) markElevated = false;
  }
  std::optional<DWORD> session;
  if (elevate) session = winsim::takeNextElevatedSession();

  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int go[2], report[2];
  if (::pipe2(go, O_CLOEXEC) != 0) return failWith(ERROR_INVALID_PARAMETER);
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ::close(go[0]);
    ::close(go[1]);
    return failWith(ERROR_INVALID_PARAMETER);
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::close(go[1]);
    ::close(report[0]);
    char c;
    ssize_t got;
    do {
      got = ::read(go[0], &c, 1);
    } while (got < 0 && errno == EINTR);
    if (got != 1) ::_exit(127);  // the launcher gave up on this start
    if (!directory.empty() && ::chdir(directory.c_str()) != 0) {
      int e = errno;
      [[maybe_unused]] auto n = ::write(report[1], &e, sizeof e);
      ::_exit(127);
    }
    winsim::resetChildSignals();
    ::execve(argv[0], argv.data(), environ);
    int e = errno;
    [[maybe_unused]] auto n = ::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(go[0]);
  ::close(report[1]);
  if (pid < 0) {
    ::close(go[1]);
    ::close(report[0]);
    return failWith(ERROR_INVALID_PARAMETER);
  }
  // The marks are in place before the child runs a single instruction of the
  // program, so it can never see itself unelevated.
  auto st = winsim::readProcStat(pid);
  winsim::ProcessRef child{pid, st ? st->startTicks : 0};
  winsim::ProcessMarks marks;
  marks.session = session.value_or(winsim::currentSessionId());
  if (markElevated) marks.elevated = true;
  if (winsim::recordProcessMarks(child, marks) && markElevated) {
    // Without the mark it would run unelevated while the caller believes otherwise.
    ::close(go[1]);
    ::close(report[0]);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return failWith(ERROR_ACCESS_DENIED);
  }
  winsim::startReaper(child);
  // The handle is taken while the child still waits, so even a program that
  // ends at once is there to be asked for its exit code.
  HANDLE handle = nullptr;
  if (info->fMask & SEE_MASK_NOCLOSEPROCESS)
    handle = winsim::openProcessObject(pid, PROCESS_ALL_ACCESS);
  char one = 1;
  [[maybe_unused]] auto w = ::write(go[1], &one, 1);
  ::close(go[1]);
  int childErrno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &childErrno, sizeof childErrno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n > 0) {
    if (handle) CloseHandle(handle);
    return failWith(childErrno == ENOENT || childErrno == ENOTDIR ? ERROR_FILE_NOT_FOUND
                                                                  : ERROR_ACCESS_DENIED);
  }
  info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(42));
  info->hProcess = handle;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace win
