#include "platform/win/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "platform/winsim/sim_commands.h"
#include "tests/winsim_kernel/host_fixture.h"

namespace {

// One line from a fifo, waiting at most limitMs for the writer.
std::string readFifoLine(const std::string& path, int limitMs) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "open failed";
  std::string line;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, limitMs) <= 0) break;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  ::close(fd);
  return line;
}

TEST(ExecTest, CollectsOutputAndExitStatus) {
  struct Case {
    std::vector<std::string> args;
    std::string output;
    int exitCode;
    std::string error;
  };
  for (const Case& c : {
           Case{{"-c", "echo out; echo err >&2"}, "out\nerr\n", 0, ""},
           Case{{"-c", "printf '%s|' \"$@\"; exit 3", "sh", "a b", "x\"y", ""},
                "a b|x\"y||",
                3,
                "exit status 3"},
       }) {
    SCOPED_TRACE(c.args[1]);
    win::exec::Command cmd{"sh", c.args, true};
    auto [out, err] = win::exec::combinedOutput(cmd);
    EXPECT_EQ(out.combined, c.output);
    EXPECT_EQ(out.exitCode, c.exitCode);
    EXPECT_EQ(err.message(), c.error);
  }
}

TEST(ExecTest, ContextEndsTheProgram) {
  // Already ended: nothing starts.
  auto [done, cancel] = base::withCancel(base::background());
  cancel();
  auto [notRun, err] = win::exec::combinedOutput({"sh", {"-c", "echo ran"}, true, done});
  EXPECT_TRUE(base::is(err, base::errCanceled()));
  EXPECT_EQ(notRun.combined, "");

  // Ends while it runs: killed together with what it started. The program
  // says on a fifo once its output is written, and only then is it ended.
  char tmpl[] = "/tmp/winsim-exec-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string fifo = std::string(tmpl) + "/started";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto [ctx, end] = base::withCancel(base::background());
  win::exec::Command cmd{
      "sh", {"-c", "echo started; echo started > \"$0\"; sleep 30 & wait", fifo}, true, ctx};
  cmd.timeout = std::chrono::hours(1);
  std::pair<win::exec::Output, base::Error> result;
  std::thread run([&] { result = win::exec::combinedOutput(cmd); });
  EXPECT_EQ(readFifoLine(fifo, 60000), "started");
  end();
  run.join();
  std::filesystem::remove_all(tmpl);
  auto& [out, killed] = result;
  EXPECT_TRUE(base::is(killed, base::errCanceled())) << killed.message();
  EXPECT_EQ(killed.message(), "signal: killed: context canceled");
  EXPECT_EQ(out.combined, "started\n");
  EXPECT_EQ(out.exitCode, -1);
}

TEST(ExecTest, MissingProgramIsAnError) {
  auto [out, err] = win::exec::combinedOutput({"no-such-program-here", {}});
  EXPECT_TRUE(err);
  EXPECT_EQ(out.exitCode, -1);
}

TEST(ExecTest, StartDoesNotWait) {
  char tmpl[] = "/tmp/winsim-exec-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string fifo = std::string(tmpl) + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The program blocks until we open the fifo, so start must return first.
  auto pid = win::exec::start({"sh", {"-c", "echo started > \"$0\"", fifo}});
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  EXPECT_GT(*pid, 0);
  std::ifstream in(fifo);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "started");
  std::filesystem::remove_all(tmpl);

  EXPECT_FALSE(win::exec::start({"no-such-program-here", {}}).ok());
}

TEST(ExecTest, SimulatedCommandsComeFirst) {
  std::vector<std::string> seen;
  winsim::registerSimulatedCommand(
      "simtool", [&](const std::vector<std::string>& args, const base::ContextPtr&) {
        seen = args;
        return winsim::SimulatedRun{"Ok.\n", 1};
      });
  std::vector<std::string> args{"interface", "set", "interface", "name=Tunnel \"x\" 1",
                                "admin=disabled"};
  for (const char* program : {"simtool", "SIMTOOL.EXE", "C:\\Windows\\System32\\simtool.exe"}) {
    SCOPED_TRACE(program);
    seen.clear();
    auto [out, err] = win::exec::combinedOutput({program, args, true});
    EXPECT_EQ(seen, args);
    EXPECT_EQ(out.combined, "Ok.\n");
    EXPECT_EQ(out.exitCode, 1);
    EXPECT_EQ(err.message(), "exit status 1");
  }
  winsim::unregisterSimulatedCommand("simtool");
}

}  // namespace
