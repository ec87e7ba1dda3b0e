// Bounded channels between threads, with an overflow policy for producers
// that must never wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"

namespace base {

enum class OverflowPolicy {
  block,       // the sender waits for room
  dropOldest,  // the oldest queued item makes room for the new one
  dropNewest,  // the new item is discarded while full
};

template <class T>
class Channel {
 public:
  // A capacity of zero is taken as one: every channel buffers at least one item.
  explicit Channel(size_t capacity, OverflowPolicy policy = OverflowPolicy::block)
      : state_(std::make_shared<State>()), capacity_(capacity ? capacity : 1), policy_(policy) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // False when closed, or full under the block policy.
  bool trySend(T v) {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return false;
    return pushLocked(v);
  }

  // Waits for room under the block policy; false when closed or ctx is done first.
  bool send(T v, const ContextPtr& ctx = nullptr) {
    auto link = watch(ctx);
    std::unique_lock lock(state_->mu);
    for (;;) {
      if (state_->closed) return false;
      if (ctx && ctx->done()) return false;
      if (pushLocked(v)) return true;
      state_->notFull.wait(lock);
    }
  }

  std::optional<T> tryRecv() {
    std::lock_guard lock(state_->mu);
    return popLocked();
  }

  // Queued items come out even after close; nullopt once closed and empty,
  // or when ctx is done first.
  std::optional<T> recv(const ContextPtr& ctx = nullptr) {
    auto link = watch(ctx);
    std::unique_lock lock(state_->mu);
    for (;;) {
      if (ctx && ctx->done()) return std::nullopt;
      if (auto v = popLocked()) return v;
      if (state_->closed) return std::nullopt;
      state_->notEmpty.wait(lock);
    }
  }

  // nullopt on timeout, or once closed and empty.
  std::optional<T> recvFor(std::chrono::nanoseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    std::unique_lock lock(state_->mu);
    for (;;) {
      if (auto v = popLocked()) return v;
      if (state_->closed) return std::nullopt;
      if (state_->notEmpty.wait_until(lock, until) == std::cv_status::timeout) {
        return popLocked();
      }
    }
  }

  // Wakes every waiter; later sends fail, receivers drain what is queued.
  void close() {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    state_->notEmpty.notify_all();
    state_->notFull.notify_all();
  }
  bool closed() const {
    std::lock_guard lock(state_->mu);
    return state_->closed;
  }
  size_t size() const {
    std::lock_guard lock(state_->mu);
    return state_->items.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable notEmpty, notFull;
    std::deque<T> items;
    bool closed = false;
  };

  // Pushes under the policy; false only when full under block.
  bool pushLocked(T& v) {
    if (state_->items.size() >= capacity_) {
      switch (policy_) {
        case OverflowPolicy::block:
          return false;
        case OverflowPolicy::dropNewest:
          return true;
        case OverflowPolicy::dropOldest:
          state_->items.pop_front();
          break;
      }
    }
    state_->items.push_back(std::move(v));
    state_->notEmpty.notify_one();
    return true;
  }

  std::optional<T> popLocked() {
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> v(std::move(state_->items.front()));
    state_->items.pop_front();
    state_->notFull.notify_one();
    return v;
  }

  // Wakes this channel's waiters when ctx ends. The callback holds the
  // state, so it stays valid even if it runs while the channel goes away.
  std::shared_ptr<void> watch(const ContextPtr& ctx) {
    if (!ctx) return nullptr;
    std::weak_ptr<State> weak = state_;
    return ctx->onDone([weak] {
      if (auto s = weak.lock()) {
        std::lock_guard lock(s->mu);
        s->notEmpty.notify_all();
        s->notFull.notify_all();
      }
    });
  }

  std::shared_ptr<State> state_;
  const size_t capacity_;
  const OverflowPolicy policy_;
};

}  // namespace base
