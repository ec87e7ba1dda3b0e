// The threads of an instance: a parked thread takes the next job; every job
// accepted starts at once even when its fellows wait on each other (a relay's
// two ways); close runs the jobs accepted and refuses new ones; parked
// threads leave after a quiet while; a detached pool's close waits for
// none, and a job may end the pool.
#include "platform/proxy/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

namespace px = tessaline::proxy;

// Counts down to zero and lets every waiter through then.
class Latch {
 public:
  explicit Latch(size_t n) : n_(n) {}
  void arriveAndWait() {
    std::unique_lock lock(mu_);
    if (--n_ == 0) cv_.notify_all();
    cv_.wait(lock, [&] { return n_ == 0; });
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return n_ == 0; });
  }
  bool waitFor(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return n_ == 0; });
  }
  void arrive() {
    std::lock_guard lock(mu_);
    if (--n_ == 0) cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t n_;
};

// Waits until the pool has parked count threads: a thread parks only after
// its job has returned.
void waitParked(px::Workers& w, size_t count) {
  while (w.idle() != count) std::this_thread::yield();
}

TEST(Workers, ParkedThreadTakesTheNextJob) {
  px::Workers w(4, std::chrono::minutes(10));
  std::set<std::thread::id> ran;
  for (int i = 0; i < 20; ++i) {
    Latch done(1);
    ASSERT_TRUE(w.run([&] {
      ran.insert(std::this_thread::get_id());
      done.arrive();
    }));
    done.wait();
    waitParked(w, 1);
  }
  EXPECT_EQ(ran.size(), 1u);
}

TEST(Workers, JobsThatWaitOnEachOtherAllStart) {
  // Parked threads first: a pool that counted a parked thread for two jobs
  // would leave the last job without one, and the others waiting forever.
  for (size_t parked : {0u, 1u, 3u, 8u}) {
    SCOPED_TRACE(parked);
    px::Workers w(16, std::chrono::minutes(10));
    Latch warm(parked);
    for (size_t i = 0; i < parked; ++i) ASSERT_TRUE(w.run([&] { warm.arriveAndWait(); }));
    if (parked > 0) warm.wait();
    waitParked(w, parked);
    const size_t jobs = parked * 2 + 5;
    Latch all(jobs);
    for (size_t i = 0; i < jobs; ++i) ASSERT_TRUE(w.run([&] { all.arriveAndWait(); }));
    all.wait();
    w.close();  // before the latch its jobs still hold ends
  }
}

TEST(Workers, CloseRunsTheAcceptedJobsAndRefusesNewOnes) {
  px::Workers w(2, std::chrono::minutes(10));
  std::atomic<int> ran{0};
  Latch release(1);
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(w.run([&] {
      release.wait();
      ++ran;
    }));
  }
  std::thread closer([&] { w.close(); });
  // The jobs are still blocked: close waits for them, and they all run.
  release.arrive();
  closer.join();
  EXPECT_EQ(ran, 6);
  EXPECT_FALSE(w.run([&] { ++ran; }));
  EXPECT_EQ(ran, 6);
}

TEST(Workers, ParkedThreadsLeaveAfterTheirLinger) {
  px::Workers w(8, std::chrono::milliseconds(1));
  Latch all(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.run([&] { all.arriveAndWait(); }));
  all.wait();
  // Each parks, and leaves once it has waited its linger with no job.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (w.alive() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(w.alive(), 0u);
  EXPECT_EQ(w.idle(), 0u);
  // A job after they left gets a new thread.
  Latch done(1);
  ASSERT_TRUE(w.run([&] { done.arrive(); }));
  done.wait();
  w.close();
}

// A thread whose linger runs out as a job is handed to it must still take
// that job: with no linger at all, every parked thread times out at once, so
// jobs from several submitters keep meeting threads on their way out. A job
// lost there would leave the count short.
TEST(Workers, JobHandedToAThreadAtTheEndOfItsLingerStillRuns) {
  for (auto ending : {px::Workers::Ending::join, px::Workers::Ending::detach}) {
    SCOPED_TRACE(ending == px::Workers::Ending::join ? "join" : "detach");
    px::Workers w(64, std::chrono::milliseconds(0), ending);
    constexpr size_t submitters = 4, each = 2000;
    Latch all(submitters * each);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < submitters; ++t) {
      threads.emplace_back([&] {
        for (size_t i = 0; i < each; ++i) ASSERT_TRUE(w.run([&] { all.arrive(); }));
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(all.waitFor(std::chrono::seconds(60))) << "a job handed over never ran";
    w.close();
  }
}

TEST(Workers, DetachedPoolEndsWithoutWaitingAndMayEndFromItsOwnJob) {
  auto w = std::make_shared<px::Workers>(4, std::chrono::minutes(10), px::Workers::Ending::detach);
  Latch release(1), finished(1);
  // The job holds the pool: once the test drops its own, the job's end
  // destroys the pool on the pool's own thread.
  ASSERT_TRUE(w->run([&release, &finished, keep = w]() mutable {
    release.wait();
    keep.reset();
    finished.arrive();
  }));
  // Returns with the job still blocked: a joining close would wait forever.
  w->close();
  EXPECT_FALSE(w->run([] {}));
  w.reset();
  release.arrive();
  finished.wait();
}

}  // namespace
