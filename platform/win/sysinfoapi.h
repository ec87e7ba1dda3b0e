// System information: the computer's names and its processors.
#pragma once

#include "platform/win/windows_base.h"

namespace win {

constexpr DWORD MAX_COMPUTERNAME_LENGTH = 15;

// size holds the buffer's capacity in characters. On success it receives
// the name's length without the terminating NUL; when the buffer is too
// small the call fails with ERROR_BUFFER_OVERFLOW and size receives the
// capacity needed, NUL included.
BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size);

enum COMPUTER_NAME_FORMAT {
  ComputerNameNetBIOS,
  ComputerNameDnsHostname,
  ComputerNameDnsDomain,
  ComputerNameDnsFullyQualified,
  ComputerNamePhysicalNetBIOS,
  ComputerNamePhysicalDnsHostname,
  ComputerNamePhysicalDnsDomain,
  ComputerNamePhysicalDnsFullyQualified,
  ComputerNameMax
};

// The computer's name in the given form. Only the DNS host name forms
// (ComputerNameDnsHostname, ComputerNamePhysicalDnsHostname: the host name
// without its domain) are answered; the others fail with
// ERROR_NOT_SUPPORTED. size as for GetComputerNameW, except that a buffer
// too small fails with ERROR_MORE_DATA.
BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT format, LPWSTR buffer, LPDWORD size);

// Only dwNumberOfProcessors and dwPageSize are answered (the logical
// processors this process may run on, and the page size); the rest is zero.
struct SYSTEM_INFO {
  WORD wProcessorArchitecture;
  WORD wReserved;
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  ULONG_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
};
using LPSYSTEM_INFO = SYSTEM_INFO*;
void GetSystemInfo(LPSYSTEM_INFO systemInfo);

}  // namespace win
