// An HTTPS test server whose stop is never lost.
//
// httplib's own stop() does nothing until the listen loop has started, so a
// stop that comes before the loop's thread first runs leaves that loop in
// accept for ever, and the join after it with it. Closing the listening
// socket instead works at any point: a loop that has not started finds it
// gone and ends at once, one in accept is woken.
#pragma once

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <sys/socket.h>
#include <unistd.h>

namespace testbed {

class stoppableSSLServer : public httplib::SSLServer {
 public:
  using httplib::SSLServer::SSLServer;

  void shutdown() {
    auto s = svr_sock_.exchange(INVALID_SOCKET);
    if (s == INVALID_SOCKET) return;
    ::shutdown(s, SHUT_RDWR);
    ::close(s);
  }
};

}  // namespace testbed
