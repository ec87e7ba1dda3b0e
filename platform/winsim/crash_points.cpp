#include "platform/winsim/crash_points.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/format.h"
#include "base/utf16.h"
#include "platform/win/windows_base.h"
#include "platform/winsim/call_faults.h"
#include "platform/winsim/net_internal.h"

namespace winsim::crashpoint {
namespace {

struct ProcessState {
  std::mutex mu;
  std::map<std::string, int, std::less<>> counts;
  std::optional<CrashSpec> crash;
  std::string trace;
};

void resetCountsInChild();

ProcessState& state() {
  static ProcessState* s = [] {
    auto* p = new ProcessState;  // lives to the end: calls may come from exit handlers
    if (const char* spec = std::getenv(kCrashEnv); spec && *spec) {
      auto parsed = parseCrashSpec(spec);
      if (parsed) {
        p->crash = *parsed;
      } else {
        std::fprintf(stderr, "winsim: %s ignored: %s\n", kCrashEnv,
                     parsed.error().message().c_str());
      }
    }
    if (const char* trace = std::getenv(kTraceEnv)) p->trace = trace;
    ::pthread_atfork(nullptr, nullptr, resetCountsInChild);
    return p;
  }();
  return *s;
}

// A forked child is a process of its own and counts from zero. The child has
// one thread, so the lock is free to take over.
void resetCountsInChild() {
  ProcessState& s = state();
  new (&s.mu) std::mutex;
  s.counts.clear();
}

void appendTrace(const std::string& file, const std::string& line) {
  // O_NOFOLLOW: the trace file is named by the environment, never reached
  // through a link someone else planted.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  // One write per line, so lines of processes sharing the file stay whole.
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
}

[[noreturn]] void die() {
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

bool crashDue(const char* call, int nth, Phase phase) {
  const auto& c = state().crash;
  return c && c->nth == nth && c->phase == phase && c->call == call;
}

std::string familyText(unsigned family) {
  int f = net::normFamily(family);
  return f == AF_INET ? "v4" : f == AF_INET6 ? "v6" : "unspec";
}

std::string sockaddrText(const win::SOCKADDR_INET& sa) {
  net::IpAddr a;
  return net::fromSockaddr(sa, a) ? a.str() : "-";
}

std::string narrow(const win::WCHAR* s) {
  if (!s) return "";
  std::u16string w;
  while (*s) w.push_back(*s++);
  return base::fromUtf16(w);
}

}  // namespace

const std::vector<std::string>& mutatingCalls() {
  static const std::vector<std::string> calls{"CreateFileW",
                                              "FlushFileBuffers",
                                              "MoveFileExW",
                                              "DeleteFileW",
                                              "SetFileInformationByHandle",
                                              "CreateIpForwardEntry2",
                                              "DeleteIpForwardEntry2",
                                              "CreateUnicastIpAddressEntry",
                                              "DeleteUnicastIpAddressEntry",
                                              "SetIpInterfaceEntry",
                                              "SetInterfaceDnsSettings",
                                              "RegCreateKeyExW",
                                              "RegSetValueExW",
                                              "RegDeleteValueW",
                                              "RegDeleteKeyW",
                                              "RegDeleteTreeW",
                                              "netsh"};
  return calls;
}

base::Result<CrashSpec> parseCrashSpec(std::string_view text) {
  auto bad = [&](const char* why) {
    return base::errorf("crash point %q: %s (want <call>:<n>:<before|after>)", text, why);
  };
  auto first = text.find(':');
  auto last = text.rfind(':');
  if (first == std::string_view::npos || first == last) return bad("not three fields");
  CrashSpec spec;
  spec.call = std::string(text.substr(0, first));
  const auto& calls = mutatingCalls();
  if (std::find(calls.begin(), calls.end(), spec.call) == calls.end())
    return bad("not a mutating call of the host");
  std::string_view n = text.substr(first + 1, last - first - 1);
  if (n.empty() || n.size() > 9 ||
      !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return bad("n is not a number");
  spec.nth = std::atoi(std::string(n).c_str());
  if (spec.nth < 1) return bad("n must be at least 1");
  std::string_view phase = text.substr(last + 1);
  if (phase == "before") {
    spec.phase = Phase::before;
  } else if (phase == "after") {
    spec.phase = Phase::after;
  } else {
    return bad("phase is neither before nor after");
  }
  return spec;
}

Scope::Scope(const char* call, std::string summary, base::ContextPtr ctx) : call_(call) {
  ProcessState& s = state();
  {
    std::lock_guard lock(s.mu);
    nth_ = ++s.counts[call];
  }
  if (!s.trace.empty())
    appendTrace(s.trace, base::sprintf("%s n=%d pid=%d %s\n", call, nth_,
                                       static_cast<int>(::getpid()), summary));
  if (crashDue(call_, nth_, Phase::before)) die();
  armed_ = callfaults::start(call, ctx, cancelled_).release();
}

Scope::~Scope() {
  if (armed_) {
    win::DWORD lastError = win::GetLastError();  // the call's, whatever the world does
    callfaults::finish(*armed_);
    delete armed_;
    win::SetLastError(lastError);
  }
  if (crashDue(call_, nth_, Phase::after)) die();
}

bool Scope::withoutEffect() const {
  return armed_ && armed_->effect == netfaults::EffectFault::succeedWithoutEffect;
}

win::DWORD Scope::result(win::DWORD code) const {
  if (code == 0 && armed_ && armed_->effect == netfaults::EffectFault::failAfterEffect)
    return armed_->effectCode;
  return code;
}

std::string routeSummary(const win::MIB_IPFORWARD_ROW2* row) {
  if (!row) return "-";
  return base::sprintf("luid=%#x %s/%d via %s metric=%d", row->InterfaceLuid.Value,
                       sockaddrText(row->DestinationPrefix.Prefix),
                       static_cast<int>(row->DestinationPrefix.PrefixLength),
                       sockaddrText(row->NextHop), row->Metric);
}

std::string addressSummary(const win::MIB_UNICASTIPADDRESS_ROW* row) {
  if (!row) return "-";
  return base::sprintf("luid=%#x %s/%d", row->InterfaceLuid.Value, sockaddrText(row->Address),
                       static_cast<int>(row->OnLinkPrefixLength));
}

std::string ipInterfaceSummary(const win::MIB_IPINTERFACE_ROW* row) {
  if (!row) return "-";
  return base::sprintf("luid=%#x %s metric=%d auto=%d mtu=%d", row->InterfaceLuid.Value,
                       familyText(row->Family), row->Metric,
                       static_cast<int>(row->UseAutomaticMetric != 0), row->NlMtu);
}

std::string dnsSummary(const win::GUID& iface, const win::DNS_INTERFACE_SETTINGS* settings) {
  if (!settings) return net::guidString(iface);
  bool v6 = (settings->Flags & win::DNS_SETTING_IPV6) != 0;
  return base::sprintf("%s %s servers=%q", net::guidString(iface), v6 ? "v6" : "v4",
                       narrow(settings->NameServer));
}

// The format helpers take a pointer for a bool: the handle goes as its number.
std::string handleSummary(win::HANDLE h) {
  return base::sprintf("handle=%#x", reinterpret_cast<uintptr_t>(h));
}

std::string pathSummary(const win::WCHAR* path) {
  return base::sprintf("%q", narrow(path));
}

std::string argsSummary(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

}  // namespace winsim::crashpoint
