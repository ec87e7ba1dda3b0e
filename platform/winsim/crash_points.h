// Crash points of the simulated host: every call that changes durable host
// state passes one, so a test can trace the calls a process makes and kill it
// just before or just after any one of them.
//
// The calls, by their Windows names:
//   CreateFileW (only when it may create or truncate: CREATE_NEW, CREATE_ALWAYS,
//   OPEN_ALWAYS, TRUNCATE_EXISTING), FlushFileBuffers, MoveFileExW, DeleteFileW,
//   SetFileInformationByHandle (a delete through the handle),
//   CreateIpForwardEntry2, DeleteIpForwardEntry2, CreateUnicastIpAddressEntry,
//   DeleteUnicastIpAddressEntry, SetIpInterfaceEntry, SetInterfaceDnsSettings,
//   RegCreateKeyExW, RegSetValueExW, RegDeleteValueW, RegDeleteKeyW,
//   RegDeleteTreeW, and "netsh" (the host's simulated command).
// The registry counts: it lives in the host's state store, so a write outlives
// the process that made it, as a file does. The host has no ReplaceFileW.
//
// TESSALINE_WINSIM_CRASH=<call>:<n>:<before|after> makes a process SIGKILL
// itself at its own nth call of that name (counted per process from its
// start; a forked child starts again from zero). Children inherit it with the
// environment. TESSALINE_WINSIM_TRACE=<file> appends one line per call:
//   "<call> n=<n> pid=<pid> <summary>"
// written before the call runs, so a killed call is in the trace too.
//
// The same points run the host-state faults of net_faults.h (delays, world
// actions, effect faults).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/win/iphlpapi.h"
#include "platform/win/netioapi.h"

namespace winsim::crashpoint {

inline constexpr const char* kCrashEnv = "TESSALINE_WINSIM_CRASH";
inline constexpr const char* kTraceEnv = "TESSALINE_WINSIM_TRACE";

enum class Phase { before, after };

struct CrashSpec {
  std::string call;
  int nth = 0;
  Phase phase = Phase::before;
};

// The names above.
const std::vector<std::string>& mutatingCalls();
// "<call>:<n>:<before|after>" with a call of the list and n >= 1.
base::Result<CrashSpec> parseCrashSpec(std::string_view text);

struct Armed;  // faults of the host state picked up at the start of a call

// One mutating call: constructed just before the call takes effect, destroyed
// just after it. Never copied.
class Scope {
 public:
  // ctx: the caller's context, for a delay that honours it (null: none).
  Scope(const char* call, std::string summary, base::ContextPtr ctx = nullptr);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  // A delay honouring the context ended because the context ended: the call
  // should give up without effect.
  bool cancelled() const { return cancelled_; }
  // An effect fault asks this call to report success and change nothing.
  bool withoutEffect() const;
  // The call's result: a fault's code in place of success when an effect
  // fault asks the call to fail after taking effect.
  win::DWORD result(win::DWORD code) const;

 private:
  const char* call_;
  int nth_ = 0;
  bool cancelled_ = false;
  Armed* armed_ = nullptr;
};

// Short argument summaries for the trace.
std::string routeSummary(const win::MIB_IPFORWARD_ROW2* row);
std::string addressSummary(const win::MIB_UNICASTIPADDRESS_ROW* row);
std::string ipInterfaceSummary(const win::MIB_IPINTERFACE_ROW* row);
std::string dnsSummary(const win::GUID& iface, const win::DNS_INTERFACE_SETTINGS* settings);
std::string pathSummary(const win::WCHAR* path);
std::string handleSummary(win::HANDLE h);
std::string argsSummary(const std::vector<std::string>& args);

}  // namespace winsim::crashpoint
