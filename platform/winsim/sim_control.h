// Controls of the simulated host for tests: what the simulated user answers
// to an elevation prompt, and the marks (elevated, Local System, session) a
// process runs with. Program code never calls these.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/error.h"
#include "platform/win/windows_base.h"

namespace winsim::sim {

// acceptUnelevated: the prompt is accepted but the child runs without the
// elevated mark, as a launch through a broken elevation would.
enum class UacAnswer { accept, refuse, acceptUnelevated };

// Stored in the host state, so it holds for every process of the host.
base::Error setUacAnswer(UacAnswer answer);
UacAnswer uacAnswer();
// Elevation prompts shown on this host so far.
uint64_t uacPromptsShown();
// The owner window of each prompt shown, in order (0 for none).
std::vector<uint64_t> uacPromptOwners();

// The next child started elevated runs in this session instead of its
// creator's; used once.
base::Error setNextElevatedSession(win::DWORD session);

// How long a wait on several objects sleeps before it looks again at objects
// that do not tell when they are signalled: first, then doubling up to most
// (1 and 10 ms unless set). Objects that tell wake it at once whatever these are.
void setMultipleWaitRecheck(std::chrono::milliseconds first, std::chrono::milliseconds most);

// A window owned by a running process; it goes when that process ends.
base::Result<win::HWND> createWindow(int ownerPid);

// The drive letter names the host folder (absolute) from now on, for every
// process of the host; unmapping makes the drive unknown again.
base::Error mapDrive(char letter, const std::filesystem::path& hostFolder);
base::Error unmapDrive(char letter);

// Marks a running process (by pid; its start time is looked up) as elevated,
// or as running as Local System (which also counts as elevated).
base::Error setProcessElevated(int pid, bool elevated);
base::Error setProcessSystem(int pid, bool system);
base::Error setCurrentProcessElevated(bool elevated);

// Moves this process to another logon session; children started afterwards
// inherit it.
base::Error setCurrentSession(win::DWORD session);

}  // namespace winsim::sim
