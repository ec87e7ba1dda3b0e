/*
 * Checks the machine-wide lock that admits one tunnel worker at a time, and the watch that ends a
 * worker's run when its client goes away. The lock tests run this process as elevated and set a
 * rival against acquireTunnelWorkerLock: a mutex made beforehand under the same name, another
 * thread, or a child process that is killed. The watch tests swap the process-opening hook for one
 * that returns a chosen handle or error, then read the outcome from whether the marker file still
 * exists. Both the elevation and the hook are process-wide, so the fixtures put them back after
 * each test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "control_fixture.h"
#include "platform/win/sddl.h"
#include "platform/win/winbase_memory.h"
#include "platform/winsim/sim_control.h"
#include "vpn/client/cmd/tessaline/worker/parent_watch_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_mutex_windows.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;
using testing::hostFixture;
using testing::wide;
namespace fs = std::filesystem;

class WorkerMutex : public hostFixture {
 protected:
  void SetUp() override {
    hostFixture::SetUp();
    // The tests take the lock as an elevated process; squat() drops this for a moment when the
    // rival should be an ordinary user.
    ASSERT_FALSE(winsim::sim::setCurrentProcessElevated(true));
  }
  void TearDown() override {
    (void)winsim::sim::setCurrentProcessElevated(false);
    hostFixture::TearDown();
  }

  // A mutex of the worker's name made first, owned by this thread; null SDDL
  // takes every default.
  win::uniqueHandle squat(const char* sddl, bool elevated) {
    // Windows fills in a missing owner, group or DACL from the creator's token, so elevation has
    // to be set before the mutex is created. An elevated token is also what allows a descriptor to
    // name the Administrators as owner.
    EXPECT_FALSE(winsim::sim::setCurrentProcessElevated(elevated));
    win::PSECURITY_DESCRIPTOR sd = nullptr;
    if (sddl) {
      EXPECT_TRUE(win::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          wide(sddl).c_str(), win::SDDL_REVISION_1, &sd, nullptr));
    }
    win::SECURITY_ATTRIBUTES sa{sizeof sa, sd, win::FALSE};
    win::uniqueHandle h(
        win::CreateMutexW(&sa, win::TRUE, wide(std::string(tunnelWorkerMutexName)).c_str()));
    EXPECT_TRUE(h.ok()) << win::GetLastError();
    // The conversion allocates the descriptor with LocalAlloc. The mutex keeps its own copy, so it
    // can be freed once the mutex exists.
    if (sd) win::LocalFree(sd);
    EXPECT_FALSE(winsim::sim::setCurrentProcessElevated(true));
    return h;
  }
};

TEST_F(WorkerMutex, SquattedMutexIsRefusedAtOnce) {
  const std::string prefix = "не удалось подтвердить защиту глобальной блокировки VPN-worker: ";
  struct row {
    const char* name;
    const char* sddl;
    bool elevated;
    const char* want;
  };
  // The expected text shows which check refused the mutex. The owner comes first: the second row
  // has a bad owner and a null DACL, yet reports the owner. A missing or defaulted DACL, or one
  // without exactly two entries, is reported as bad rights. What passes both is still refused if
  // it differs in detail: Everyone (WD) in place of the Administrators (BA), no protected flag
  // (P), or another group.
  const row rows[] = {
      {"user owner", "D:P(A;;0x1f0001;;;SY)(A;;0x1f0001;;;BA)", false,
       "глобальная блокировка VPN-worker создана недоверенным владельцем"},
      {"user owner, null DACL", "D:NO_ACCESS_CONTROL", false,
       "глобальная блокировка VPN-worker создана недоверенным владельцем"},
      {"owner defaulted", "G:BAD:P(A;;0x1f0001;;;SY)(A;;0x1f0001;;;BA)", true,
       "глобальная блокировка VPN-worker создана недоверенным владельцем"},
      {"null DACL", "O:BAG:BAD:NO_ACCESS_CONTROL", true,
       "глобальная блокировка VPN-worker имеет недоверенные права доступа"},
      {"DACL defaulted", "O:BAG:BA", true,
       "глобальная блокировка VPN-worker имеет недоверенные права доступа"},
      {"three entries", "O:BAG:BAD:P(A;;0x1f0001;;;SY)(A;;0x1f0001;;;BA)(A;;0x100000;;;WD)", true,
       "глобальная блокировка VPN-worker имеет недоверенные права доступа"},
      {"other rights", "O:BAG:BAD:P(A;;0x1f0001;;;SY)(A;;0x1f0001;;;WD)", true,
       "глобальная блокировка VPN-worker имеет недоверенный дескриптор безопасности"},
      {"not protected", "O:BAG:BAD:(A;;0x1f0001;;;SY)(A;;0x1f0001;;;BA)", true,
       "глобальная блокировка VPN-worker имеет недоверенный дескриптор безопасности"},
      {"other group", "O:BAG:SYD:P(A;;0x1f0001;;;SY)(A;;0x1f0001;;;BA)", true,
       "глобальная блокировка VPN-worker имеет недоверенный дескриптор безопасности"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    {
      // Lives in an inner block because a named mutex exists as long as some handle to it is open.
      // The block closes this one before the fresh acquisition below.
      win::uniqueHandle squatter = squat(r.sddl, r.elevated);
      // The squatter holds it: a wait would end in the time-out text instead.
      auto got = acquireTunnelWorkerLock(30s);
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), prefix + r.want);
      win::ReleaseMutex(squatter.get());
    }
    // The refused acquisition kept no handle: the squatted object is gone and
    // the next one is created with the reference descriptor.
    auto fresh = acquireTunnelWorkerLock(0ms);
    EXPECT_TRUE(fresh.ok()) << fresh.error().message();
  }
}

TEST_F(WorkerMutex, MutexTheAdministratorsCannotOpenIsRefused) {
  // Only SYSTEM is granted access, so even the elevated caller cannot open the existing object.
  // The error is therefore the plain creation failure, without the prefix about confirming the
  // protection, since there is no handle to inspect.
  win::uniqueHandle squatter = squat("D:P(A;;0x1f0001;;;SY)", false);
  auto got = acquireTunnelWorkerLock(30s);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "не удалось создать блокировку VPN-worker: Access is denied.");
}

TEST_F(WorkerMutex, HeldMutexTimesOut) {
  // Ownership is per thread, so the holder takes and releases it on its own.
  std::promise<bool> taken;
  std::promise<void> done;
  std::thread holder([&] {
    auto lock = acquireTunnelWorkerLock(0ms);
    taken.set_value(lock.ok());
    // Keeps the lock in scope, and so held, until the main thread has finished its timed attempts.
    done.get_future().wait();
  });
  ASSERT_TRUE(taken.get_future().get());
  struct row {
    std::chrono::nanoseconds limit;
    const char* shown;
  };
  // The limit is shown in its own unit. 500us is less than a millisecond, so it gives no real
  // wait, but the text must still say 500µs and not a rounded 0.
  for (const row& r : {row{50ms, "50ms"}, row{500us, "500µs"}}) {
    auto got = acquireTunnelWorkerLock(r.limit);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), std::string("предыдущий VPN-worker не завершился за ") +
                                         r.shown +
                                         "; подключение остановлено без изменения маршрутов");
  }
  done.set_value();
  // Joined before the next attempt: with a zero limit, that attempt would fail if the holder had
  // not yet let go.
  holder.join();
  auto next = acquireTunnelWorkerLock(0ms);
  EXPECT_TRUE(next.ok()) << next.error().message();
}

TEST_F(WorkerMutex, ReleasedMutexLetsTheWaiterProceed) {
  auto first = acquireTunnelWorkerLock(0ms);
  ASSERT_TRUE(first.ok()) << first.error().message();
  // Written by the waiter and read only after join(), so it needs no lock of its own.
  std::optional<base::Result<tunnelWorkerLock>> second;
  std::thread waiter([&] {
    second.emplace(acquireTunnelWorkerLock(30s));
    // Released on the waiter's thread, because a mutex can be released only by the thread that
    // owns it.
    if (second->ok()) (*second)->release();
  });
  // Nothing makes the waiter start waiting before this release. The test holds in either order,
  // and the 30 s is only an upper bound.
  first->release();
  waiter.join();
  EXPECT_TRUE(second->ok()) << second->error().message();
}

TEST_F(WorkerMutex, KilledHolderLeavesAnAbandonedMutex) {
  win::uniqueHandle held = event("held");
  win::HANDLE holder = launch({"-mutex-hold", eventName("held")}, true);
  // Waits for the child's signal first; otherwise the attempt below could run before the child
  // holds the mutex and succeed.
  ASSERT_EQ(win::WaitForSingleObject(held.get(), 60000), win::WAIT_OBJECT_0);
  // A limit below 1 ms waits 0 ms: held at this instant, so refused.
  EXPECT_FALSE(acquireTunnelWorkerLock(900us).ok());
  ASSERT_TRUE(win::TerminateProcess(holder, 9));
  // Termination is asynchronous, so the process must be seen to end before a zero-limit attempt
  // can count on the mutex being free.
  ASSERT_EQ(win::WaitForSingleObject(holder, 10000), win::WAIT_OBJECT_0);
  // The child never released the mutex, so success without waiting shows that a killed worker does
  // not lock out the next one.
  auto got = acquireTunnelWorkerLock(0ms);
  EXPECT_TRUE(got.ok()) << got.error().message();
}

class ParentWatch : public hostFixture {
 protected:
  void SetUp() override {
    hostFixture::SetUp();
    // The accessor returns a reference to a replaceable function, so a copy is kept for TearDown.
    saved_ = openParentProcess();
    marker_ = (root_ / "run-x").string();
    std::ofstream(marker_) << "";
  }
  void TearDown() override {
    openParentProcess() = saved_;
    hostFixture::TearDown();
  }
  openParentProcessFn saved_;
  std::string marker_;
};

TEST_F(ParentWatch, RefusalsComeBeforeTheWatch) {
  int opened = 0;
  openParentProcess() = [&](uint32_t) -> base::Result<win::uniqueHandle> {
    ++opened;
    return base::winError(87);
  };
  auto zero = watchWorkerParent(0, marker_);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message(), "не указан PID исходного GUI-процесса");
  // PID 0 is refused before the hook is called at all.
  EXPECT_EQ(opened, 0);
  auto failed = watchWorkerParent(77, marker_);
  ASSERT_FALSE(failed.ok());
  // Only the start is compared, as the rest is the system's own error text.
  EXPECT_EQ(failed.error().message().rfind("не удалось зафиксировать исходный GUI-процесс 77: ", 0),
            0u);
  // Covers both refusals: a watch that never started must leave the marker alone.
  EXPECT_TRUE(fs::exists(marker_));
}

TEST_F(ParentWatch, OutcomesOfTheWait) {
  struct row {
    const char* name;
    std::function<win::uniqueHandle(hostFixture&)> process;
    bool markerKept;
  };
  auto self = [](hostFixture&) {
    // This process outlives the test, so the wait can end only through the stop, and the marker
    // stays.
    return win::uniqueHandle(win::OpenProcess(0x00101000, win::FALSE, win::GetCurrentProcessId()));
  };
  const row rows[] = {
      {"client alive, watch stopped", self, true},
      {"client already ended",
       [this](hostFixture&) {
         win::HANDLE h = launch({}, false, "/bin/true");
         EXPECT_EQ(win::WaitForSingleObject(h, 10000), win::WAIT_OBJECT_0);
         // The watch takes this handle over.
         return win::uniqueHandle(children_.back().release());
       },
       false},
      {"wait fails",
       [](hostFixture&) { return win::uniqueHandle(reinterpret_cast<win::HANDLE>(0x7ead)); },
       false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Created anew for each row, since an earlier row may have removed it.
    std::ofstream(marker_) << "";
    win::uniqueHandle h = r.process(*this);
    // Moves the handle out of h, so the hook is good for one call and is installed again for each
    // row. It ignores the PID, which is why 1234 need not exist.
    openParentProcess() = [&](uint32_t) -> base::Result<win::uniqueHandle> { return std::move(h); };
    auto stop = watchWorkerParent(1234, marker_);
    ASSERT_TRUE(stop.ok()) << stop.error().message();
    // The stop waits for the thread; an ended client is seen at the first wait.
    (*stop)();
    EXPECT_EQ(fs::exists(marker_), r.markerKept);
  }
}

}  // namespace
}  // namespace tessaline
