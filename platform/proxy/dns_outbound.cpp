// The "dns" outbound: the queries routed to it are answered by the engine's
// own DNS, over UDP (one query a datagram) and TCP (length-prefixed).
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/proxy/dns.h"
#include "platform/proxy/engine.h"
#include "platform/proxy/json_reader.h"
#include "platform/proxy/socket.h"

namespace tessaline::proxy {
namespace {

struct DnsSettings : OutboundSettings {};

// Answers come out in the order the queries went in.
class Answers {
 public:
  void push(std::vector<uint8_t> m) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(m));
    cv_.notify_all();
  }
  void end(bool aborted) {
    std::lock_guard lock(mu_);
    ended_ = true;
    aborted_ = aborted_ || aborted;
    cv_.notify_all();
  }
  // nullopt at the end; error when aborted.
  base::Result<std::optional<std::vector<uint8_t>>> pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty() || ended_; });
    if (aborted_) return base::newError("session ended");
    if (queue_.empty()) return std::optional<std::vector<uint8_t>>();
    auto m = std::move(queue_.front());
    queue_.pop_front();
    return std::optional<std::vector<uint8_t>>(std::move(m));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> queue_;
  bool ended_ = false;
  bool aborted_ = false;
};

class DnsStream final : public Stream {
 public:
  DnsStream(Dns& dns, base::ContextPtr ctx) : dns_(dns), ctx_(std::move(ctx)) {}

  base::Result<size_t> read(std::span<uint8_t> buf) override {
    if (pending_.empty()) {
      auto m = answers_.pop();
      if (!m) return m.error();
      if (!*m) return size_t{0};
      pending_ = std::move(**m);
      offset_ = 0;
    }
    size_t n = std::min(buf.size(), pending_.size() - offset_);
    std::memcpy(buf.data(), pending_.data() + offset_, n);
    offset_ += n;
    if (offset_ == pending_.size()) pending_.clear();
    return n;
  }

  base::Error writeAll(std::span<const uint8_t> data) override {
    in_.insert(in_.end(), data.begin(), data.end());
    while (in_.size() >= 2) {
      size_t len = (size_t(in_[0]) << 8) | in_[1];
      if (in_.size() < 2 + len) break;
      auto reply = dns_.answer({in_.data() + 2, len}, ctx_, 65535);
      in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(2 + len));
      if (reply.empty()) continue;
      std::vector<uint8_t> framed = {uint8_t(reply.size() >> 8), uint8_t(reply.size())};
      framed.insert(framed.end(), reply.begin(), reply.end());
      answers_.push(std::move(framed));
    }
    return {};
  }

  void closeWrite() override { answers_.end(false); }
  void abort() override { answers_.end(true); }

 private:
  Dns& dns_;
  base::ContextPtr ctx_;
  std::vector<uint8_t> in_;
  Answers answers_;
  std::vector<uint8_t> pending_;
  size_t offset_ = 0;
};

class DnsDatagrams final : public Datagrams {
 public:
  DnsDatagrams(Dns& dns, base::ContextPtr ctx) : dns_(dns), ctx_(std::move(ctx)) {}

  base::Error send(std::span<const uint8_t> query) override {
    // 512 bytes: a plain DNS client over UDP takes no more.
    auto reply = dns_.answer(query, ctx_, 512);
    if (!reply.empty()) answers_.push(std::move(reply));
    return {};
  }

  base::Result<size_t> recv(std::span<uint8_t> buf) override {
    auto m = answers_.pop();
    if (!m) return m.error();
    if (!*m) return base::newError("session ended");
    size_t n = std::min(buf.size(), (*m)->size());
    std::memcpy(buf.data(), (*m)->data(), n);
    return n;
  }

  void abort() override { answers_.end(true); }

 private:
  Dns& dns_;
  base::ContextPtr ctx_;
  Answers answers_;
};

// Each query answered on a thread of the engine, its answer sent to a socket
// connected to itself: the session waits for answers as a datagram socket
// does, so one thread can serve it among many.
class DnsSocketDatagrams final : public Datagrams {
 public:
  DnsSocketDatagrams(Engine& e, Socket s) : e_(e), s_(std::make_shared<Socket>(std::move(s))) {}

  base::Error send(std::span<const uint8_t> query) override {
    std::vector<uint8_t> q(query.begin(), query.end());
    // The socket outlives the session while an answer is on its way.
    bool started = e_.spawn([&e = e_, s = s_, q = std::move(q)] {
      // 512 bytes: a plain DNS client over UDP takes no more.
      auto reply = e.dns()->answer(q, e.context(), 512);
      if (reply.empty()) return;
      (void)win::send(s->get(), reinterpret_cast<const char*>(reply.data()),
                      static_cast<win::INT>(reply.size()), 0);
    });
    if (!started) return base::newError("instance is closed");
    return {};
  }

  base::Result<size_t> recv(std::span<uint8_t> buf) override {
    win::INT n = win::recv(s_->get(), reinterpret_cast<char*>(buf.data()),
                           static_cast<win::INT>(buf.size()), 0);
    if (n < 0) return socketError("recv");
    // No answer is empty: a read of nothing is the shut-down socket.
    if (n == 0) return base::newError("session ended");
    return static_cast<size_t>(n);
  }

  void abort() override { s_->shutdown(); }

  win::SOCKET pollable() override {
    return setBlocking(s_->get(), false) ? win::INVALID_SOCKET : s_->get();
  }

 private:
  Engine& e_;
  std::shared_ptr<Socket> s_;
};

class DnsOutbound final : public Outbound {
 public:
  explicit DnsOutbound(Engine& e) : e_(e) {}

  base::Result<std::unique_ptr<Stream>> dial(const Target&, const base::ContextPtr&) override {
    if (e_.dns() == nullptr) return base::newError("no DNS");
    return std::unique_ptr<Stream>(std::make_unique<DnsStream>(*e_.dns(), e_.context()));
  }

  base::Result<std::unique_ptr<Datagrams>> dialUdp(const Target&,
                                                   const base::ContextPtr&) override {
    if (e_.dns() == nullptr) return base::newError("no DNS");
    // Without loopback the answers come from send itself.
    if (auto s = openUdpToItself())
      return std::unique_ptr<Datagrams>(std::make_unique<DnsSocketDatagrams>(e_, std::move(*s)));
    return std::unique_ptr<Datagrams>(std::make_unique<DnsDatagrams>(*e_.dns(), e_.context()));
  }

 private:
  Engine& e_;
};

}  // namespace

OutboundType dnsOutboundType() {
  OutboundType t;
  t.parse = [](const nlohmann::json& settings, const nlohmann::json& stream,
               const std::string& path) -> base::Result<std::shared_ptr<const OutboundSettings>> {
    if (base::Error e = jr::object(settings, jr::member(path, "settings"), {})) return e;
    if (base::Error e = jr::object(stream, jr::member(path, "streamSettings"), {})) return e;
    return std::shared_ptr<const OutboundSettings>(std::make_shared<DnsSettings>());
  };
  t.create = [](const OutboundConfig&, Engine& e) -> base::Result<std::unique_ptr<Outbound>> {
    return std::unique_ptr<Outbound>(std::make_unique<DnsOutbound>(e));
  };
  return t;
}

}  // namespace tessaline::proxy
