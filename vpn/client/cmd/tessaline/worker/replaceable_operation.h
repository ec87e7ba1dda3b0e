// A process-wide operation that tests (and the update installation's own
// tests) can put another in place of, with its default kept.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace tessaline {

template <class Sig>
class replaceableOperation {
 public:
  explicit replaceableOperation(std::function<Sig> fallback) : fallback_(std::move(fallback)) {}

  // The operation in place now.
  std::function<Sig> get() const {
    std::lock_guard lock(mu_);
    return current_ ? current_ : fallback_;
  }
  // Puts next in place (an empty one restores the default); the previous one.
  std::function<Sig> replace(std::function<Sig> next) {
    std::lock_guard lock(mu_);
    auto previous = current_ ? current_ : fallback_;
    current_ = std::move(next);
    return previous;
  }

 private:
  mutable std::mutex mu_;
  const std::function<Sig> fallback_;
  std::function<Sig> current_;
};

}  // namespace tessaline
