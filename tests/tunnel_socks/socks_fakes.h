// A dialler whose connections echo in memory, that can hold its dials as an
// unanswering network would, and a sink for the server's log lines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/netstack/conn.h"

namespace sockstest {

using namespace std::chrono_literals;

// Echoes every write back to its reader: bytes for "tcp", datagrams for "udp".
class EchoConn final : public netstack::Conn {
 public:
  EchoConn(std::string network, netstack::Endpoint local)
      : network_(std::move(network)), local_(local) {}

  // Answers only once the writer half-closed, as a server that reads a
  // whole request first.
  void answerAfterHalfClose() {
    std::lock_guard lock(mu_);
    holdUntilCloseWrite_ = true;
  }

  // Blocks until a queued write may be handed out or the connection is closed. CloseWrite alone
  // gives no end of stream: once the queue is empty, the reader waits on until Close.
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      return closed_ || (!queue_.empty() && (!holdUntilCloseWrite_ || writeClosed_));
    });
    // Checked before the queue is touched: the wait also ends on Close with nothing queued, where
    // front() would be invalid. Echoes still queued at that moment are dropped.
    if (closed_) return netstack::errClosed();
    std::vector<uint8_t> front = std::move(queue_.front());
    queue_.pop_front();
    size_t n = std::min(buf.size(), front.size());
    std::copy_n(front.begin(), n, buf.begin());
    // A stream keeps what did not fit: "ping" read into 3 bytes gives "pin", and "g" goes back to
    // the front for the next Read. A datagram loses its tail, as each write is one message.
    if (network_ == "tcp" && n < front.size()) queue_.push_front({front.begin() + n, front.end()});
    return n;
  }
  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    std::lock_guard lock(mu_);
    if (closed_) return netstack::errClosed();
    queue_.emplace_back(data.begin(), data.end());
    // Read and waitClosed share this condition variable, so all waiters are woken and each checks
    // its own condition.
    cv_.notify_all();
    return data.size();
  }
  base::Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  // Sets a flag that matters to Read after answerAfterHalfClose(). Later writes are still accepted
  // and echoed.
  base::Error CloseWrite() override {
    std::lock_guard lock(mu_);
    writeClosed_ = true;
    cv_.notify_all();
    return {};
  }
  // Deadlines are ignored, so a blocked Read ends by data or by Close and not by time.
  void SetDeadline(netstack::TimePoint) override {}
  void SetReadDeadline(netstack::TimePoint) override {}
  void SetWriteDeadline(netstack::TimePoint) override {}
  netstack::Endpoint LocalAddr() const override { return local_; }
  netstack::Endpoint RemoteAddr() const override { return {}; }
  std::string Network() const override { return network_; }

  // False when the limit passes first, so a connection left open fails the test instead of hanging
  // it.
  bool waitClosed(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return closed_; });
  }

 private:
  const std::string network_;
  const netstack::Endpoint local_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> queue_;
  bool closed_ = false;
  bool holdUntilCloseWrite_ = false, writeClosed_ = false;
};

// Hands out EchoConn objects and records what was asked for. One mutex guards the hold flag, the
// calls and the connections, since the server dials on threads of its own while the test looks on.
class FakeDialer final : public netstack::Dialer {
 public:
  explicit FakeDialer(netstack::Endpoint local = {*base::ipAddress::parse("10.0.0.2"), 40000})
      : local_(local) {}

  // Dials wait for release() and never for their context: a network that
  // does not answer.
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }

  base::Result<std::shared_ptr<netstack::Conn>> DialContext(const base::ContextPtr&,
                                                            std::string_view network,
                                                            std::string_view address) override {
    std::unique_lock lock(mu_);
    // Recorded before the wait, so waitCalls() can see a dial that is still held; its connection
    // joins conns_ only after release().
    calls_.push_back(std::string(network) + " " + std::string(address));
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
    auto c = std::make_shared<EchoConn>(std::string(network), local_);
    // A second reference stays here, so a test can still inspect the connection after the server
    // has let go of it.
    conns_.push_back(c);
    cv_.notify_all();
    return std::shared_ptr<netstack::Conn>(c);
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool waitCalls(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
  }
  // The nth connection handed out, once it is.
  std::shared_ptr<EchoConn> conn(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    // The index follows the order in which dials finished, which can differ from calls_ when
    // several were held together. Null after the limit.
    if (!cv_.wait_for(lock, limit, [&] { return conns_.size() > n; })) return nullptr;
    return conns_[n];
  }

 private:
  const netstack::Endpoint local_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::vector<std::string> calls_;
  std::vector<std::shared_ptr<EchoConn>> conns_;
};

// Collects log lines under a lock, as the server may log from its own threads while a test waits
// for a line.
class LogSink {
 public:
  void add(const std::string& line) {
    std::lock_guard lock(mu_);
    lines_.push_back(line);
    cv_.notify_all();
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  size_t count(const std::string& prefix) {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(),
                                             [&](const auto& l) { return l.starts_with(prefix); }));
  }
  // The first line with prefix, once there is one.
  std::string waitFor(const std::string& prefix, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    std::string found;
    // The result of the wait is not needed: on a timeout found is still empty, and the caller's
    // comparison fails on that.
    cv_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_) {
        if (l.starts_with(prefix)) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace sockstest
