// Go-style contexts: cancellation and deadlines that flow from a parent to
// its children.
//
// Deadlines are served by one shared timer thread; callbacks given to onDone
// run on the thread that ends the context (the canceller or the timer), so
// they must be short and must not block.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/error.h"

namespace base {

class Context;
using ContextPtr = std::shared_ptr<Context>;

// The root context: never done, no deadline.
ContextPtr background();
std::pair<ContextPtr, std::function<void()>> withCancel(ContextPtr parent);
std::pair<ContextPtr, std::function<void()>> withTimeout(ContextPtr parent,
                                                         std::chrono::nanoseconds d);
std::pair<ContextPtr, std::function<void()>> withDeadline(ContextPtr parent,
                                                          std::chrono::steady_clock::time_point t);

class Context : public std::enable_shared_from_this<Context> {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Made only through background() and the with* functions.
  struct Token {
    explicit Token() = default;
  };
  Context(Token, std::optional<TimePoint> deadline, bool cancellable);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool done() const;
  // Nil while running, then errCanceled() or errDeadlineExceeded().
  Error err() const;
  std::optional<TimePoint> deadline() const { return deadline_; }
  // True when done within d.
  bool waitFor(std::chrono::nanoseconds d) const;
  void wait() const;
  // Runs fn once when the context is done (at once, on this thread, if it
  // already is). Dropping the returned handle unregisters fn: once the drop
  // returns, fn is not running and never will, so what it uses may go. A drop
  // from inside fn itself returns at once.
  std::shared_ptr<void> onDone(std::function<void()> fn);

  // Ends the context with cause (first call wins) and runs the callbacks.
  void cancel(const Error& cause);

 private:
  friend std::pair<ContextPtr, std::function<void()>> withDeadline(ContextPtr, TimePoint);
  friend std::pair<ContextPtr, std::function<void()>> withCancel(ContextPtr);
  void unregister(uint64_t id);
  void runCallbacks();

  const std::optional<TimePoint> deadline_;
  const bool cancellable_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Error err_;
  uint64_t nextId_ = 1;
  std::map<uint64_t, std::function<void()>> callbacks_;
  // The callback cancel() is running, 0 when none, and the thread running it.
  uint64_t running_ = 0;
  std::thread::id runner_;
  // Link to the parent's onDone; dropped once this context is done.
  std::shared_ptr<void> parentLink_;
  // Entry in the shared timer, 0 when none.
  uint64_t timerId_ = 0;
};

}  // namespace base
