// The single interactive instance, in this process against a fresh
// simulated host: who becomes primary, the activation signal, and the
// errors of a name that another kind of object holds.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/utf16.h"
#include "platform/win/synchapi.h"
#include "process_runner.h"
#include "vpn/client/cmd/tessaline/ui/gui_instance_windows.h"

namespace tessaline {
namespace {

using testing::simulatedHost;

class GUIInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [k, v] : host_.env()) setenv(k.c_str(), v.c_str(), 1);
  }
  static std::u16string wide(const std::string& s) { return *base::toUtf16(s); }

  simulatedHost host_;
  const std::string mutexName_ = "Local\\Tessaline.Test.GUI";
  const std::string eventName_ = "Local\\Tessaline.Test.Activate";
};

// Counts the callbacks of a watcher; shared so that a watcher outliving the
// test touches nothing freed.
struct activations {
  std::mutex mu;
  std::condition_variable cv;
  int seen = 0;
  bool waitFor(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return seen >= n; });
  }
};

TEST_F(GUIInstance, SuffixRule) {
  struct Case {
    const char* suffix;
    const char* want;
  } cases[] = {
      {"", "Local\\X"},
      {" \t\n", "Local\\X"},
      {" beta ", "Local\\X.beta"},
      {"a b", "Local\\X.a b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(instanceObjectName("Local\\X", c.suffix), c.want) << c.suffix;
}

TEST_F(GUIInstance, LaterStartActivatesTheFirst) {
  auto first = acquireGUIInstanceNamed(mutexName_, eventName_);
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(first->primary);
  ASSERT_NE(first->instance, nullptr);
  auto seen = std::make_shared<activations>();
  first->instance->watchActivation([seen] {
    std::lock_guard lock(seen->mu);
    ++seen->seen;
    seen->cv.notify_all();
  });

  for (int i = 1; i <= 2; ++i) {
    auto later = acquireGUIInstanceNamed(mutexName_, eventName_);
    ASSERT_TRUE(later.ok()) << later.error().message();
    EXPECT_FALSE(later->primary);
    EXPECT_EQ(later->instance, nullptr);
    EXPECT_TRUE(seen->waitFor(i)) << i;
  }

  // Other names (another suffix) are another instance.
  auto other = acquireGUIInstanceNamed(mutexName_ + ".beta", eventName_ + ".beta");
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->primary);

  // Closing twice does nothing the second time; the names are then free.
  first->instance->Close();
  EXPECT_EQ(first->instance->mutex(), nullptr);
  EXPECT_EQ(first->instance->event(), nullptr);
  first->instance->Close();
  auto again = acquireGUIInstanceNamed(mutexName_, eventName_);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->primary);
}

TEST_F(GUIInstance, RunningClientWithoutEventYetEndsTheLaterStartQuietly) {
  // A first client between its mutex and its event: every try fails, and the
  // later start still ends without an error.
  win::HANDLE held = win::CreateMutexW(nullptr, win::FALSE, wide(mutexName_).c_str());
  ASSERT_NE(held, nullptr);
  auto later = acquireGUIInstanceNamed(mutexName_, eventName_);
  ASSERT_TRUE(later.ok()) << later.error().message();
  EXPECT_FALSE(later->primary);
  EXPECT_EQ(later->instance, nullptr);
  win::CloseHandle(held);
}

TEST_F(GUIInstance, NameHeldByAnotherKindOfObject) {
  struct Case {
    bool clashOnMutex;
    const char* want;
  } cases[] = {
      {true, "create GUI mutex: "},
      {false, "create GUI activation event: "},
  };
  for (const auto& c : cases) {
    // An event under the mutex's name, or a mutex under the event's.
    const std::string& clashing = c.clashOnMutex ? mutexName_ : eventName_;
    win::HANDLE squatter =
        c.clashOnMutex ? win::CreateEventW(nullptr, win::FALSE, win::FALSE, wide(clashing).c_str())
                       : win::CreateMutexW(nullptr, win::FALSE, wide(clashing).c_str());
    ASSERT_NE(squatter, nullptr);
    auto r = acquireGUIInstanceNamed(mutexName_, eventName_);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << r.error().message();
    EXPECT_TRUE(base::winErrorCode(r.error()).has_value()) << r.error().message();
    win::CloseHandle(squatter);

    // Nothing of the failed try stays behind: the next start is the first.
    auto next = acquireGUIInstanceNamed(mutexName_, eventName_);
    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_TRUE(next->primary);
    next->instance->Close();
  }
}

}  // namespace
}  // namespace tessaline
