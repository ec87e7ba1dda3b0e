/*
 * Exercises the handoff of a worker's configuration through a named pipe, with the client end in
 * the test process and the receiving end in a launched helper process. SetUp makes a fresh
 * generation, and the pipe name and run marker are derived from it, so both ends must agree on it.
 * The helper writes its verdict to a file, which resultOf reads once the process has ended; a test
 * can thus check the client's error and the worker's "ok", "error:" or "stop:" line separately.
 * What travels is a four-byte big-endian length followed by that many bytes of JSON. The tests of
 * open errors and of path checks need no second process.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/utf16.h"
#include "control_fixture.h"
#include "platform/win/fileapi.h"
#include "platform/win/processthreadsapi.h"
#include "platform/win/shellapi.h"
#include "platform/win/synchapi.h"
#include "platform/win/unique_handle.h"
#include "vpn/client/cmd/tessaline/worker/run_folder_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_errors.h"
#include "vpn/client/cmd/tessaline/worker/worker_paths_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_pipe_client_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_pipe_receive_windows.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::wide;

std::vector<uint8_t> bytesOf(std::string_view s) {
  return {s.begin(), s.end()};
}

// Pads the server name so that the whole JSON is exactly total bytes long. The head takes 40 bytes
// and the closing quote and brace 2, so a total of 100 gives a name of 58 letters. The total must
// be at least 42, since the unsigned subtraction would wrap below that.
std::string jsonOfSize(size_t total) {
  std::string head = R"({"transport":"amneziawg","server_name":")";
  return head + std::string(total - head.size() - 2, 'x') + "\"}";
}

class WorkerPipe : public testing::hostFixture {
 protected:
  void SetUp() override {
    hostFixture::SetUp();
    auto dir = runDir();
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    runFolder_ = *dir;
    generation_ = *newWorkerGeneration();
    pipeName_ = workerPipeName(generation_);
    // The marker has to exist before a receiver starts: a worker that finds it gone takes that as
    // the order to stop.
    marker_ = runMarkerPath(runFolder_, generation_);
    std::ofstream(marker_) << "";
  }

  // A receiving worker; its result lands in the returned file.
  win::HANDLE receiver(const std::string& out, bool elevated = true,
                       uint32_t parent = static_cast<uint32_t>(::getpid()),
                       const std::string& pipe = "") {
    // The parent pid defaults to this process because the test itself serves the pipe. Passing
    // another pid, or 0, makes the worker refuse. The "started" event matters just to a test that
    // has created it.
    return launch({"-pipe-receive", pipe.empty() ? pipeName_ : pipe, std::to_string(parent),
                   marker_, out, eventName("started")},
                  elevated);
  }

  static std::string resultOf(win::HANDLE process, const fs::path& out) {
    // The file is read after the process has ended, so its content is complete. A timeout is
    // recorded as a failure, and whatever was written by then is still returned for the message.
    EXPECT_EQ(win::WaitForSingleObject(process, 120000), win::WAIT_OBJECT_0);
    std::ifstream in(out, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  workerConfigPipe pipe(std::string_view sddl = workerPipeSDDL) {
    auto p = createWorkerConfigPipeWithSDDL(pipeName_, sddl);
    EXPECT_TRUE(p.ok()) << p.error().message();
    // EXPECT does not leave the function, so a failed creation yields an empty pipe object instead
    // of a dereferenced error.
    return p.ok() ? std::move(*p) : workerConfigPipe{};
  }

  std::string runFolder_, generation_, pipeName_, marker_;
};

TEST_F(WorkerPipe, LargestFramePassesBothEnds) {
  auto p = createWorkerConfigPipe(pipeName_, static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(p.ok()) << p.error().message();
  fs::path out = root_ / "out";
  win::HANDLE worker = receiver(out);
  // Exactly the limit, so an off-by-one in the size check of either end would fail here. The
  // refusals at one byte more are tested separately for each end.
  std::string json = jsonOfSize(workerConfigMaxBytes);
  auto data = bytesOf(json);
  base::Error err = p->sendWorkerConfig(data, worker, workerHandoffLimit, base::background());
  EXPECT_FALSE(err) << err.message();
  // A completed send closes the client's end, so the caller has nothing left to close.
  EXPECT_FALSE(p->handle.ok());
  // The helper reports the length of the server name, not the name. The letter x occurs nowhere
  // else in the JSON, so counting it gives that length.
  std::string serverName = std::to_string(std::count(json.begin(), json.end(), 'x'));
  EXPECT_EQ(resultOf(worker, out), "ok " + serverName + " amneziawg");
}

TEST_F(WorkerPipe, ClientRefusesBeforeConnecting) {
  // The test process stands in for the worker: it is alive and never connects, so a wait could not
  // be cut short by its end.
  win::uniqueHandle self(
      win::OpenProcess(win::PROCESS_ALL_ACCESS, win::FALSE, win::GetCurrentProcessId()));
  auto big = bytesOf(jsonOfSize(workerConfigMaxBytes + 1));
  struct row {
    const char* name;
    std::vector<uint8_t> data;
    bool closed;
    const char* want;
  };
  const row rows[] = {
      {"one byte more", big, false, "недопустимый размер конфигурации VPN-worker"},
      {"empty", {}, false, "недопустимый размер конфигурации VPN-worker"},
      {"closed pipe", bytesOf("{}"), true, "защищённый канал VPN-worker не инициализирован"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    workerConfigPipe p = pipe();
    if (r.closed) {
      EXPECT_FALSE(p.Close());
    }
    // Refused before any wait: a connect would block for the whole limit.
    base::Error err = p.sendWorkerConfig(r.data, self.get(), 1h, base::background());
    // The exact message shows which check refused; the size rows and the closed pipe have
    // different ones.
    EXPECT_EQ(err.message(), r.want);
    // In the last row the pipe was closed before the send, so this also checks that a second Close
    // is not an error.
    EXPECT_FALSE(p.Close());
  }
}

// The declared length is independent of the body, so a row can make the two disagree. A length of
// 300 becomes the bytes 0, 0, 1, 44.
std::vector<uint8_t> frameOf(uint32_t length, std::string_view body) {
  std::vector<uint8_t> f(4 + body.size());
  f[0] = uint8_t(length >> 24);
  f[1] = uint8_t(length >> 16);
  f[2] = uint8_t(length >> 8);
  f[3] = uint8_t(length);
  std::copy(body.begin(), body.end(), f.begin() + 4);
  return f;
}

TEST_F(WorkerPipe, WorkerRefusesBadFrames) {
  // This text is 19 bytes long. The short body row declares 100 and sends 19; the extra byte row
  // declares 19 and sends 20; the trailing text row declares 21, so the surplus braces are inside
  // the frame and reach the JSON parser.
  const std::string good = R"({"server_name":"a"})";
  struct row {
    const char* name;
    std::vector<uint8_t> frame;
    const char* want;
  };
  // The oversized row carries no body at all, so the worker must refuse on the length alone,
  // before it tries to read further.
  const row rows[] = {
      {"one byte more", frameOf(workerConfigMaxBytes + 1, ""),
       "error: недопустимый размер конфигурации VPN-worker"},
      {"length zero", frameOf(0, ""), "error: недопустимый размер конфигурации VPN-worker"},
      {"a byte after the JSON", frameOf(uint32_t(good.size()), good + " "),
       "error: за конфигурацией VPN-worker обнаружены лишние данные"},
      {"short body", frameOf(100, good), "error: не удалось прочитать конфигурацию VPN-worker: "},
      {"not JSON", frameOf(3, "{x}"), "error: не удалось разобрать конфигурацию VPN-worker: "},
      {"trailing text inside the frame", frameOf(uint32_t(good.size() + 2), good + "{}"),
       "error: не удалось разобрать конфигурацию VPN-worker: "},
      {"good", frameOf(uint32_t(good.size()), good), "ok 1 "},
  };
  int n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    workerConfigPipe p = pipe();
    // Rows share one pipe name, so the pipe of a row is closed before the next row creates its
    // own. A separate output file keeps an earlier verdict from being read as a later one.
    fs::path out = root_ / ("out-" + std::to_string(n++));
    win::HANDLE worker = receiver(out.string());
    auto deadline = std::chrono::steady_clock::now() + 60s;
    // Connecting and writing are done by hand because sendWorkerConfig takes the bare JSON and
    // would itself refuse the bad sizes.
    ASSERT_FALSE(p.connect(worker, deadline, base::background()));
    ASSERT_FALSE(p.write(r.frame, worker, deadline, base::background()));
    // Closing ends the stream. The short body row relies on it: the worker is still owed 81 bytes
    // and would otherwise go on waiting for them.
    EXPECT_FALSE(p.Close());
    std::string got = resultOf(worker, out);
    // Only the beginning is compared, because some messages go on with the detail of the
    // underlying error.
    EXPECT_EQ(got.substr(0, std::string_view(r.want).size()), r.want) << got;
  }
}

TEST_F(WorkerPipe, ImpostorConnectingFirstIsRefusedWithoutWaiting) {
  workerConfigPipe p = pipe();
  win::uniqueHandle opened = event("opened");
  win::HANDLE impostor = launch({"-pipe-hold", pipeName_, eventName("opened")}, true);
  // The real worker is launched after the other process has the pipe open, which fixes who comes
  // first.
  ASSERT_EQ(win::WaitForSingleObject(opened.get(), 60000), win::WAIT_OBJECT_0);
  fs::path out = root_ / "out";
  win::HANDLE worker = receiver(out.string());
  auto data = bytesOf(R"({"server_name":"a"})");
  base::Error err = p.sendWorkerConfig(data, worker, workerHandoffLimit, base::background());
  // The refusal names both pids, the one that connected and the one that was expected.
  EXPECT_EQ(err.message(),
            "защищённый канал отклонил процесс " + std::to_string(win::GetProcessId(impostor)) +
                ", ожидался VPN-worker " + std::to_string(win::GetProcessId(worker)));
  // A zero timeout only asks whether the worker is still running. It is, so the refusal did not
  // come from the worker's exit.
  EXPECT_EQ(win::WaitForSingleObject(worker, 0), win::WAIT_TIMEOUT);
  // The right worker is still waiting for a pipe; its marker going ends it.
  fs::remove(marker_);
  EXPECT_EQ(resultOf(worker, out), "stop: VPN-worker получил команду остановки");
}

TEST_F(WorkerPipe, WorkerRefusesAPipeNotServedByItsParent) {
  // A live process that does not serve the pipe. The worker is told that this one is its parent,
  // so the pid it finds behind the pipe does not match.
  win::HANDLE other = launch({"600"}, false, "/bin/sleep");
  workerConfigPipe p = pipe();
  fs::path out = root_ / "out";
  win::HANDLE worker = receiver(out.string(), true, win::GetProcessId(other));
  auto data = bytesOf(R"({"server_name":"a"})");
  (void)p.sendWorkerConfig(data, worker, workerHandoffLimit, base::background());
  // The worker's verdict is what counts here; the client's own result is left unchecked.
  EXPECT_EQ(resultOf(worker, out), "error: конфигурация VPN-worker отклонена: PID GUI " +
                                       std::to_string(::getpid()) + ", ожидался " +
                                       std::to_string(win::GetProcessId(other)));
}

TEST_F(WorkerPipe, WorkerWaitsForALatePipe) {
  win::uniqueHandle started = event("started");
  fs::path out = root_ / "out";
  win::HANDLE worker = receiver(out.string());
  // The worker is already running when the pipe is created below, so it has to put up with the
  // missing pipe and try again.
  ASSERT_EQ(win::WaitForSingleObject(started.get(), 60000), win::WAIT_OBJECT_0);
  workerConfigPipe p = pipe();
  auto data = bytesOf(R"({"server_name":"late","transport":"hysteria2"})");
  base::Error err = p.sendWorkerConfig(data, worker, workerHandoffLimit, base::background());
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(resultOf(worker, out), "ok 4 hysteria2");
}

TEST_F(WorkerPipe, WorkerFailsAtOnceWhenAccessIsDenied) {
  // This descriptor grants access to the Local System account alone, so the worker is denied
  // although it is elevated.
  workerConfigPipe p = pipe("D:P(A;;GA;;;SY)");
  fs::path out = root_ / "out";
  win::HANDLE worker = receiver(out.string());
  // Nothing is sent or removed: the worker has to end by itself, since access denied is not an
  // error it retries.
  std::string got = resultOf(worker, out);
  EXPECT_EQ(got.rfind("error: не удалось открыть защищённый канал VPN-worker (access_denied): ", 0),
            0u)
      << got;
}

TEST_F(WorkerPipe, UnelevatedWorkerRefuses) {
  fs::path out = root_ / "out";
  // No pipe exists in this test, so the missing rights must be found before the worker starts
  // waiting for one.
  win::HANDLE worker = receiver(out.string(), false);
  EXPECT_EQ(resultOf(worker, out), "error: VPN-worker запущен без административных прав");
}

TEST_F(WorkerPipe, CancelledConnectIsDrainedAndThePipeStaysUsable) {
  workerConfigPipe p = pipe();
  win::uniqueHandle self(
      win::OpenProcess(win::PROCESS_ALL_ACCESS, win::FALSE, win::GetCurrentProcessId()));
  auto [ctx, cancel] = base::withCancel(base::background());
  // The context is cancelled before the send, so the outcome does not depend on timing.
  cancel();
  auto data = bytesOf(R"({"server_name":"a"})");
  base::Error err = p.sendWorkerConfig(data, self.get(), workerHandoffLimit, ctx);
  // The cause must stay recognisable under the added text, so that callers can tell a cancel from
  // a failure.
  EXPECT_TRUE(base::is(err, errConnectionCancelledByUser));
  EXPECT_EQ(err.message(),
            "VPN-worker не подключился к защищённому каналу: VPN connection cancelled by user");
  // The drained connect left nothing pending: a fresh one connects.
  win::uniqueHandle opened = event("opened");
  launch({"-pipe-hold", pipeName_, eventName("opened")}, true);
  // connect is called alone because it accepts whichever process opens the pipe. sendWorkerConfig
  // would refuse this helper, which is not the process behind the handle.
  EXPECT_FALSE(p.connect(self.get(), std::chrono::steady_clock::now() + 60s, base::background()));
}

TEST_F(WorkerPipe, WorkerThatEndsBeforeConnectingEndsTheWait) {
  workerConfigPipe p = pipe();
  fs::path out = root_ / "out";
  // With parent pid 0 the worker gives up before it opens the pipe, so the client is left waiting
  // for a connection that will not come.
  win::HANDLE worker = receiver(out.string(), true, 0);
  auto data = bytesOf(R"({"server_name":"a"})");
  // The wait has to watch the worker's process handle as well as the pipe, or it would last for
  // the whole handoff limit.
  base::Error err = p.sendWorkerConfig(data, worker, workerHandoffLimit, base::background());
  EXPECT_EQ(err.message(),
            "VPN-worker не подключился к защищённому каналу: VPN-worker завершился до передачи "
            "конфигурации");
  EXPECT_EQ(resultOf(worker, out), "error: не указан PID исходного GUI-процесса");
}

TEST(WorkerPipeOpenError, Categories) {
  struct row {
    uint32_t code;
    const char* category;
    bool retried;
  };
  // The first two codes can pass with time, as the pipe may not exist yet or may be taken, so they
  // are retried. Code 3 is also a kind of not found, but of the path, and falls under the general
  // category.
  const row rows[] = {{2, "pipe_not_found", true},
                      {231, "pipe_busy", true},
                      {5, "access_denied", false},
                      {3, "open_failed", false},
                      {1168, "open_failed", false}};
  for (const row& r : rows) {
    auto [category, retried] = workerConfigPipeOpenError(base::winError(r.code));
    EXPECT_EQ(category, r.category) << r.code;
    EXPECT_EQ(retried, r.retried) << r.code;
  }
}

TEST_F(WorkerPipe, PathChecks) {
  const std::string g = generation_;
  // No marker file is made for this second generation. The last row uses it in all four paths, so
  // they agree with each other and the absent file is the one reason left to refuse.
  const std::string other = *newWorkerGeneration();
  const std::string dir = runFolder_;
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  auto in = [&](const std::string& name) { return (fs::path(dir) / name).string(); };
  struct row {
    const char* name;
    std::string pipe, status, marker, stats;
    const char* want;  // empty: passes
  };
  // Some rows break more than one rule, and the expected message then fixes the order of the
  // checks. In the colon row, for example, the pipe and marker belong to another generation than
  // the two files, yet the bad generation has to be reported first.
  const row rows[] = {
      {"own generation", pipeName_, in("status-" + g + ".txt"), marker_, in("stats-" + g + ".txt"),
       ""},
      {"status elsewhere", pipeName_, (elsewhere / ("status-" + g + ".txt")).string(), marker_,
       in("stats-" + g + ".txt"), "служебный путь VPN-worker находится вне рабочего каталога"},
      {"stats in a subfolder", pipeName_, in("status-" + g + ".txt"), marker_,
       in("sub/stats-" + g + ".txt"), "служебный путь VPN-worker находится вне рабочего каталога"},
      {"mixed generations", pipeName_, in("status-" + g + ".txt"), marker_,
       in("stats-" + other + ".txt"), "служебные файлы относятся к разным поколениям VPN-worker"},
      {"no prefix", pipeName_, in(g + ".txt"), marker_, in("stats-" + g + ".txt"),
       "некорректное имя служебного файла VPN-worker"},
      {"no suffix", pipeName_, in("status-" + g), marker_, in("stats-" + g + ".txt"),
       "некорректное имя служебного файла VPN-worker"},
      {"prefix in capitals", pipeName_, in("Status-" + g + ".txt"), marker_,
       in("stats-" + g + ".txt"), "некорректное имя служебного файла VPN-worker"},
      {"colon in the generation", pipeName_, in("status-a:b.txt"), marker_, in("stats-a:b.txt"),
       "некорректное поколение VPN-worker"},
      {"empty generation", pipeName_, in("status-.txt"), marker_, in("stats-.txt"),
       "некорректное поколение VPN-worker"},
      {"pipe of another generation", workerPipeName(other), in("status-" + g + ".txt"), marker_,
       in("stats-" + g + ".txt"), "защищённый канал не соответствует поколению VPN-worker"},
      {"missing marker", workerPipeName(other), in("status-" + other + ".txt"), in("run-" + other),
       in("stats-" + other + ".txt"), "метка запуска VPN-worker недоступна или небезопасна"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = validateWorkerPaths(r.pipe, r.status, r.marker, r.stats);
    if (std::string_view(r.want).empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      // On success the result is the run folder in normalised form.
      EXPECT_EQ(*got, fs::path(dir).lexically_normal().string());
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), r.want);
    }
  }
}

TEST_F(WorkerPipe, MarkerThatIsALinkIsRefused) {
  fs::path target = root_ / "target";
  std::ofstream(target) << "";
  // The regular marker from SetUp has to go first, as a link cannot be created over an existing
  // file. The target is an ordinary empty file too, so a check that followed the link would accept
  // it.
  fs::remove(marker_);
  fs::create_symlink(target, marker_);
  auto got = validateWorkerPaths(pipeName_, workerStatusPath(runFolder_, generation_), marker_,
                                 workerStatsPath(runFolder_, generation_));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "метка запуска VPN-worker недоступна или небезопасна");
}

}  // namespace
}  // namespace tessaline
