#include <unistd.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/win/stacktrace.h"
#include "platform/win/winuser.h"
#include "platform/winsim/message_box_log.h"
#include "tests/winsim_files/host_fixture.h"

namespace winsim_files_test {

// Outside the anonymous namespace: only exported names can be resolved.
__attribute__((noinline)) std::string traceFromHere() {
  std::string t = win::currentThreadStackTrace();
  asm volatile("");  // keep the call out of tail position
  return t;
}

namespace {

using namespace win;
using DesktopTest = HostTest;

TEST_F(DesktopTest, MessageBoxesAreRecordedPrintedAndAnswered) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(MessageBoxW(nullptr, u"Не удалось запустить", u"Tessaline", MB_OK | MB_ICONERROR),
            IDOK);
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed, "MessageBox [Tessaline]: Не удалось запустить\n");
  {
    auto boxes = winsim::recordedMessageBoxes();
    ASSERT_TRUE(boxes.ok()) << boxes.error().message();
    ASSERT_EQ(boxes->size(), 1u);
    const auto& first = boxes->front();
    EXPECT_EQ(first.owner, 0u);
    EXPECT_EQ(first.title, "Tessaline");
    EXPECT_EQ(first.text, "Не удалось запустить");
    EXPECT_EQ(first.flags, MB_OK | MB_ICONERROR);
    EXPECT_EQ(first.pid, ::getpid());
    EXPECT_THAT(first.time, testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z"));
    EXPECT_EQ(first.answer, IDOK);
  }

  // Nobody sits at this process's desktop: nothing is confirmed unless a
  // test preset it for the box's title.
  struct Case {
    const char* name;
    INT preset;  // 0: none
    UINT type;
    INT answer;
  };
  const Case cases[] = {
      {"yes/no with nobody to answer", 0, MB_YESNO | MB_ICONWARNING, IDNO},
      {"ok/cancel with nobody to answer", 0, MB_OKCANCEL | MB_ICONQUESTION, IDCANCEL},
      {"preset no", IDNO, MB_YESNO, IDNO},
      {"preset yes over the default", IDYES, MB_YESNO | MB_DEFBUTTON2, IDYES},
      {"preset ok", IDOK, MB_OKCANCEL | MB_ICONWARNING, IDOK},
      {"a preset the box cannot give is ignored", IDNO, MB_OK | MB_ICONINFORMATION, IDOK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(winsim::clearMessageBoxes());
    if (c.preset) {
      ASSERT_FALSE(winsim::presetMessageBoxAnswer("q", c.preset));
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(MessageBoxW(nullptr, u"?", u"q", c.type), c.answer);
    testing::internal::GetCapturedStderr();
  }
  EXPECT_TRUE(winsim::presetMessageBoxAnswer("q", 5)) << "no button answers 5";
  ASSERT_FALSE(winsim::clearMessageBoxes());
  ASSERT_FALSE(winsim::presetMessageBoxAnswer("other", IDOK));
  testing::internal::CaptureStderr();
  EXPECT_EQ(MessageBoxW(nullptr, u"?", u"q", MB_OKCANCEL), IDCANCEL) << "presets go by title";
  testing::internal::GetCapturedStderr();

  auto boxes = winsim::recordedMessageBoxes();
  ASSERT_TRUE(boxes.ok()) << boxes.error().message();
  ASSERT_EQ(boxes->size(), 1u);
  EXPECT_EQ(boxes->back().answer, IDCANCEL);

  ASSERT_FALSE(winsim::clearMessageBoxes());
  boxes = winsim::recordedMessageBoxes();
  ASSERT_TRUE(boxes.ok());
  EXPECT_TRUE(boxes->empty());
}

// A sanitizer's instrumentation and interceptors change the frames the trace sees.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

TEST(StackTraceTest, OneDemangledFramePerLineFromTheCaller) {
  if (kSanitized) GTEST_SKIP() << "frames are the sanitizer's under a sanitizer build";
  std::string trace = traceFromHere();
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.back(), '\n');
  EXPECT_THAT(trace, testing::StartsWith("#0 winsim_files_test::traceFromHere"));
  EXPECT_THAT(trace, testing::HasSubstr("\n#1 "));
  EXPECT_THAT(trace, testing::Not(testing::HasSubstr("currentThreadStackTrace")));
}

}  // namespace
}  // namespace winsim_files_test
