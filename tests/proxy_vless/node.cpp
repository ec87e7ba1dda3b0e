/*
 * Gives the tests real peers on loopback: a relaying server, a target that records, and v2ray as a
 * child process. The relay accepts on one thread and serves each connection on another, which
 * reads the request, connects to the target and copies both ways; the recording target handles a
 * single connection. Their threads share results with the test under a mutex, and the test waits
 * on a condition variable for at most 10 s. Teardown first shuts sockets so that blocked calls
 * return, then joins the threads.
 */
#include "tests/proxy_vless/node.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/format.h"
#include "tests/proxy/peers.h"

namespace vlesstest {
namespace {

using namespace std::chrono_literals;
const base::ipAddress kNodeLoopback = base::ipAddress::v4(127, 0, 0, 1);

// Copies until the source ends or either side fails, then closes just the writing half of the
// destination, so the opposite direction can still finish.
void pump(px::Stream& from, px::Stream& to) {
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto n = from.read(buf);
    if (!n || *n == 0) break;
    if (to.writeAll({buf.data(), *n})) break;
  }
  to.closeWrite();
}

// Port 0 lets the system pick a free port, which is read back into port. On failure the test is
// marked failed and an empty socket is returned.
px::Socket listenLoopback(uint16_t& port) {
  auto l = px::listenTcp({kNodeLoopback, 0});
  EXPECT_TRUE(l) << l.error().message();
  if (!l) return {};
  port = px::localEndpoint(l->get())->port;
  return std::move(*l);
}

}  // namespace

VlessNode::VlessNode(std::vector<px::vless::User> users) : users_(std::move(users)) {
  listener_ = listenLoopback(port_);
  acceptor_ = std::thread([this] {
    for (;;) {
      px::Socket s(win::accept(listener_.get(), nullptr, nullptr));
      // Shutting the listener down makes accept fail, which is how the destructor ends this loop.
      if (!s.valid()) return;
      auto conn = std::make_shared<px::SocketStream>(std::move(s));
      std::lock_guard lock(mu_);
      if (closing_) return;
      streams_.push_back(conn);
      threads_.emplace_back([this, conn] { serve(conn); });
    }
  });
}

VlessNode::~VlessNode() {
  listener_.shutdown();
  // Once the acceptor is joined no further connection can be added, so the streams aborted below
  // include every accepted one.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    for (auto& s : streams_) s->abort();
    // The threads are taken out and joined without the lock, because serve() locks mu_ to record
    // and to add its target; joining under the lock could deadlock.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void VlessNode::record(std::string outcome) {
  std::lock_guard lock(mu_);
  outcomes_.push_back(std::move(outcome));
  changed_.notify_all();
}

// The accepted stream wraps a connection the node still holds, so the node
// can abort it; the wrapper owns only a view of it.
class Borrowed final : public px::Stream {
 public:
  explicit Borrowed(std::shared_ptr<px::Stream> s) : s_(std::move(s)) {}
  base::Result<size_t> read(std::span<uint8_t> b) override { return s_->read(b); }
  base::Error writeAll(std::span<const uint8_t> d) override { return s_->writeAll(d); }
  void closeWrite() override { s_->closeWrite(); }
  void abort() override { s_->abort(); }

 private:
  std::shared_ptr<px::Stream> s_;
};

void VlessNode::serve(std::shared_ptr<px::Stream> conn) {
  auto accepted = px::vless::acceptRequest(std::make_unique<Borrowed>(conn), users_);
  if (!accepted) {
    record(accepted.error().message());
    conn->abort();
    return;
  }
  const px::Target& t = accepted->target;
  // Recorded before connecting, so the outcome says what was asked for, not that it was reached.
  record(base::sprintf("%s:%d", t.host, t.port));
  auto ip = base::ipAddress::parse(t.host);
  // Just literal addresses are relayed; a host name ends the connection here.
  if (!ip) return conn->abort();
  auto out = px::connectTcp({*ip, t.port}, 0, base::background());
  if (!out) return conn->abort();
  auto target = std::make_shared<px::SocketStream>(std::move(*out));
  {
    std::lock_guard lock(mu_);
    // Once closing_ is set the destructor has aborted the streams it knew, so a target connected
    // later must be aborted here or its pump could block the join.
    if (closing_) return target->abort();
    streams_.push_back(target);
  }
  std::thread back([&] { pump(*target, *accepted->stream); });
  pump(*accepted->stream, *target);
  // The second thread uses this function's locals by reference, so it must end before they do.
  back.join();
}

std::vector<std::string> VlessNode::outcomes(size_t n) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, 10s, [&] { return outcomes_.size() >= n; });
  return {outcomes_.begin(), outcomes_.begin() + std::min(n, outcomes_.size())};
}

RecordingTarget::RecordingTarget() {
  listener_ = listenLoopback(port_);
  thread_ = std::thread([this] {
    px::Socket s(win::accept(listener_.get(), nullptr, nullptr));
    if (s.valid()) {
      char buf[4096];
      // The raw handle is kept because the socket moves into conn_, where the destructor can shut
      // it down while recv blocks without the lock.
      win::SOCKET raw = s.get();
      {
        std::lock_guard lock(mu_);
        conn_ = std::move(s);
      }
      for (;;) {
        win::INT n = win::recv(raw, buf, sizeof buf, 0);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        bytes_.insert(bytes_.end(), buf, buf + n);
      }
    }
    std::lock_guard lock(mu_);
    // Set even when accept failed, so a waiting test does not sit out the full 10 s.
    ended_ = true;
    done_.notify_all();
  });
}

RecordingTarget::~RecordingTarget() {
  listener_.shutdown();
  {
    std::lock_guard lock(mu_);
    if (conn_.valid()) conn_.shutdown();
  }
  thread_.join();
}

std::vector<uint8_t> RecordingTarget::received() {
  std::unique_lock lock(mu_);
  done_.wait_for(lock, 10s, [&] { return ended_; });
  return bytes_;
}

std::unique_ptr<V2ray> V2ray::startOn(uint16_t port, const nlohmann::json& config,
                                      std::string& output) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/vless-v2ray-XXXXXX";
  if (!mkdtemp(tmpl)) {
    output = "mkdtemp failed";
    return nullptr;
  }
  std::string dir = tmpl;
  std::ofstream(dir + "/config.json") << config.dump(2);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    std::filesystem::remove_all(dir);
    output = "pipe failed";
    return nullptr;
  }
  auto child = tessaline::testbed::ChildProcess::start(
      {{"v2ray", "-config", dir + "/config.json"}, "", {}, -1, fds[1], fds[1]});
  // While this copy of the write end stayed open, the read below would not see the end of the pipe
  // when the child exits.
  close(fds[1]);
  if (!child) {
    close(fds[0]);
    std::filesystem::remove_all(dir);
    output = child.error().message();
    return nullptr;
  }
  // From here the object owns the child, the folder and the read end, so the early return below
  // cleans up through its destructor.
  std::unique_ptr<V2ray> v(new V2ray(std::move(*child), dir, fds[0], port));
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (output.find(" started") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    char buf[1024];
    ssize_t n = 0;
    // The time left is checked first because poll takes a negative timeout as no limit. It is
    // worked out anew each round, so 20 s bounds the whole wait and not each piece of output.
    if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0 ||
        (n = read(fds[0], buf, sizeof buf)) <= 0) {
      return nullptr;
    }
    output.append(buf, size_t(n));
  }
  return v;
}

std::unique_ptr<V2ray> V2ray::start(const std::function<nlohmann::json(uint16_t)>& config) {
  std::string outputs;
  for (int attempt = 0; attempt < 3; ++attempt) {
    uint16_t port = proxytest::freePort();
    std::string output;
    if (auto v = startOn(port, config(port), output)) return v;
    outputs += "port " + std::to_string(port) + ":\n" + output + "\n";
    // Another port helps just when this one was taken; any other failure would repeat, so it is
    // reported at once.
    if (output.find("address already in use") == std::string::npos) break;
  }
  ADD_FAILURE() << "v2ray did not start:\n" << outputs;
  return nullptr;
}

V2ray::~V2ray() {
  // The child is stopped before its pipe is closed and its folder removed, as it may still be
  // using both.
  child_.stop();
  if (out_ >= 0) close(out_);
  std::filesystem::remove_all(dir_);
}

}  // namespace vlesstest
