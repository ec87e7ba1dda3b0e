// Batches handed from an I/O thread to a crypto thread and back, so that reading the next batch
// overlaps with sealing or opening the last one. The slots are made once and reused.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace wg {

template <class Slot>
class BatchPipe {
 public:
  explicit BatchPipe(size_t slots) : slots_(slots), free_(slots + 1), full_(slots + 1) {
    for (size_t k = 0; k < slots; k++) free_.push(k);
  }
  Slot& operator[](size_t k) { return slots_[k]; }

  // The producer's next empty slot; none once closed.
  std::optional<size_t> acquire() { return take(free_, false); }
  void submit(size_t k) { put(full_, k); }
  // The consumer's next filled slot; none once closed and drained.
  std::optional<size_t> next() { return take(full_, true); }
  void release(size_t k) { put(free_, k); }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  struct Ring {
    std::vector<size_t> items;
    size_t head = 0, count = 0;
    explicit Ring(size_t n) : items(n) {}
    void push(size_t v) { items[(head + count++) % items.size()] = v; }
    size_t pop() {
      size_t v = items[head];
      head = (head + 1) % items.size();
      count--;
      return v;
    }
  };
  std::optional<size_t> take(Ring& r, bool drain) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return r.count > 0 || closed_; });
    if (r.count == 0 || (closed_ && !drain)) return std::nullopt;
    return r.pop();
  }
  void put(Ring& r, size_t k) {
    std::lock_guard lock(mu_);
    r.push(k);
    cv_.notify_all();
  }

  std::vector<Slot> slots_;
  std::mutex mu_;
  std::condition_variable cv_;
  Ring free_, full_;
  bool closed_ = false;
};

}  // namespace wg
