#include <functional>
#include <future>
#include <string>
#include <thread>

#include "platform/win/aclapi.h"
#include "platform/win/sddl.h"
#include "platform/win/securitybaseapi.h"
#include "platform/win/synchapi.h"
#include "platform/winsim/sim_control.h"
#include "tests/winsim_kernel/host_fixture.h"

namespace {

using namespace winsim_test;

class SyncObjectsTest : public HostTest {};

TEST_F(SyncObjectsTest, NamedMutexIsSharedAndGoesWithItsLastHolder) {
  const auto name = W("Local\\Test.Mutex.Shared");
  win::HANDLE m = win::CreateMutexW(nullptr, win::FALSE, name.c_str());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_SUCCESS);

  // Another process sees the name while we hold it.
  Child other = spawnHelper({"create-mutex", "Local\\Test.Mutex.Shared"});
  EXPECT_EQ(other.readLine(), "183");
  EXPECT_EQ(other.wait(), 0);

  // Once every holder has closed, the name is free again.
  ASSERT_TRUE(win::CloseHandle(m));
  Child fresh = spawnHelper({"create-mutex", "local\\TEST.MUTEX.SHARED"});
  EXPECT_EQ(fresh.readLine(), "0");

  // A holder that dies without closing does not keep the name alive.
  fresh.kill9();
  m = win::CreateMutexW(nullptr, win::FALSE, name.c_str());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_SUCCESS);
  win::CloseHandle(m);
}

TEST_F(SyncObjectsTest, MutexOfAKilledOwnerIsAbandonedToTheNextWaiter) {
  Child owner = spawnHelper({"hold-mutex", "Global\\Test.Mutex.Abandoned"});
  ASSERT_EQ(owner.readLine(), "ready 0");

  win::HANDLE m = win::CreateMutexW(nullptr, win::FALSE, W("Global\\Test.Mutex.Abandoned").c_str());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_ALREADY_EXISTS);
  EXPECT_EQ(win::WaitForSingleObject(m, 0), win::WAIT_TIMEOUT);
  EXPECT_FALSE(win::ReleaseMutex(m));
  EXPECT_EQ(win::GetLastError(), win::ERROR_NOT_OWNER);

  // The waiter is blocked when the owner dies and takes the mutex then.
  std::thread killer([&] { owner.kill9(); });
  EXPECT_EQ(win::WaitForSingleObject(m, 60000), win::WAIT_ABANDONED);
  killer.join();

  // Now held by this thread: recursive, and released as often as taken.
  EXPECT_EQ(win::WaitForSingleObject(m, 0), win::WAIT_OBJECT_0);
  std::thread([&] { EXPECT_EQ(win::WaitForSingleObject(m, 0), win::WAIT_TIMEOUT); }).join();
  EXPECT_TRUE(win::ReleaseMutex(m));
  EXPECT_TRUE(win::ReleaseMutex(m));
  EXPECT_FALSE(win::ReleaseMutex(m));
  std::thread([&] {
    EXPECT_EQ(win::WaitForSingleObject(m, 0), win::WAIT_OBJECT_0);
    EXPECT_TRUE(win::ReleaseMutex(m));
  }).join();
  win::CloseHandle(m);
}

TEST_F(SyncObjectsTest, MutexOfAnEndedThreadIsAbandoned) {
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "unnamed");
    auto name = W("Local\\Test.Mutex.Thread");
    win::HANDLE m = win::CreateMutexW(nullptr, win::FALSE, named ? name.c_str() : nullptr);
    ASSERT_NE(m, nullptr);
    std::thread([&] { EXPECT_EQ(win::WaitForSingleObject(m, 0), win::WAIT_OBJECT_0); }).join();
    EXPECT_EQ(win::WaitForSingleObject(m, 60000), win::WAIT_ABANDONED);
    EXPECT_TRUE(win::ReleaseMutex(m));
    win::CloseHandle(m);
  }
}

TEST_F(SyncObjectsTest, BlockedWaiterWakesWhenAnotherThreadReleases) {
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "unnamed");
    auto name = W("Test.Mutex.Handoff");
    win::HANDLE m = win::CreateMutexW(nullptr, win::TRUE, named ? name.c_str() : nullptr);
    ASSERT_NE(m, nullptr);
    std::thread waiter([&] {
      EXPECT_EQ(win::WaitForSingleObject(m, 60000), win::WAIT_OBJECT_0);
      EXPECT_TRUE(win::ReleaseMutex(m));
    });
    EXPECT_TRUE(win::ReleaseMutex(m));
    waiter.join();
    win::CloseHandle(m);
  }
}

// A wait on several objects wakes at the signal of any of them, not at its
// next look: with the looks an hour apart, rounds of signals handed back and
// forth between two threads each end at once.
TEST_F(SyncObjectsTest, WaitOnSeveralObjectsWakesAtASignal) {
  winsim::sim::setMultipleWaitRecheck(std::chrono::hours(1), std::chrono::hours(1));
  struct Case {
    const char* kind;
    std::function<win::HANDLE()> make;
    std::function<void(win::HANDLE)> signal, afterWake;
  };
  const Case cases[] = {
      {"auto-reset event",
       [] { return win::CreateEventW(nullptr, win::FALSE, win::FALSE, nullptr); },
       [](win::HANDLE h) { win::SetEvent(h); }, [](win::HANDLE) {}},
      {"manual-reset event",
       [] { return win::CreateEventW(nullptr, win::TRUE, win::FALSE, nullptr); },
       [](win::HANDLE h) { win::SetEvent(h); }, [](win::HANDLE h) { win::ResetEvent(h); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    win::HANDLE idle = win::CreateEventW(nullptr, win::TRUE, win::FALSE, nullptr);
    win::HANDLE target = c.make();
    win::HANDLE back = win::CreateEventW(nullptr, win::FALSE, win::FALSE, nullptr);
    ASSERT_TRUE(idle && target && back);
    constexpr int kRounds = 20;
    auto done = std::async(std::launch::async, [&] {
      int woken = 0;
      for (int i = 0; i < kRounds; ++i) {
        win::HANDLE both[2] = {idle, target};
        if (win::WaitForMultipleObjects(2, both, win::FALSE, 120000) != win::WAIT_OBJECT_0 + 1)
          break;
        c.afterWake(target);
        ++woken;
        win::SetEvent(back);
      }
      return woken;
    });
    for (int i = 0; i < kRounds; ++i) {
      c.signal(target);
      // The waiter's answer: a wait that slept through the signal never gives one.
      if (win::WaitForSingleObject(back, 20000) != win::WAIT_OBJECT_0) {
        ADD_FAILURE() << "round " << i << ": the waiter did not wake at the signal";
        break;
      }
    }
    win::SetEvent(idle);  // a waiter still asleep ends at its next look
    winsim::sim::setMultipleWaitRecheck(std::chrono::milliseconds(1),
                                        std::chrono::milliseconds(10));
    EXPECT_EQ(done.get(), kRounds);
    winsim::sim::setMultipleWaitRecheck(std::chrono::hours(1), std::chrono::hours(1));
    for (win::HANDLE h : {idle, target, back}) win::CloseHandle(h);
  }
  winsim::sim::setMultipleWaitRecheck(std::chrono::milliseconds(1), std::chrono::milliseconds(10));
}

TEST_F(SyncObjectsTest, EventsCountSignalsByResetMode) {
  struct Case {
    const char* name;  // nullptr: unnamed
    bool manual;
  };
  for (const Case& c :
       {Case{nullptr, false}, Case{nullptr, true}, Case{"Local\\Test.Event.Auto", false},
        Case{"Local\\Test.Event.Manual", true}}) {
    SCOPED_TRACE(std::string(c.name ? c.name : "unnamed") + (c.manual ? " manual" : " auto"));
    auto name = c.name ? W(c.name) : std::u16string();
    win::HANDLE e =
        win::CreateEventW(nullptr, c.manual, win::FALSE, c.name ? name.c_str() : nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(win::WaitForSingleObject(e, 0), win::WAIT_TIMEOUT);
    EXPECT_TRUE(win::SetEvent(e));
    EXPECT_TRUE(win::SetEvent(e));
    EXPECT_EQ(win::WaitForSingleObject(e, 0), win::WAIT_OBJECT_0);
    // Two signals before a wait count as one for an auto-reset event.
    EXPECT_EQ(win::WaitForSingleObject(e, 0), c.manual ? win::WAIT_OBJECT_0 : win::WAIT_TIMEOUT);
    EXPECT_TRUE(win::ResetEvent(e));
    EXPECT_EQ(win::WaitForSingleObject(e, 0), win::WAIT_TIMEOUT);
    win::CloseHandle(e);
  }
}

TEST_F(SyncObjectsTest, AutoResetEventSetByAnotherProcess) {
  win::HANDLE e =
      win::CreateEventW(nullptr, win::FALSE, win::FALSE, W("Local\\Test.Activate").c_str());
  ASSERT_NE(e, nullptr);

  Child burst = spawnHelper({"set-event", "Local\\Test.Activate", "3"});
  EXPECT_EQ(burst.readLine(), "set");
  EXPECT_EQ(burst.wait(), 0);
  EXPECT_EQ(win::WaitForSingleObject(e, 0), win::WAIT_OBJECT_0);
  EXPECT_EQ(win::WaitForSingleObject(e, 0), win::WAIT_TIMEOUT);

  // A blocked waiter is woken by the other process's signal.
  std::thread setter([] {
    Child once = spawnHelper({"set-event", "Local\\Test.Activate", "1"});
    EXPECT_EQ(once.wait(), 0);
  });
  EXPECT_EQ(win::WaitForSingleObject(e, 60000), win::WAIT_OBJECT_0);
  setter.join();
  win::CloseHandle(e);
}

TEST_F(SyncObjectsTest, OpenAndCreateErrors) {
  win::HANDLE e =
      win::OpenEventW(win::EVENT_MODIFY_STATE, win::FALSE, W("Local\\Test.Missing").c_str());
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);

  EXPECT_EQ(win::OpenMutexW(win::SYNCHRONIZE, win::FALSE, W("Local\\Test.Kind").c_str()), nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);
  win::HANDLE m = win::CreateMutexW(nullptr, win::FALSE, W("Local\\Test.Kind").c_str());
  ASSERT_NE(m, nullptr);
  win::HANDLE opened = win::OpenMutexW(win::SYNCHRONIZE, win::FALSE, W("Local\\Test.Kind").c_str());
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(win::WaitForSingleObject(opened, 0), win::WAIT_OBJECT_0);
  EXPECT_EQ(win::WaitForSingleObject(m, 0), win::WAIT_OBJECT_0);  // the same thread, recursively
  EXPECT_TRUE(win::ReleaseMutex(m));
  EXPECT_TRUE(win::ReleaseMutex(opened));
  win::CloseHandle(opened);
  EXPECT_EQ(win::CreateEventW(nullptr, win::FALSE, win::FALSE, W("Local\\Test.Kind").c_str()),
            nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);

  // A handle opened only to signal cannot be waited on.
  win::HANDLE ev =
      win::CreateEventW(nullptr, win::FALSE, win::TRUE, W("Local\\Test.Rights").c_str());
  win::HANDLE signalOnly =
      win::OpenEventW(win::EVENT_MODIFY_STATE, win::FALSE, W("Local\\Test.Rights").c_str());
  ASSERT_NE(signalOnly, nullptr);
  EXPECT_EQ(win::WaitForSingleObject(signalOnly, 0), win::WAIT_FAILED);
  EXPECT_TRUE(win::SetEvent(signalOnly));
  for (win::HANDLE h : {m, ev, signalOnly}) win::CloseHandle(h);
}

TEST_F(SyncObjectsTest, LocalNamesBelongToTheSessionGlobalNamesToTheHost) {
  win::HANDLE local =
      win::CreateEventW(nullptr, win::FALSE, win::FALSE, W("Local\\Test.Scoped").c_str());
  win::HANDLE global =
      win::CreateEventW(nullptr, win::FALSE, win::FALSE, W("Global\\Test.Scoped").c_str());
  ASSERT_NE(local, nullptr);
  ASSERT_NE(global, nullptr);
  struct Case {
    const char* name;
    const char* session;
    const char* expected;
  };
  for (const Case& c :
       {Case{"Local\\Test.Scoped", "1", "0"}, Case{"Test.Scoped", "1", "0"},
        Case{"Local\\Test.Scoped", "2", "2"}, Case{"Global\\Test.Scoped", "2", "0"}}) {
    SCOPED_TRACE(std::string(c.name) + " from session " + c.session);
    Child probe =
        spawnHelper({"open-event", c.name}, {std::string("TESSALINE_WINSIM_SESSION=") + c.session});
    EXPECT_EQ(probe.readLine(), c.expected);
    probe.wait();
  }
  win::CloseHandle(local);
  win::CloseHandle(global);
}

// The worker mutex's checks: owner and descriptor read back equal what an
// elevated creator asked for, and others cannot fake or open it.
TEST_F(SyncObjectsTest, MutexDescriptorIsKeptAndGuarded) {
  const auto sddl = W("O:BAG:BAD:P(A;;0x1f0001;;;SY)(A;;0x1f0001;;;BA)");
  const auto name = W("Global\\Test.Worker");
  win::PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(
      win::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), 1, &sd, nullptr));
  win::SECURITY_ATTRIBUTES sa{24, sd, win::FALSE};

  // Not elevated: the Administrators group cannot be named as the owner.
  EXPECT_EQ(win::CreateMutexW(&sa, win::FALSE, name.c_str()), nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_OWNER);

  ASSERT_FALSE(winsim::sim::setCurrentProcessElevated(true));
  win::HANDLE m = win::CreateMutexW(&sa, win::FALSE, name.c_str());
  ASSERT_NE(m, nullptr);

  win::PSID owner = nullptr;
  win::PACL dacl = nullptr;
  win::PSECURITY_DESCRIPTOR read = nullptr;
  ASSERT_EQ(win::GetSecurityInfo(m, win::SE_KERNEL_OBJECT,
                                 win::OWNER_SECURITY_INFORMATION | win::GROUP_SECURITY_INFORMATION |
                                     win::DACL_SECURITY_INFORMATION,
                                 &owner, nullptr, &dacl, nullptr, &read),
            win::ERROR_SUCCESS);
  uint8_t admins[win::SECURITY_MAX_SID_SIZE];
  win::DWORD size = sizeof admins;
  ASSERT_TRUE(win::CreateWellKnownSid(win::WinBuiltinAdministratorsSid, nullptr, admins, &size));
  EXPECT_TRUE(win::EqualSid(owner, admins));
  ASSERT_NE(dacl, nullptr);
  EXPECT_EQ(dacl->AceCount, 2);
  win::LPWSTR back = nullptr, reference = nullptr;
  ASSERT_TRUE(
      win::ConvertSecurityDescriptorToStringSecurityDescriptorW(read, 1, 0xFF, &back, nullptr));
  ASSERT_TRUE(
      win::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, 1, 0xFF, &reference, nullptr));
  EXPECT_EQ(std::u16string(back), std::u16string(reference));

  // A process that is not elevated gets no handle on it.
  ASSERT_FALSE(winsim::sim::setCurrentProcessElevated(false));
  EXPECT_EQ(win::CreateMutexW(nullptr, win::FALSE, name.c_str()), nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
  win::CloseHandle(m);
}

TEST_F(SyncObjectsTest, DefaultOwnerFollowsTheCreatorsElevation) {
  for (bool elevated : {false, true}) {
    SCOPED_TRACE(elevated ? "elevated" : "not elevated");
    ASSERT_FALSE(winsim::sim::setCurrentProcessElevated(elevated));
    win::HANDLE m = win::CreateMutexW(nullptr, win::FALSE, W("Local\\Test.Owner").c_str());
    ASSERT_NE(m, nullptr);
    win::PSID owner = nullptr;
    win::PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(win::GetSecurityInfo(m, win::SE_KERNEL_OBJECT, win::OWNER_SECURITY_INFORMATION,
                                   &owner, nullptr, nullptr, nullptr, &sd),
              win::ERROR_SUCCESS);
    win::LPWSTR text = nullptr;
    ASSERT_TRUE(win::ConvertSidToStringSidW(owner, &text));
    if (elevated) {
      EXPECT_EQ(std::u16string(text), u"S-1-5-32-544");
    } else {
      EXPECT_TRUE(std::u16string(text).starts_with(u"S-1-5-21-"));
    }
    win::CloseHandle(m);
  }
}

}  // namespace
