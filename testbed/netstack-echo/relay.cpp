#include "testbed/netstack-echo/relay.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"

namespace tessaline::testbed {

namespace {

using Clock = std::chrono::steady_clock;

base::Result<double> parseShare(const std::string& key, const std::string& v) {
  char* end = nullptr;
  double d = std::strtod(v.c_str(), &end);
  if (v.empty() || *end != '\0' || !(d >= 0 && d <= 1)) {
    return base::errorf("impairment %s=%q: want a share from 0 to 1", key, v);
  }
  return d;
}

base::Result<std::chrono::nanoseconds> parseMillis(const std::string& key, const std::string& v) {
  std::string num = v.size() > 2 && v.ends_with("ms") ? v.substr(0, v.size() - 2) : v;
  char* end = nullptr;
  double d = std::strtod(num.c_str(), &end);
  if (num.empty() || *end != '\0' || !(d >= 0 && d <= 10000)) {
    return base::errorf("impairment %s=%q: want milliseconds from 0 to 10000", key, v);
  }
  return std::chrono::nanoseconds(int64_t(d * 1e6));
}

}  // namespace

base::Result<Impairment> parseImpairment(const std::string& text) {
  Impairment imp;
  size_t start = 0;
  while (start < text.size()) {
    size_t comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? comma : comma - start);
    start = comma == std::string::npos ? text.size() : comma + 1;
    size_t eq = item.find('=');
    if (eq == std::string::npos) return base::errorf("impairment %q: want key=value", item);
    std::string k = item.substr(0, eq), v = item.substr(eq + 1);
    if (k == "loss" || k == "dup" || k == "reorder") {
      auto d = parseShare(k, v);
      if (!d.ok()) return d.error();
      (k == "loss" ? imp.loss : k == "dup" ? imp.duplicate : imp.reorder) = *d;
    } else if (k == "delay" || k == "hold") {
      auto t = parseMillis(k, v);
      if (!t.ok()) return t.error();
      (k == "delay" ? imp.delay : imp.reorderHold) = *t;
    } else {
      return base::errorf("impairment %q: unknown key (loss, dup, reorder, delay, hold)", k);
    }
  }
  return imp;
}

// One way through the relay: a reader that decides each packet's fate and,
// when anything is delayed, a sender that lets packets out when due.
class Relay::Direction {
 public:
  Direction(netstack::TunDevice& from, netstack::TunDevice& to, Impairment imp, uint32_t seed)
      : from_(from), to_(to), imp_(imp), rng_(seed) {
    if (imp_.any()) sender_ = std::thread([this] { send(); });
    reader_ = std::thread([this] { read(); });
  }
  ~Direction() { join(); }
  void join() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (reader_.joinable()) reader_.join();
    if (sender_.joinable()) sender_.join();
  }
  RelayStats stats() const {
    std::lock_guard lock(mu_);
    return stats_;
  }

 private:
  double draw() { return std::uniform_real_distribution<double>(0, 1)(rng_); }

  void read() {
    size_t batch = std::max<size_t>(from_.BatchSize(), 1);
    std::vector<std::vector<uint8_t>> store(batch, std::vector<uint8_t>(65536));
    std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
    std::vector<size_t> sizes(batch);
    // Checksums left to offload stay unfilled only for a far side that takes the mark.
    std::vector<uint8_t> trusted(batch, 0);
    const bool mark = to_.TakesTrusted();
    for (;;) {
      auto n = mark ? from_.ReadTrusted(bufs, sizes, 0, trusted) : from_.Read(bufs, sizes, 0);
      if (!n.ok()) return;
      if (!imp_.any()) {
        // The far side may keep our buffers whole and give others back.
        if (!to_.WriteOwned(std::span(store).first(*n), std::span(sizes).first(*n), 0,
                            std::span(trusted).first(mark ? *n : 0))
                 .ok()) {
          return;
        }
        for (size_t i = 0; i < *n; ++i) bufs[i] = std::span(store[i]);
        std::lock_guard lock(mu_);
        stats_.forwarded += *n;
        continue;
      }
      auto now = Clock::now();
      std::lock_guard lock(mu_);
      for (size_t i = 0; i < *n; ++i) {
        admit(std::span(store[i].data(), sizes[i]), mark && trusted[i], now);
      }
      cv_.notify_all();
    }
  }

  // Whether p is the packet after its flow's SYN, which it then forgets. Under mu_.
  bool handshakeAck(std::span<const uint8_t> p) {
    netstack::IpPacket ip;
    if (!netstack::parseIpPacket(p, ip) || ip.proto != netstack::kProtoTcp || ip.fragment ||
        ip.payload.size() < netstack::kTcpHeaderLen) {
      return false;
    }
    std::string flow = ip.src.String() + ip.dst.String();
    flow.append(reinterpret_cast<const char*>(ip.payload.data()), 4);  // the ports
    uint8_t flags = ip.payload[13];
    if ((flags & (netstack::kTcpSyn | netstack::kTcpAck)) == netstack::kTcpSyn) {
      synSeen_.insert(flow);
      return false;
    }
    return synSeen_.erase(flow) > 0;
  }

  // Under mu_.
  void admit(std::span<const uint8_t> p, bool trusted, Clock::time_point now) {
    if (imp_.dropHandshakeAck && handshakeAck(p)) {
      ++stats_.dropped;
      return;
    }
    if (draw() < imp_.loss) {
      ++stats_.dropped;
      return;
    }
    auto due = now + imp_.delay;
    if (draw() < imp_.reorder) {
      due += imp_.reorderHold;
      ++stats_.reordered;
    }
    int copies = draw() < imp_.duplicate ? 2 : 1;
    if (copies == 2) ++stats_.duplicated;
    for (int c = 0; c < copies; ++c) {
      queue_.emplace(due, Held{std::vector<uint8_t>(p.begin(), p.end()), trusted});
    }
  }

  void send() {
    std::unique_lock lock(mu_);
    std::vector<std::vector<uint8_t>> batch;
    std::vector<uint8_t> trusted;
    std::vector<std::span<const uint8_t>> spans;
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto now = Clock::now();
      if (queue_.begin()->first > now) {
        auto due = queue_.begin()->first;
        cv_.wait_until(lock, due);
        continue;
      }
      batch.clear();
      trusted.clear();
      while (!queue_.empty() && queue_.begin()->first <= now && batch.size() < 64) {
        batch.push_back(std::move(queue_.begin()->second.bytes));
        trusted.push_back(queue_.begin()->second.trusted);
        queue_.erase(queue_.begin());
      }
      stats_.forwarded += batch.size();
      lock.unlock();
      spans.assign(batch.begin(), batch.end());
      bool ok = to_.WriteTrusted(spans, 0, trusted).ok();
      lock.lock();
      if (!ok) return;
    }
  }

  netstack::TunDevice& from_;
  netstack::TunDevice& to_;
  const Impairment imp_;
  std::mt19937_64 rng_;  // used by the reader only
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  struct Held {
    std::vector<uint8_t> bytes;
    bool trusted = false;
  };
  // Due time -> packet; equal times keep their arrival order.
  std::multimap<Clock::time_point, Held> queue_;
  std::set<std::string> synSeen_;  // flows whose SYN went by, their next packet not yet
  RelayStats stats_;
  std::thread reader_, sender_;
};

Relay::Relay(std::shared_ptr<netstack::TunDevice> a, std::shared_ptr<netstack::TunDevice> b,
             Impairment aToB, Impairment bToA, uint32_t seed, bool backward)
    : a_(std::move(a)), b_(std::move(b)) {
  ab_ = std::make_unique<Direction>(*a_, *b_, aToB, seed);
  if (backward) ba_ = std::make_unique<Direction>(*b_, *a_, bToA, seed * 2654435761u + 1);
}

Relay::~Relay() {
  stop();
}

void Relay::stop() {
  if (stopped_.exchange(true)) return;
  a_->Close();
  b_->Close();
  ab_->join();
  if (ba_) ba_->join();
}

RelayStats Relay::stats(bool aToB) const {
  if (!aToB && !ba_) return {};
  return (aToB ? ab_ : ba_)->stats();
}

}  // namespace tessaline::testbed
