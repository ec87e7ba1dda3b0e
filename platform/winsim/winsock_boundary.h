// What every Winsock call of the simulated host does at the boundary: the
// descriptor of a SOCKET, Windows errors from Linux ones, addresses and
// message flags in the host's form and back.
#pragma once

#include <sys/socket.h>

#include "platform/win/winsock2.h"

namespace winsim {

// SOCKET_ERROR with code as the last error.
win::INT failWith(win::DWORD code);
// SOCKET_ERROR with the Winsock code of errno.
win::INT failErrno();
// The descriptor of a socket, or -1 with WSAENOTSOCK (or WSANOTINITIALISED) set.
int fdOf(win::SOCKET s);
// The failure of an I/O call on fd: a timeout where Windows would report one.
win::INT failIo(int fd);
int hostFamily(int family);
int winFamily(int family);
// A Windows address as the host's, checked for its family and length.
bool toHost(const win::SOCKADDR* sa, win::INT len, sockaddr_storage& out, socklen_t& outLen);
// A host address into the caller's buffer; len holds its size and receives the address's.
bool fromHost(const sockaddr_storage& in, socklen_t inLen, win::SOCKADDR* sa, win::INT* len);
// The host's flags for send and recv flags; ok is false for one it does not know.
int hostMsgFlags(win::INT flags, bool& ok);

}  // namespace winsim
