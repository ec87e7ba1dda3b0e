#include "platform/winsim/process_identity.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/format.h"
#include "platform/winsim/sim_user.h"
#include "platform/winsim/state_store.h"

namespace winsim {
namespace {

constexpr const char* kProcessesDoc = "processes";

std::optional<win::DWORD> parseSession(const char* text) {
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, 10);
  if (*end != '\0' || v > 0xFFFFFFFFul) return std::nullopt;
  return static_cast<win::DWORD>(v);
}

// The session a process was started with, from its initial environment.
std::optional<win::DWORD> environSession(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  if (!in) return std::nullopt;
  std::string entry;
  std::string prefix = std::string(kSessionEnv) + "=";
  while (std::getline(in, entry, '\0')) {
    if (entry.rfind(prefix, 0) == 0) return parseSession(entry.c_str() + prefix.size());
  }
  return std::nullopt;
}

void pruneEnded(nlohmann::json& doc) {
  for (auto it = doc.begin(); it != doc.end();) {
    ProcessRef p;
    unsigned long long start = 0;
    if (std::sscanf(it.key().c_str(), "%d:%llu", &p.pid, &start) != 2) {
      it = doc.erase(it);
      continue;
    }
    p.startTicks = start;
    auto st = readProcStat(p.pid);
    // Exit codes stay while the pid is still a zombie of the same process.
    bool same = st && st->startTicks == p.startTicks;
    if (!same) {
      it = doc.erase(it);
    } else {
      ++it;
    }
  }
}

// A process reaped between the open and the read fails the read with ESRCH,
// which a stream would throw from its buffer: read it plainly.
std::optional<std::string> readProcFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      if (n < 0) return std::nullopt;
      return text;
    }
    text.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

std::string ProcessRef::key() const {
  return base::sprintf("%d:%d", pid, startTicks);
}

std::optional<ProcStat> readProcStat(int pid) {
  if (pid <= 0) return std::nullopt;
  auto read = readProcFile("/proc/" + std::to_string(pid) + "/stat");
  if (!read) return std::nullopt;
  const std::string& text = *read;
  size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  // Fields from the third on: state, then numbers; utime and stime are the
  // 14th and 15th, starttime the 22nd.
  ProcStat st;
  rest >> st.state;
  std::string field;
  for (int n = 4; n <= 22 && rest >> field; ++n) {
    if (n == 14) st.userTicks = std::stoull(field);
    if (n == 15) st.kernelTicks = std::stoull(field);
    if (n == 22) st.startTicks = std::stoull(field);
  }
  if (!rest && st.startTicks == 0) return std::nullopt;
  return st;
}

std::optional<ProcessRef> processRef(int pid) {
  auto st = readProcStat(pid);
  if (!st || st->state == 'Z' || st->state == 'X') return std::nullopt;
  return ProcessRef{pid, st->startTicks};
}

ProcessRef currentProcessRef() {
  static const ProcessRef self = [] {
    auto r = processRef(static_cast<int>(::getpid()));
    return r ? *r : ProcessRef{static_cast<int>(::getpid()), 0};
  }();
  // A forked child has its own pid and start time.
  if (self.pid != static_cast<int>(::getpid())) {
    auto r = processRef(static_cast<int>(::getpid()));
    return r ? *r : ProcessRef{static_cast<int>(::getpid()), 0};
  }
  return self;
}

bool processAlive(const ProcessRef& p) {
  auto st = readProcStat(p.pid);
  return st && st->startTicks == p.startTicks && st->state != 'Z' && st->state != 'X';
}

bool threadAlive(int pid, int tid) {
  auto read =
      readProcFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
  if (!read) return false;
  const std::string& text = *read;
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  char state = text[close + 2];
  return state != 'Z' && state != 'X';
}

ProcessMarks readProcessMarks(const ProcessRef& p) {
  ProcessMarks marks;
  auto doc = readState(kProcessesDoc);
  if (!doc) return marks;
  auto it = doc->find(p.key());
  if (it == doc->end() || !it->is_object()) return marks;
  const auto& e = *it;
  if (e.contains("elevated") && e["elevated"].is_boolean())
    marks.elevated = e["elevated"].get<bool>();
  if (e.contains("system") && e["system"].is_boolean()) marks.system = e["system"].get<bool>();
  if (e.contains("session") && e["session"].is_number_unsigned())
    marks.session = e["session"].get<win::DWORD>();
  if (e.contains("exit_code") && e["exit_code"].is_number_unsigned())
    marks.exitCode = e["exit_code"].get<win::DWORD>();
  return marks;
}

base::Error recordProcessMarks(const ProcessRef& p, const ProcessMarks& marks) {
  return updateState(kProcessesDoc, [&](nlohmann::json& doc) -> base::Error {
    pruneEnded(doc);
    auto& e = doc[p.key()];
    if (!e.is_object()) e = nlohmann::json::object();
    if (marks.elevated) e["elevated"] = *marks.elevated;
    if (marks.system) e["system"] = *marks.system;
    if (marks.session) e["session"] = *marks.session;
    if (marks.exitCode) e["exit_code"] = *marks.exitCode;
    return base::Error();
  });
}

win::DWORD currentSessionId() {
  auto marks = readProcessMarks(currentProcessRef());
  if (marks.session) return *marks.session;
  return parseSession(std::getenv(kSessionEnv)).value_or(kDefaultSession);
}

std::optional<win::DWORD> processSessionId(int pid) {
  if (pid == static_cast<int>(::getpid())) return currentSessionId();
  auto ref = processRef(pid);
  if (!ref) return std::nullopt;
  auto marks = readProcessMarks(*ref);
  if (marks.session) return *marks.session;
  return environSession(pid).value_or(kDefaultSession);
}

bool currentProcessElevated() {
  return readProcessMarks(currentProcessRef()).elevated.value_or(false);
}

bool processElevated(int pid) {
  auto ref = processRef(pid);
  return ref && readProcessMarks(*ref).elevated.value_or(false);
}

bool currentProcessSystem() {
  return readProcessMarks(currentProcessRef()).system.value_or(false);
}

bool processSystem(int pid) {
  auto ref = processRef(pid);
  return ref && readProcessMarks(*ref).system.value_or(false);
}

std::string userSidString() {
  auto sid = simUserSid();
  // Without a host folder there is no per-host SID; a fixed one still keeps
  // the user apart from the well-known groups.
  return sid ? *sid : std::string("S-1-5-21-0-0-0-1001");
}

std::string defaultOwnerSid(bool elevated, bool system) {
  if (system) return "S-1-5-18";
  if (elevated) return "S-1-5-32-544";
  return userSidString();
}

uint64_t startTicksToFiletime(uint64_t ticks) {
  static const uint64_t bootSeconds = [] {
    std::ifstream in("/proc/stat");
    std::string key;
    uint64_t value = 0;
    while (in >> key) {
      if (key == "btime") {
        in >> value;
        break;
      }
    }
    return value;
  }();
  static const long hz = ::sysconf(_SC_CLK_TCK);
  constexpr uint64_t kEpochDelta = 11644473600ull;  // 1601-01-01 to 1970-01-01 in seconds
  uint64_t units = (bootSeconds + kEpochDelta) * 10000000ull;
  return units + ticks * (10000000ull / static_cast<uint64_t>(hz > 0 ? hz : 100));
}

}  // namespace winsim
