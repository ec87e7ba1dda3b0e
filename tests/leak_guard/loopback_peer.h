// Loopback TCP peers of the relay tests and benchmark: an upstream that
// echoes, replies after the request's end, or never reads; and blocking
// client helpers bounded by a receive limit so a fault fails, never hangs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace relaytest {

enum class PeerMode {
  echo,        // every byte back at once; the end passed on
  replyAtEnd,  // "reply:" and the whole request once the request has ended
  silent,      // accepts and never reads
};

class UpstreamPeer {
 public:
  explicit UpstreamPeer(PeerMode mode);
  ~UpstreamPeer();
  int port() const { return port_; }
  int accepted() const;
  int ended() const;
  // True once n connections were accepted (or ended) within limit.
  bool waitAccepted(int n, std::chrono::milliseconds limit) const;
  bool waitEnded(int n, std::chrono::milliseconds limit) const;

 private:
  void serve(int fd);
  void finish(int fd);
  PeerMode mode_;
  int listener_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int accepted_ = 0, ended_ = 0, live_ = 0;
  bool stopping_ = false;
  std::vector<int> open_;
  std::thread acceptor_;
};

// A connected socket to 127.0.0.1:port, or -1; reads give up after limit.
int connectLoopback(int port, std::chrono::milliseconds limit = std::chrono::seconds(5));
bool sendText(int fd, const std::string& text);
// Exactly n bytes, or what came before the end, an error or the limit.
std::string readBytes(int fd, size_t n);
// Everything up to the end; `ended` tells an end from a read limit.
std::string readToEnd(int fd, bool* ended = nullptr);
void closeFd(int fd);

}  // namespace relaytest
