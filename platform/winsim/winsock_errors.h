// Winsock's error codes for the Linux errors of the host's sockets, and the
// started state that every socket call checks.
#pragma once

#include <atomic>

#include "platform/win/windows_base.h"

namespace winsim {

win::DWORD wsaErrorFromErrno(int e);

// WSAStartup calls not yet matched by WSACleanup, across the process.
std::atomic<int>& winsockStartups();
// False, with WSANOTINITIALISED set, before WSAStartup.
bool winsockReady();

}  // namespace winsim
