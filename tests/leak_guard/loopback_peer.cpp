/*
 * Runs a loopback TCP server for the relay tests, with one accept thread and one detached thread
 * per connection, plus the blocking client calls that drive it. Each accepted socket is counted,
 * given to serve and closed by finish. The counters, open_ and stopping_ are shared under mu_, and
 * cv_ wakes both the waiting tests and the destructor. The detached threads use the object itself,
 * so the destructor returns only once the last of them has finished.
 */
#include "tests/leak_guard/loopback_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace relaytest {

// Binding with port 0 lets the kernel pick a free port, which getsockname reads back. After a
// failed step port_ stays 0 and no accept thread starts.
UpstreamPeer::UpstreamPeer(PeerMode mode) : mode_(mode) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 512) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return;
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // These two leave the listener usable; other errors, such as the one after the
        // destructor's shutdown, end the thread.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard lock(mu_);
      // The destructor has already gone through open_, so a connection this late is closed here,
      // uncounted.
      if (stopping_) {
        ::close(fd);
        return;
      }
      ++accepted_;
      // Raised before the thread exists, so the destructor cannot see zero while a connection is
      // about to be served.
      ++live_;
      open_.push_back(fd);
      std::thread([this, fd] { serve(fd); }).detach();
      cv_.notify_all();
    }
  });
}

UpstreamPeer::~UpstreamPeer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    cv_.notify_all();
  }
  ::shutdown(listener_, SHUT_RDWR);
  // Joined before the wait below: after this nothing can raise live_ again.
  if (acceptor_.joinable()) acceptor_.join();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return live_ == 0; });
  ::close(listener_);
}

void UpstreamPeer::serve(int fd) {
  std::vector<char> buf(64 * 1024);
  std::string request;
  if (mode_ != PeerMode::silent) {
    for (;;) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      if (mode_ == PeerMode::replyAtEnd) {
        request.append(buf.data(), static_cast<size_t>(n));
      } else if (!sendText(fd, std::string(buf.data(), static_cast<size_t>(n)))) {
        break;
      }
    }
    if (mode_ == PeerMode::replyAtEnd) sendText(fd, "reply:" + request);
    ::shutdown(fd, SHUT_WR);
  } else {
    // Never reads, so the relay's copy towards it fills up and blocks.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopping_; });
  }
  finish(fd);
}

// The fd is closed under the lock, so a stop never shuts down a reused one.
void UpstreamPeer::finish(int fd) {
  std::lock_guard lock(mu_);
  open_.erase(std::find(open_.begin(), open_.end(), fd));
  ::close(fd);
  ++ended_;
  --live_;
  // Notified with mu_ held, so the destructor cannot leave its wait and destroy cv_ during this
  // call.
  cv_.notify_all();
}

int UpstreamPeer::accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

int UpstreamPeer::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

bool UpstreamPeer::waitAccepted(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return accepted_ >= n; });
}

bool UpstreamPeer::waitEnded(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return ended_ >= n; });
}

int connectLoopback(int port, std::chrono::milliseconds limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // 1500 ms becomes 1 s and 500000 us; a limit of zero would mean no limit.
  timeval tv{static_cast<time_t>(limit.count() / 1000),
             static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendText(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string readBytes(int fd, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    // Asks for no more than is still missing, so later bytes stay in the socket for the next read.
    ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

std::string readToEnd(int fd, bool* ended) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    // A reset counts as an end, like an orderly close; only an expired receive limit reports
    // false.
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      if (ended) *ended = true;
      return out;
    }
    if (got < 0) {
      if (ended) *ended = false;
      return out;
    }
    out.append(buf, static_cast<size_t>(got));
  }
}

void closeFd(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace relaytest
