#include "base/context.h"

#include <thread>
#include <vector>

namespace base {
namespace {

using Clock = std::chrono::steady_clock;

// One thread serves every deadline. It is never stopped: contexts may be
// ended during static destruction, so the timer must outlive them all.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  uint64_t add(Clock::time_point when, std::weak_ptr<Context> ctx) {
    std::lock_guard lock(mu_);
    if (!started_) {
      std::thread([this] { run(); }).detach();
      started_ = true;
    }
    uint64_t id = nextId_++;
    bool earliest = entries_.empty() || when < entries_.begin()->first.first;
    entries_.emplace(std::make_pair(when, id), std::move(ctx));
    when_.emplace(id, when);
    if (earliest) cv_.notify_one();
    return id;
  }

  void remove(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = when_.find(id);
    if (it == when_.end()) return;
    entries_.erase(std::make_pair(it->second, id));
    when_.erase(it);
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      // A copy: remove() may erase the entry while this waits.
      const Clock::time_point first = entries_.begin()->first.first;
      if (Clock::now() < first) {
        cv_.wait_until(lock, first);
        continue;
      }
      std::vector<std::weak_ptr<Context>> due;
      auto now = Clock::now();
      while (!entries_.empty() && entries_.begin()->first.first <= now) {
        auto it = entries_.begin();
        due.push_back(std::move(it->second));
        when_.erase(it->first.second);
        entries_.erase(it);
      }
      lock.unlock();
      for (auto& w : due) {
        if (auto ctx = w.lock()) ctx->cancel(errDeadlineExceeded());
      }
      due.clear();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  uint64_t nextId_ = 1;
  std::map<std::pair<Clock::time_point, uint64_t>, std::weak_ptr<Context>> entries_;
  std::map<uint64_t, Clock::time_point> when_;
};

// Unregisters an onDone callback when the caller drops it.
// It keeps the context alive, as a Go child keeps its parent.
struct Registration {
  std::shared_ptr<Context> ctx;
  uint64_t id = 0;
  std::function<void(Context&, uint64_t)> drop;
  ~Registration() {
    if (ctx) drop(*ctx, id);
  }
};

}  // namespace

Context::Context(Token, std::optional<TimePoint> deadline, bool cancellable)
    : deadline_(deadline), cancellable_(cancellable) {}

Context::~Context() {
  if (timerId_) DeadlineTimer::instance().remove(timerId_);
}

bool Context::done() const {
  std::lock_guard lock(mu_);
  return !err_.isNil();
}

Error Context::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool Context::waitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lock(mu_);
  // The background context still waits the full time: callers use this as a
  // stoppable sleep.
  return cv_.wait_for(lock, d, [this] { return !err_.isNil(); });
}

void Context::wait() const {
  std::unique_lock lock(mu_);
  // The background context never ends; waiting on it is waiting forever.
  cv_.wait(lock, [this] { return !err_.isNil(); });
}

std::shared_ptr<void> Context::onDone(std::function<void()> fn) {
  if (!cancellable_ || !fn) return std::make_shared<int>(0);
  std::unique_lock lock(mu_);
  if (err_) {
    lock.unlock();
    fn();
    return std::make_shared<int>(0);
  }
  uint64_t id = nextId_++;
  callbacks_.emplace(id, std::move(fn));
  auto reg = std::make_shared<Registration>();
  reg->ctx = shared_from_this();
  reg->id = id;
  reg->drop = [](Context& c, uint64_t i) { c.unregister(i); };
  return reg;
}

void Context::unregister(uint64_t id) {
  std::unique_lock lock(mu_);
  if (auto node = callbacks_.extract(id)) {
    // Its captures may hold registrations of their own: drop them unlocked.
    lock.unlock();
    return;
  }
  // Waiting for itself would never end.
  if (runner_ == std::this_thread::get_id()) return;
  cv_.wait(lock, [&] { return running_ != id; });
}

void Context::cancel(const Error& cause) {
  std::shared_ptr<void> parentLink;
  uint64_t timerId = 0;
  {
    std::lock_guard lock(mu_);
    if (err_ || !cancellable_) return;
    err_ = cause;
    parentLink.swap(parentLink_);
    std::swap(timerId, timerId_);
    runner_ = std::this_thread::get_id();
    cv_.notify_all();
  }
  if (timerId) DeadlineTimer::instance().remove(timerId);
  runCallbacks();
  // parentLink drops here, outside our lock: it takes the parent's lock.
}

// One at a time, each taken out under the lock: a callback dropped before its
// turn never runs, and a drop during its run waits for running_ to move on.
void Context::runCallbacks() {
  std::unique_lock lock(mu_);
  while (!callbacks_.empty()) {
    auto node = callbacks_.extract(callbacks_.begin());
    running_ = node.key();
    lock.unlock();
    node.mapped()();
    node = {};
    lock.lock();
    running_ = 0;
    cv_.notify_all();
  }
  runner_ = std::thread::id();
}

ContextPtr background() {
  static ContextPtr root = std::make_shared<Context>(Context::Token{}, std::nullopt, false);
  return root;
}

std::pair<ContextPtr, std::function<void()>> withCancel(ContextPtr parent) {
  if (!parent) parent = background();
  return withDeadline(parent, Context::TimePoint::max());
}

std::pair<ContextPtr, std::function<void()>> withDeadline(ContextPtr parent, Context::TimePoint t) {
  if (!parent) parent = background();
  std::optional<Context::TimePoint> deadline;
  if (t != Context::TimePoint::max()) deadline = t;
  // The parent's earlier deadline ends the child first anyway.
  if (auto pd = parent->deadline(); pd && (!deadline || *pd <= *deadline)) deadline = pd;

  auto child = std::make_shared<Context>(Context::Token{}, deadline, true);
  std::weak_ptr<Context> weakChild = child;
  std::weak_ptr<Context> weakParent = parent;
  auto link = parent->onDone([weakChild, weakParent] {
    auto c = weakChild.lock();
    auto p = weakParent.lock();
    if (c && p) c->cancel(p->err());
  });
  {
    std::lock_guard lock(child->mu_);
    if (!child->err_) child->parentLink_ = std::move(link);
  }
  // Every context with a deadline has its own timer entry, so an inherited
  // deadline fires even when nothing keeps the parent's entry alive.
  if (deadline && !child->done()) {
    if (Clock::now() >= *deadline) {
      child->cancel(errDeadlineExceeded());
    } else {
      uint64_t id = DeadlineTimer::instance().add(*deadline, weakChild);
      bool lateCancel = false;
      {
        std::lock_guard lock(child->mu_);
        if (child->err_) {
          lateCancel = true;
        } else {
          child->timerId_ = id;
        }
      }
      if (lateCancel) DeadlineTimer::instance().remove(id);
    }
  }
  std::function<void()> cancelFn = [child] { child->cancel(errCanceled()); };
  return {child, cancelFn};
}

std::pair<ContextPtr, std::function<void()>> withTimeout(ContextPtr parent,
                                                         std::chrono::nanoseconds d) {
  auto now = Clock::now();
  // Saturate: a huge timeout means no deadline rather than an overflowed one.
  if (d >= Clock::time_point::max() - now)
    return withDeadline(std::move(parent), Clock::time_point::max());
  return withDeadline(std::move(parent), now + std::chrono::duration_cast<Clock::duration>(d));
}

}  // namespace base
