#include "testbed/netstack-echo/tun_pump.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "base/format.h"

namespace tessaline::testbed {

base::Result<int> openTun(const std::string& name) {
  if (name.size() >= IFNAMSIZ) return base::errorf("TUN name %q too long", name);
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::errorf("open /dev/net/tun: %s", std::strerror(errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    int e = errno;
    close(fd);
    return base::errorf("TUNSETIFF %s: %s", name, std::strerror(e));
  }
  return fd;
}

// Holds packets for a fixed time, then hands them to the sink in order.
class TunPump::DelayLine {
 public:
  using Sink = std::function<void(std::vector<std::vector<uint8_t>>&)>;
  DelayLine(std::chrono::nanoseconds delay, Sink sink) : delay_(delay), sink_(std::move(sink)) {
    thread_ = std::thread([this] { run(); });
  }
  ~DelayLine() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void push(std::vector<std::vector<uint8_t>> pkts) {
    auto due = std::chrono::steady_clock::now() + delay_;
    std::lock_guard lock(mu_);
    for (auto& p : pkts) q_.emplace_back(due, std::move(p));
    cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (q_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto now = std::chrono::steady_clock::now();
      if (q_.front().first > now) {
        auto due = q_.front().first;
        cv_.wait_until(lock, due);
        continue;
      }
      std::vector<std::vector<uint8_t>> batch;
      while (!q_.empty() && q_.front().first <= now) {
        batch.push_back(std::move(q_.front().second));
        q_.pop_front();
      }
      lock.unlock();
      sink_(batch);
      lock.lock();
    }
  }
  std::chrono::nanoseconds delay_;
  Sink sink_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::vector<uint8_t>>> q_;
  std::thread thread_;
};

TunPump::TunPump(int fd, std::shared_ptr<netstack::TunDevice> dev, PathImpairment imp)
    : fd_(fd), dev_(std::move(dev)), imp_(imp) {
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  if (imp_.delay.count() > 0) {
    toStack_ = std::make_unique<DelayLine>(imp_.delay, [this](auto& pkts) {
      std::vector<std::span<const uint8_t>> spans(pkts.begin(), pkts.end());
      (void)dev_->Write(spans, 0);
    });
    toKernel_ = std::make_unique<DelayLine>(imp_.delay, [this](auto& pkts) {
      for (auto& p : pkts) (void)!write(fd_, p.data(), p.size());
    });
  }
  in_ = std::thread([this] { inbound(); });
  out_ = std::thread([this] { outbound(); });
}

TunPump::~TunPump() {
  stop();
  close(fd_);
  if (wake_[0] >= 0) close(wake_[0]);
  if (wake_[1] >= 0) close(wake_[1]);
}

void TunPump::stop() {
  if (stopping_.exchange(true)) return;
  dev_->Close();
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  if (in_.joinable()) in_.join();
  if (out_.joinable()) out_.join();
  toStack_.reset();
  toKernel_.reset();
}

void TunPump::impair(std::vector<std::vector<uint8_t>>& pkts, uint32_t& state) {
  auto next = [&] {
    state = state * 1103515245u + 12345u;
    return double((state >> 8) & 0xffffff) / double(0x1000000);
  };
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i < pkts.size(); ++i) {
    if (next() < imp_.loss) continue;
    if (i + 1 < pkts.size() && next() < imp_.reorder) {
      std::swap(pkts[i], pkts[i + 1]);
    }
    out.push_back(std::move(pkts[i]));
  }
  pkts.swap(out);
}

void TunPump::inbound() {
  size_t batch = dev_->BatchSize();
  std::vector<std::vector<uint8_t>> bufs(batch, std::vector<uint8_t>(65536));
  std::vector<std::span<const uint8_t>> pkts;
  uint32_t seedIn = imp_.seed;
  while (!stopping_) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (p[1].revents) return;
    pkts.clear();
    for (size_t i = 0; i < batch; ++i) {
      ssize_t n = read(fd_, bufs[i].data(), bufs[i].size());
      if (n <= 0) break;
      pkts.emplace_back(bufs[i].data(), size_t(n));
    }
    if (pkts.empty()) continue;
    if (imp_.loss > 0 || imp_.reorder > 0 || toStack_) {
      std::vector<std::vector<uint8_t>> copies;
      for (auto& p : pkts) copies.emplace_back(p.begin(), p.end());
      impair(copies, seedIn);
      if (toStack_) {
        toStack_->push(std::move(copies));
        continue;
      }
      std::vector<std::span<const uint8_t>> spans(copies.begin(), copies.end());
      if (!dev_->Write(spans, 0).ok()) return;
      continue;
    }
    if (!dev_->Write(pkts, 0).ok()) return;
  }
}

void TunPump::outbound() {
  size_t batch = dev_->BatchSize();
  std::vector<std::vector<uint8_t>> store(batch, std::vector<uint8_t>(65536));
  std::vector<std::span<uint8_t>> bufs;
  for (auto& s : store) bufs.emplace_back(s);
  std::vector<size_t> sizes(batch);
  uint32_t seedOut = imp_.seed * 7919u + 1;
  while (!stopping_) {
    auto n = dev_->Read(bufs, sizes, 0);
    if (!n.ok()) return;
    if (imp_.loss > 0 || imp_.reorder > 0 || toKernel_) {
      std::vector<std::vector<uint8_t>> copies;
      for (size_t i = 0; i < *n; ++i)
        copies.emplace_back(store[i].begin(), store[i].begin() + long(sizes[i]));
      impair(copies, seedOut);
      if (toKernel_) {
        toKernel_->push(std::move(copies));
      } else {
        for (auto& p : copies) (void)!write(fd_, p.data(), p.size());
      }
      continue;
    }
    for (size_t i = 0; i < *n; ++i) {
      // A full TUN queue drops the packet, as a congested link would.
      (void)!write(fd_, bufs[i].data(), sizes[i]);
    }
  }
}

}  // namespace tessaline::testbed
