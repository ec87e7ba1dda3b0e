// The loopback listeners and connections this process holds, so that the
// owner check of a server or a peer of our own needs no read of the host's
// owner tables. An entry proves ownership only while the handle it names
// still has the endpoints it was recorded with; a handle closed, or reused
// for other endpoints, proves nothing and the caller looks the owner up.
#pragma once

#include "platform/proxy/socket.h"
#include "platform/win/winsock2.h"

namespace tessaline::proxy {

// Records a listening socket, or a connected one, of this process.
void markOwnSocket(win::SOCKET s);
// Drops the record of a handle about to be closed.
void forgetOwnSocket(win::SOCKET s);

// A listener of this process bound to at itself takes the connections to at.
bool ownListenerAt(const Endpoint& at);
// The connection local → remote is a socket of this process.
bool ownConnection(const Endpoint& local, const Endpoint& remote);

}  // namespace tessaline::proxy
