// What the task of one reserved socket has taken, so that a probe can tell
// its own query taken by that task from one another socket took, by what the
// task saw and not by how soon it was scheduled.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win/winsock2.h"

namespace tessaline {

class dnsBarrierSocketRecord {
 public:
  // The task took a datagram or a connection from peer (a connection is
  // recorded before it is closed).
  void took(const win::SOCKADDR* peer, int length);
  // The task waited a full slice and nothing was pending.
  void waitedIdle();
  // The task will take nothing more.
  void ended();
  // The reservation has started: what comes later is dropped unrecorded, so
  // that callers on the port never grow the record.
  void stopRecording();

  // Whether anything from peer was taken.
  bool tookFrom(const win::SOCKADDR* peer, int length) const;
  uint64_t idleWaits() const;
  bool hasEnded() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> peers_;
  uint64_t idle_ = 0;
  bool ended_ = false;
  bool recording_ = true;
};

// A socket address as text ("ip:port", "[ip]:port"); empty when it is of
// neither family.
std::string socketAddressText(const win::SOCKADDR* addr, int length);

}  // namespace tessaline
