// A shard's hand-over of forwarded connections to the forwarder's handlers.
#include <utility>

#include "platform/netstack/core.h"

namespace netstack::detail {

void Handover::start(std::shared_ptr<void> keep) {
  if (!fwd_) return;
  thread_ = std::thread([this, keep = std::move(keep)] { loop(); });
}

void Handover::push(std::vector<Handed>& conns) {
  if (conns.empty()) return;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    wake = queue_.empty();
    if (wake) {
      queue_.swap(conns);
    } else {
      for (auto& c : conns) queue_.push_back(std::move(c));
    }
  }
  conns.clear();
  if (wake) cv_.notify_one();
}

void Handover::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_.store(true, std::memory_order_relaxed);
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    // A handler that closed the stack returns into the loop, which then ends;
    // the thread keeps what it runs on alive till then.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  // Connections never handed over die outside the lock: their close takes their shard's.
  std::vector<Handed> left;
  {
    std::lock_guard lock(mu_);
    left.swap(queue_);
  }
}

void Handover::loop() {
  std::vector<Handed> run;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopped_.load(std::memory_order_relaxed) || !queue_.empty(); });
      if (stopped_.load(std::memory_order_relaxed)) return;
      run.swap(queue_);
    }
    for (auto& [isTcp, conn] : run) {
      // Close may come from a handler, or from another thread between two.
      if (stopped_.load(std::memory_order_acquire)) break;
      auto& handler = isTcp ? fwd_->tcp : fwd_->udp;
      if (handler) handler(std::move(conn));
      conn.reset();
    }
    run.clear();
  }
}

}  // namespace netstack::detail
