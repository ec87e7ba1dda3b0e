// The testbed's external-IP service: a plain HTTP/1.1 server that answers
// every GET with the address it saw the caller come from, one line of text,
// so the client's address cells show what the internet host really sees.
// It listens on [::] with IPv6-only off, inside the namespace it is given.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"

namespace tessaline::testbed {

inline constexpr uint16_t kExternalIPPort = 8080;

class ExternalIPService {
 public:
  // Serves inside the named namespace; empty: the calling thread's. Port 0
  // takes one of the system's choice.
  static base::Result<std::unique_ptr<ExternalIPService>> start(const std::string& netns,
                                                                uint16_t port = kExternalIPPort);
  ~ExternalIPService();
  ExternalIPService(const ExternalIPService&) = delete;
  ExternalIPService& operator=(const ExternalIPService&) = delete;

  uint16_t port() const { return port_; }
  uint64_t answered() const { return answered_.load(); }

 private:
  ExternalIPService() = default;
  base::Error open(uint16_t port);
  void serve();
  void answer(int fd, const std::string& caller);

  int listenFd_ = -1, stopFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<uint64_t> answered_{0};
  std::thread thread_;
};

}  // namespace tessaline::testbed
