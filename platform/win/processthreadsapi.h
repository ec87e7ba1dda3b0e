// Processes and threads.
#pragma once

#include "platform/win/windows_base.h"

namespace win {

// Process access rights.
constexpr DWORD PROCESS_TERMINATE = 0x0001;
constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
constexpr DWORD PROCESS_ALL_ACCESS = 0x001FFFFF;

// Token access rights.
constexpr DWORD TOKEN_QUERY = 0x0008;

constexpr DWORD STILL_ACTIVE = 259;

DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();

// The pseudo handle of the calling process; it needs no closing.
HANDLE GetCurrentProcess();
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);
BOOL TerminateProcess(HANDLE process, UINT exitCode);
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
BOOL GetProcessTimes(HANDLE process, FILETIME* creationTime, FILETIME* exitTime,
                     FILETIME* kernelTime, FILETIME* userTime);
DWORD GetProcessId(HANDLE process);
BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId);
BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* tokenHandle);

// QueryFullProcessImageNameW flags.
constexpr DWORD PROCESS_NAME_WIN32 = 0;
constexpr DWORD PROCESS_NAME_NATIVE = 1;
// The path of the program a process runs, as GetModuleFileNameW gives it in
// that process; needs PROCESS_QUERY_LIMITED_INFORMATION. *size holds the
// buffer's size in characters and receives the path's length without its
// NUL; a buffer too small fails with ERROR_INSUFFICIENT_BUFFER. A process
// that has ended fails with ERROR_INVALID_PARAMETER. Only PROCESS_NAME_WIN32.
BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, LPWSTR exeName, LPDWORD size);

}  // namespace win
