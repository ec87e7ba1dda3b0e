#include <chrono>

#include "platform/win/processthreadsapi.h"
#include "platform/win/securitybaseapi.h"
#include "platform/win/shellapi.h"
#include "platform/win/winbase_memory.h"
#include "platform/winsim/sim_control.h"
#include "testbed/topology/build_tree.h"
#include "tests/winsim_kernel/host_fixture.h"

namespace {

using namespace winsim_test;

uint64_t value(const win::FILETIME& t) {
  return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

uint64_t nowFiletime() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(
             std::chrono::duration_cast<std::chrono::microseconds>(since).count()) *
             10 +
         11644473600ull * 10000000ull;
}

class ProcessTest : public HostTest {
 protected:
  // Starts the helper through the shell; the handle when the launch worked.
  win::HANDLE launch(const char* verb, const std::string& parameters, win::DWORD* error = nullptr) {
    auto file = W(tessaline::testbed::builtFile(WINSIM_KERNEL_HELPER));
    auto params = W(parameters);
    auto v = verb ? W(verb) : std::u16string();
    win::SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = win::SEE_MASK_NOCLOSEPROCESS | win::SEE_MASK_NOASYNC;
    info.lpVerb = verb ? v.c_str() : nullptr;
    info.lpFile = file.c_str();
    info.lpParameters = params.c_str();
    info.nShow = win::SW_SHOWNORMAL;
    win::BOOL ok = win::ShellExecuteExW(&info);
    if (error) *error = ok ? 0 : win::GetLastError();
    return ok ? info.hProcess : nullptr;
  }
};

TEST_F(ProcessTest, ShellInfoHasTheWindowsLayout) {
  EXPECT_EQ(sizeof(win::SHELLEXECUTEINFOW), 112u);
}

TEST_F(ProcessTest, RunasStartsElevatedAfterConsent) {
  struct Case {
    const char* verb;
    const char* report;
    uint64_t prompts;
  };
  uint64_t before = 0;
  for (const Case& c : {Case{"runas", "elevated=1 type=2 session=1", 1},
                        Case{"RunAs", "elevated=1 type=2 session=1", 1},
                        Case{nullptr, "elevated=0 type=3 session=1", 0},
                        Case{"open", "elevated=0 type=3 session=1", 0}}) {
    SCOPED_TRACE(c.verb ? c.verb : "no verb");
    auto out = dir() / "report.txt";
    std::filesystem::remove(out);
    win::HANDLE p = launch(c.verb, "report \"" + out.string() + "\"");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(win::WaitForSingleObject(p, 60000), win::WAIT_OBJECT_0);
    win::DWORD code = 0;
    EXPECT_TRUE(win::GetExitCodeProcess(p, &code));
    EXPECT_EQ(code, 7u);
    win::CloseHandle(p);
    EXPECT_EQ(readFile(out), std::string(c.report) + "\n");
    EXPECT_EQ(winsim::sim::uacPromptsShown(), before + c.prompts);
    before = winsim::sim::uacPromptsShown();
  }
}

TEST_F(ProcessTest, DeclinedPromptStartsNothing) {
  ASSERT_FALSE(winsim::sim::setUacAnswer(winsim::sim::UacAnswer::refuse));
  auto out = dir() / "report.txt";
  win::DWORD error = 0;
  EXPECT_EQ(launch("runas", "report \"" + out.string() + "\"", &error), nullptr);
  EXPECT_EQ(error, win::ERROR_CANCELLED);
  EXPECT_EQ(winsim::sim::uacPromptsShown(), 1u);
  EXPECT_FALSE(std::filesystem::exists(out));

  // An elevated caller is not asked again.
  ASSERT_FALSE(winsim::sim::setCurrentProcessElevated(true));
  win::HANDLE p = launch("runas", "report \"" + out.string() + "\"");
  ASSERT_NE(p, nullptr);
  win::WaitForSingleObject(p, 60000);
  win::CloseHandle(p);
  EXPECT_EQ(winsim::sim::uacPromptsShown(), 1u);
}

TEST_F(ProcessTest, MissingProgramIsReported) {
  auto file = W((dir() / "no-such-program").string());
  win::SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = win::SEE_MASK_NOCLOSEPROCESS;
  auto verb = W("runas");
  info.lpVerb = verb.c_str();
  info.lpFile = file.c_str();
  EXPECT_FALSE(win::ShellExecuteExW(&info));
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(info.hProcess, nullptr);
  EXPECT_EQ(winsim::sim::uacPromptsShown(), 0u);
}

TEST_F(ProcessTest, ParametersFollowTheWindowsSplittingRules) {
  auto out = dir() / "args.txt";
  win::HANDLE p =
      launch(nullptr, "report \"" + out.string() +
                          "\" plain \"two words\" a\\\\b \"q\\\"uote\" \"tail\\\\\" x\"\"y");
  ASSERT_NE(p, nullptr);
  win::WaitForSingleObject(p, 60000);
  win::CloseHandle(p);
  EXPECT_EQ(readFile(out),
            "elevated=0 type=3 session=1\n[plain]\n[two words]\n[a\\\\b]\n[q\"uote]\n"
            "[tail\\]\n[xy]\n");
}

TEST_F(ProcessTest, CommandLineToArgvW) {
  struct Case {
    const char16_t* line;
    std::vector<std::u16string> args;
  };
  for (const Case& c : {
           Case{u"\"C:\\Program Files\\app.exe\" -a \"b c\"",
                {u"C:\\Program Files\\app.exe", u"-a", u"b c"}},
           Case{u"app.exe \\\\\\\"x \"y\\\\\"", {u"app.exe", u"\\\"x", u"y\\"}},
           Case{u"C:\\dir\\\"app.exe a", {u"C:\\dir\\\"app.exe", u"a"}},
           Case{u"app \"\"\"\" \"a\"\"b\"", {u"app", u"\"", u"a\"b"}},
       }) {
    int n = 0;
    win::LPWSTR* argv = win::CommandLineToArgvW(c.line, &n);
    ASSERT_NE(argv, nullptr);
    std::vector<std::u16string> got(argv, argv + n);
    EXPECT_EQ(got, c.args) << base::fromUtf16(c.line);
    win::LocalFree(argv);
  }
}

TEST_F(ProcessTest, ProcessHandlesWaitTimeAndTerminate) {
  uint64_t before = nowFiletime();
  Child child = spawnHelper({"wait-stdin"}, {"TESSALINE_WINSIM_SESSION=3"});
  ASSERT_EQ(child.readLine(), "ready");
  uint64_t after = nowFiletime();

  win::HANDLE h = win::OpenProcess(
      win::SYNCHRONIZE | win::PROCESS_QUERY_LIMITED_INFORMATION | win::PROCESS_TERMINATE,
      win::FALSE, static_cast<win::DWORD>(child.pid));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(win::GetProcessId(h), static_cast<win::DWORD>(child.pid));
  EXPECT_EQ(win::WaitForSingleObject(h, 0), win::WAIT_TIMEOUT);
  win::DWORD code = 0;
  EXPECT_TRUE(win::GetExitCodeProcess(h, &code));
  EXPECT_EQ(code, win::STILL_ACTIVE);
  win::DWORD session = 0;
  EXPECT_TRUE(win::ProcessIdToSessionId(static_cast<win::DWORD>(child.pid), &session));
  EXPECT_EQ(session, 3u);

  // The start time comes from the kernel's boot clock, whole seconds coarse.
  win::FILETIME created, exited, kernel, user;
  ASSERT_TRUE(win::GetProcessTimes(h, &created, &exited, &kernel, &user));
  EXPECT_GE(value(created) + 20000000ull, before);
  EXPECT_LE(value(created), after + 10000000ull);
  EXPECT_EQ(value(exited), 0u);
  win::FILETIME selfCreated;
  ASSERT_TRUE(
      win::GetProcessTimes(win::GetCurrentProcess(), &selfCreated, &exited, &kernel, &user));
  EXPECT_LE(value(selfCreated), value(created));

  EXPECT_TRUE(win::TerminateProcess(h, 0x2A));
  EXPECT_EQ(win::WaitForSingleObject(h, 60000), win::WAIT_OBJECT_0);
  EXPECT_TRUE(win::GetExitCodeProcess(h, &code));
  EXPECT_EQ(code, 0x2Au);
  ASSERT_TRUE(win::GetProcessTimes(h, &created, &exited, &kernel, &user));
  EXPECT_GE(value(exited), value(created));
  child.wait();
  win::CloseHandle(h);
}

TEST_F(ProcessTest, TerminatedLaunchTakesTheGivenExitCode) {
  win::HANDLE p = launch(nullptr, "sleep");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(win::WaitForSingleObject(p, 0), win::WAIT_TIMEOUT);
  EXPECT_TRUE(win::TerminateProcess(p, 9));
  EXPECT_EQ(win::WaitForSingleObject(p, 60000), win::WAIT_OBJECT_0);
  win::DWORD code = 0;
  EXPECT_TRUE(win::GetExitCodeProcess(p, &code));
  EXPECT_EQ(code, 9u);
  win::CloseHandle(p);
}

TEST_F(ProcessTest, ElevatedProcessesAreGuardedFromOthers) {
  Child child = spawnHelper({"wait-stdin"});
  ASSERT_EQ(child.readLine(), "ready");
  ASSERT_FALSE(winsim::sim::setProcessElevated(child.pid, true));
  auto pid = static_cast<win::DWORD>(child.pid);

  // Waiting on it, its times and its token are open to the user's other
  // processes; ending it is not.
  win::HANDLE limited =
      win::OpenProcess(win::SYNCHRONIZE | win::PROCESS_QUERY_LIMITED_INFORMATION, win::FALSE, pid);
  EXPECT_NE(limited, nullptr);
  EXPECT_EQ(win::OpenProcess(win::PROCESS_TERMINATE, win::FALSE, pid), nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
  win::HANDLE token = nullptr;
  ASSERT_TRUE(win::OpenProcessToken(limited, win::TOKEN_QUERY, &token));
  win::TOKEN_ELEVATION e{};
  win::DWORD len = 0;
  EXPECT_TRUE(win::GetTokenInformation(token, win::TokenElevation, &e, sizeof e, &len));
  EXPECT_EQ(e.TokenIsElevated, 1u);
  EXPECT_FALSE(win::GetTokenInformation(token, win::TokenElevation, &e, 1, &len));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(len, sizeof e);
  win::CloseHandle(token);

  // Local System's token is for administrators only.
  ASSERT_FALSE(winsim::sim::setProcessSystem(child.pid, true));
  EXPECT_FALSE(win::OpenProcessToken(limited, win::TOKEN_QUERY, &token));
  EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
  ASSERT_FALSE(winsim::sim::setCurrentProcessElevated(true));
  ASSERT_TRUE(win::OpenProcessToken(limited, win::TOKEN_QUERY, &token));
  win::DWORD type = 0;
  EXPECT_TRUE(win::GetTokenInformation(token, win::TokenElevationType, &type, sizeof type, &len));
  EXPECT_EQ(type, static_cast<win::DWORD>(win::TokenElevationTypeDefault));
  win::CloseHandle(token);
  win::CloseHandle(limited);

  // A process that has gone cannot be opened.
  child.wait();
  EXPECT_EQ(win::OpenProcess(win::SYNCHRONIZE, win::FALSE, pid), nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
  win::DWORD session = 0;
  EXPECT_FALSE(win::ProcessIdToSessionId(pid, &session));
}

}  // namespace
