// A small authoritative DNS server for the testbed: answers A queries from
// its table over UDP, NXDOMAIN for names it does not hold.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"

namespace tessaline::testbed {

class DnsServer {
 public:
  // Listens on address:port inside the named namespace.
  static base::Result<std::unique_ptr<DnsServer>> start(const std::string& netns,
                                                        const std::string& address, int port = 53);
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  // name (case-insensitive, no trailing dot) -> IPv4 address text.
  void setRecord(const std::string& name, const std::string& ipv4);
  uint64_t queries() const { return queries_.load(); }

 private:
  DnsServer() = default;
  void serve();

  int fd_ = -1;
  int stopFd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::string> records_;
  std::atomic<uint64_t> queries_{0};
};

}  // namespace tessaline::testbed
