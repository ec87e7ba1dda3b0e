// A small authoritative DNS server for the testbed: answers A and AAAA
// queries from its table over UDP and TCP (a UDP answer over 512 bytes is
// truncated, as the protocol asks), NXDOMAIN for names it does not hold, and
// logs every query it reads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/dns_message.h"
#include "base/error.h"

namespace tessaline::testbed {

struct DnsQueryLogEntry {
  std::string name;       // as asked
  uint16_t type = 0;      // 1 = A, 28 = AAAA, ...
  std::string transport;  // "udp" or "tcp"
  std::string source;     // the asker's address
};

// How a server answers a question when not from its own table: the rcode
// and the answer records. cancelFd turns readable when the server stops.
struct DnsReply {
  int rcode = 0;
  std::vector<base::dns::answer> answers;
};
using DnsResolver = std::function<DnsReply(const base::dns::question&, int cancelFd)>;

class DnsServer {
 public:
  // Listens on address:port (UDP and TCP) inside the named namespace, its
  // thread running there; answers from its table, or through resolver.
  static base::Result<std::unique_ptr<DnsServer>> start(const std::string& netns,
                                                        const std::string& address, int port = 53,
                                                        DnsResolver resolver = {});
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  // name (case-insensitive, no trailing dot): its A records become the one
  // IPv4 address, its AAAA records stay.
  void setRecord(const std::string& name, const std::string& ipv4);
  // Adds an A or AAAA record (by the address's family); false for no address.
  bool addRecord(const std::string& name, const std::string& address);
  // A silent server reads and logs queries but never answers.
  void setSilent(bool silent);

  uint64_t queries() const;
  std::vector<DnsQueryLogEntry> queryLog() const;
  // Waits until the log holds at least n entries; false when limit passes first.
  bool waitForQueries(size_t n, std::chrono::milliseconds limit) const;

 private:
  struct Records {
    std::vector<std::string> v4, v6;
  };
  DnsServer() = default;
  base::Error open(const std::string& netns, const std::string& address, int port);
  DnsReply fromTable(const base::dns::question& q);
  void serve();
  void serveTcp(int conn, const std::string& source);
  // The reply to a query, or nothing when none is due.
  std::vector<uint8_t> answer(const std::vector<uint8_t>& query, const std::string& transport,
                              const std::string& source, size_t limit);

  int udp_ = -1;
  int tcp_ = -1;
  int stopFd_ = -1;
  DnsResolver resolver_;
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable logged_;
  std::map<std::string, Records> records_;
  bool silent_ = false;
  std::vector<DnsQueryLogEntry> log_;
};

}  // namespace tessaline::testbed
