// Who a process of the simulated host is: its identity across pid reuse, its
// logon session and whether it runs elevated (or as Local System). The marks
// live in the host state, keyed by pid and start time, so a process cannot
// grant them to itself through its environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/win/windows_base.h"

namespace winsim {

// Session id given to a process at start, inherited by its children.
inline constexpr const char* kSessionEnv = "TESSALINE_WINSIM_SESSION";
inline constexpr win::DWORD kDefaultSession = 1;

// A process of the host: pid plus start time (clock ticks since boot, as
// /proc reports it), so a reused pid never passes for the process it replaced.
struct ProcessRef {
  int pid = 0;
  uint64_t startTicks = 0;
  std::string key() const;  // "pid:start"
  friend bool operator==(const ProcessRef&, const ProcessRef&) = default;
};

// What /proc says about a process; nullopt when it does not exist.
struct ProcStat {
  char state = '?';
  uint64_t startTicks = 0;
  uint64_t userTicks = 0;
  uint64_t kernelTicks = 0;
};
std::optional<ProcStat> readProcStat(int pid);

// The live process with this pid (zombies count as ended).
std::optional<ProcessRef> processRef(int pid);
ProcessRef currentProcessRef();
bool processAlive(const ProcessRef& p);
bool threadAlive(int pid, int tid);

// Session of this process (the environment at start, or what the host state
// records for it) and of another one; nullopt when the pid does not exist.
win::DWORD currentSessionId();
std::optional<win::DWORD> processSessionId(int pid);

bool currentProcessElevated();
bool processElevated(int pid);
// Local System: the only identity that matches the "SY" trustee.
bool currentProcessSystem();
bool processSystem(int pid);

// The string SID a process's objects default to as owner: the Administrators
// group for an elevated process, S-1-5-18 for Local System, else the user.
std::string defaultOwnerSid(bool elevated, bool system);
// The simulated user's SID.
std::string userSidString();

// Records marks for a process in the host state (used by the elevated launch
// and the test controls). Entries of ended processes are dropped on the way.
struct ProcessMarks {
  std::optional<bool> elevated;
  std::optional<bool> system;
  std::optional<win::DWORD> session;
  std::optional<win::DWORD> exitCode;
};
base::Error recordProcessMarks(const ProcessRef& p, const ProcessMarks& marks);
// The marks recorded for a process (all empty when none).
ProcessMarks readProcessMarks(const ProcessRef& p);

// Clock ticks since boot to FILETIME (100 ns units since 1601).
uint64_t startTicksToFiletime(uint64_t ticks);

}  // namespace winsim
