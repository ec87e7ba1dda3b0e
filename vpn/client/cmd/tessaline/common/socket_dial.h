// Winsock pieces the program's own network code shares: a socket closed
// when it goes, waits and a connect bounded by a context, addresses from text.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/win/winsock2.h"

namespace tessaline {

// Starts Winsock once for the process; every later call returns the first
// one's outcome. Never cleaned up: sockets live until the process ends.
base::Error startWinsock();

// The last Winsock error as an error value.
base::Error lastSocketError();

class socketHandle {
 public:
  socketHandle() = default;
  explicit socketHandle(win::SOCKET s) : s_(s) {}
  ~socketHandle() { reset(); }
  socketHandle(socketHandle&& o) noexcept : s_(o.release()) {}
  socketHandle& operator=(socketHandle&& o) noexcept;
  socketHandle(const socketHandle&) = delete;
  socketHandle& operator=(const socketHandle&) = delete;

  win::SOCKET get() const { return s_; }
  bool ok() const { return s_ != win::INVALID_SOCKET_WINDOWS; }
  win::SOCKET release();
  void reset();

 private:
  win::SOCKET s_ = win::INVALID_SOCKET_WINDOWS;
};

// A new socket (INVALID_SOCKET with the error in the last error).
socketHandle openSocket(int family, int type);

base::Error setNonBlocking(win::SOCKET s, bool on);

// Waits for events on s for at most slice. The ready events (0 when the
// slice passed), or nullopt when ctx has ended.
std::optional<short> waitSocket(const base::ContextPtr& ctx, win::SOCKET s, short events,
                                std::chrono::milliseconds slice);

struct socketAddress {
  win::SOCKADDR_STORAGE storage{};
  int length = 0;
  int family() const { return storage.ss_family; }
  const win::SOCKADDR* get() const { return reinterpret_cast<const win::SOCKADDR*>(&storage); }
};

// An IPv4 or IPv6 literal and a port; nullopt for anything else.
std::optional<socketAddress> socketAddressOf(const std::string& ip, int port);

struct connectOutcome {
  bool ended = false;  // ctx ended before the connect did
  base::Error err;     // the connect's own failure
};

// Connects s, which it leaves non-blocking, waiting in short slices so that
// the end of ctx is seen.
connectOutcome connectWithin(const base::ContextPtr& ctx, win::SOCKET s, const socketAddress& to);

}  // namespace tessaline
