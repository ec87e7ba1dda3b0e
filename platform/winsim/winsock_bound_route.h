// The route check of sockets bound to one interface (IP_UNICAST_IF,
// IPV6_UNICAST_IF).
#pragma once

#include <sys/socket.h>

#include "platform/win/windows_base.h"

namespace winsim {

// 0 when the socket is bound to no interface, or its interface has a route
// to the destination; otherwise the Winsock error of the send or connect
// (WSAENETUNREACH when that interface has no route). A null destination is
// the peer of a connected datagram socket; stream sockets are checked at
// connect only.
win::DWORD boundInterfaceRouteError(int fd, const sockaddr_storage* dst);

}  // namespace winsim
