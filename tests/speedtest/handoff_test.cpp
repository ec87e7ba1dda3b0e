/*
 * Exercises the passing of a speed test between a client and a VPN worker through two files: the
 * client writes a request, the worker reads and deletes it, measures, and publishes a result that
 * the client reads and deletes. The request reader, the waiting client and the worker's slots are
 * tested separately, with the test playing the opposite side. A scripted status and an injected
 * clock replace the tunnel and real waiting on the client side. Files live in temporary folders
 * that go away with their owner.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "vpn/client/cmd/tessaline/common/local_files.h"
#include "vpn/client/cmd/tessaline/speedtest/speed_test_handoff_windows.h"
#include "vpn/client/cmd/tessaline/speedtest/speed_test_paths.h"
#include "vpn/client/cmd/tessaline/worker/run_folder_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_launch_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_speed_test_windows.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kID = "0123456789abcdef01234567";
const std::string kToken = std::string(48, 'b');
const std::string kHex64(64, 'a');
const std::string kURL = "https://192.0.2.80:8443/api/v1/diagnostics/speed-test/data/" + kID;

// Owns a fresh directory for one scope. The destructor removes it with whatever is left inside,
// also when a failed ASSERT leaves the test early.
struct folder {
  fs::path dir;
  folder() {
    // Must be a writable array, because mkdtemp puts the unique suffix over the X's in place.
    char tmpl[] = "/tmp/speedtest-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~folder() { fs::remove_all(dir); }
  std::string file(const std::string& name) const { return (dir / name).string(); }
};

void writeText(const std::string& path, const std::string& text) {
  // The stream is a temporary, so the file is flushed and closed by the end of the statement and
  // can be read at once. Binary mode keeps the byte count exact, which the size rows below depend
  // on.
  std::ofstream(path, std::ios::binary) << text;
}

std::string requestText(const std::string& token, int64_t mtu = 0, std::string id = kID) {
  workerSpeedTestRequest r{id, token, kURL, kHex64, kHex64, mtu};
  return compactJSON(workerSpeedTestRequestJSON(r));
}

TEST(SpeedTestRequestFile, AcceptedOnceAndGoneAfterTheRead) {
  folder f;
  std::string path = f.file("speed-request-7.json");
  writeText(path, requestText(kToken, 1400));
  auto r = readWorkerSpeedTestRequest(path, kToken);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->found);
  EXPECT_EQ(r->request.ConfiguredMTU, 1400);
  EXPECT_FALSE(fs::exists(path));
  // The second read finds no file. That is a success with found set to false, not an error, so one
  // request cannot be served twice.
  auto again = readWorkerSpeedTestRequest(path, kToken);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->found);
}

TEST(SpeedTestRequestFile, RefusalsDeleteTheFile) {
  struct row {
    // The expected field is the token the worker holds; want is the error text, left empty where
    // the read must succeed.
    std::string name, text, expected, want;
  };
  std::string wrongToken = kToken;
  // Same length and same first 47 characters, so only a comparison that reaches the last character
  // tells the tokens apart.
  wrongToken.back() = 'c';
  std::string padded = requestText(kToken);
  // Trailing spaces keep the JSON valid, so size alone separates the two rows: 4096 bytes are
  // read, and one more space makes 4097 and is refused.
  padded.append(4096 - padded.size(), ' ');
  const std::vector<row> rows = {
      {"one character of the token differs", requestText(wrongToken), kToken,
       "запрос теста скорости не принадлежит текущему GUI"},
      {"worker without a token", requestText(kToken), "",
       "запрос теста скорости не принадлежит текущему GUI"},
      {"empty", "", kToken, "небезопасный файл запроса теста скорости"},
      {"4097 bytes", padded + " ", kToken, "небезопасный файл запроса теста скорости"},
      {"4096 bytes are read", padded, kToken, ""},
      {"upper-case id", requestText(kToken, 0, "0123456789ABCDEF01234567"), kToken,
       "некорректный номер теста скорости"},
      {"MTU 1279", requestText(kToken, 1279), kToken, "некорректный MTU в запросе диагностики"},
      {"MTU 1501", requestText(kToken, 1501), kToken, "некорректный MTU в запросе диагностики"},
  };
  folder f;
  for (const auto& r : rows) {
    std::string path = f.file("speed-request-1.json");
    writeText(path, r.text);
    auto got = readWorkerSpeedTestRequest(path, r.expected);
    EXPECT_EQ(got.ok() ? "" : got.error().message(), r.want) << r.name;
    // The file goes whether the read succeeded or was refused, so a bad request is not met again
    // on the next look.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << r.name;
  }
}

TEST(SpeedTestRequestFile, LinkIsRemovedAndItsTargetUntouched) {
  folder f;
  std::string target = f.file("precious.json");
  // The target is a valid request with the right token, so the refusal can only come from the path
  // being a link.
  writeText(target, requestText(kToken));
  std::string path = f.file("speed-request-1.json");
  fs::create_symlink(target, path);
  auto r = readWorkerSpeedTestRequest(path, kToken);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "небезопасный файл запроса теста скорости");
  // symlink_status examines the link itself instead of following it to the target, which still
  // exists.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_EQ(*readWholeFile(target), requestText(kToken));
}

// The generation is the text between "stats-" and ".txt", and both file names carry it over:
// stats-42.txt gives speed-request-42.json and speed-result-42.json. An empty generation or one
// with a colon is refused, and a name that does not start with "stats-" gets an error of its own.
TEST(SpeedTestPaths, GenerationRules) {
  auto ok = workerSpeedTestPaths("/run/stats-42.txt");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->request, "/run/speed-request-42.json");
  EXPECT_EQ(ok->result, "/run/speed-result-42.json");
  EXPECT_EQ(workerSpeedTestPaths("/run/stats-.txt").error().message(),
            "некорректное поколение теста скорости");
  EXPECT_EQ(workerSpeedTestPaths("/run/stats-a:b.txt").error().message(),
            "некорректное поколение теста скорости");
  EXPECT_EQ(workerSpeedTestPaths("/run/status-1.txt").error().message(),
            "некорректный путь счётчиков VPN-worker");
}

// The client side against a scripted status and an injected clock: every
// pause advances the clock, so no test waits for real.
struct clientSide {
  folder f;
  std::mutex mu;
  bool running = false;
  std::string status = "up: Нода · AmneziaWG 2.0";
  // Moves only when the client pauses, so timeouts can be checked to the exact nanosecond.
  std::chrono::steady_clock::time_point clock{};
  std::chrono::nanoseconds waited{0};
  // Runs after each pause has advanced the clock and plays the worker: it can change the status or
  // write files between two looks of the client.
  std::function<void()> onPause;
  speedTestHandOff h;

  clientSide() {
    h.requestPath = f.file("speed-request-3.json");
    h.resultPath = f.file("speed-result-3.json");
    h.token = kToken;
    // The hand-off keeps pointers to this object's members and closures over this, so a clientSide
    // must stay where it was built and not be copied or moved.
    h.status = [this] { return status; };
    h.mu = &mu;
    h.running = &running;
    h.now = [this] { return clock; };
    h.sleep = [this](std::chrono::nanoseconds d) {
      clock += d;
      waited += d;
      if (onPause) onPause();
    };
  }
  base::Result<clientSpeedTestMeasurement> run(std::chrono::nanoseconds timeout = 90s) {
    // The MTU of 1501 is one a worker refuses, so the client has to leave the field out of the
    // request; the first test below checks that it does.
    return runSpeedTestHandOff(&h, kID, kURL, kHex64, kHex64, 1501, timeout);
  }
};

TEST(SpeedTestHandOffClient, ResultOfThisTestIsReturnedAndBothFilesGo) {
  clientSide c;
  c.onPause = [&] {
    auto req = readWholeFile(c.h.requestPath);
    // A failed ASSERT in here leaves only the lambda, not the test around it.
    ASSERT_TRUE(req.ok());
    EXPECT_EQ(req->find("configured_mtu"), std::string::npos) << *req;
    (void)deleteFile(c.h.requestPath);
    clientSpeedTestMeasurement m;
    m.DownloadBytes = 5;
    ASSERT_FALSE(writeWorkerSpeedTestResult(c.h.resultPath, {kID, m}));
    // Keeps a later pause from looking for the request again. It has to stay the last statement,
    // because the assignment destroys the closure that is running.
    c.onPause = nullptr;
  };
  auto r = c.run();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->DownloadBytes, 5);
  EXPECT_FALSE(fs::exists(c.h.resultPath));
  EXPECT_FALSE(c.running);
}

TEST(SpeedTestHandOffClient, FailedMeasurementComesBackWithItsError) {
  clientSide c;
  c.onPause = [&] {
    clientSpeedTestMeasurement m;
    m.Error = "upload: HTTP 413";
    m.DownloadBytes = 9;
    (void)writeWorkerSpeedTestResult(c.h.resultPath, {kID, m});
  };
  auto r = c.run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "upload: HTTP 413");
  // The result holds a value next to its error, so the bytes moved before the failure still reach
  // the caller.
  ASSERT_TRUE(r.hasValue());
  EXPECT_EQ(r->DownloadBytes, 9);
}

TEST(SpeedTestHandOffClient, RefusalsAndEndings) {
  struct row {
    std::string name;
    std::string status;
    std::function<void(clientSide&)> duringWait;
    std::chrono::nanoseconds timeout;
    std::string want;
    std::chrono::nanoseconds waited;  // negative: not looked at
  };
  // Spaces are not a JSON document either, so the expected error also shows that the size is
  // looked at before the text is parsed.
  std::string big(32769, ' ');
  // A status that is not up is refused before the first pause, hence 0s. A tunnel that goes down
  // during the first pause ends the wait after 200 ms. A timeout of zero becomes 90 s and one of
  // 300 s is cut to 90 s, while 30 s is kept as given.
  const std::vector<row> rows = {
      {"reconnecting", "reconnecting: Нода", nullptr, 90s,
       "VPN-туннель не готов к тесту скорости: reconnecting: Нода", 0s},
      {"starting", "starting: x", nullptr, 90s,
       "VPN-туннель не готов к тесту скорости: starting: x", 0s},
      {"tunnel ends", "up", [](clientSide& c) { c.status = "down-error: сбой"; }, 90s,
       "VPN-туннель завершился во время теста скорости: down-error: сбой", 200ms},
      {"no result within 30 s", "up", nullptr, 30s, "истекло время ожидания теста скорости", 30s},
      {"zero timeout waits 90 s", "up", nullptr, 0s, "истекло время ожидания теста скорости", 90s},
      {"five minutes wait 90 s", "up", nullptr, 300s, "истекло время ожидания теста скорости", 90s},
      {"older test", "up",
       [](clientSide& c) {
         (void)writeWorkerSpeedTestResult(c.h.resultPath, {"ffffffffffffffffffffffff", {}});
       },
       90s, "результат теста скорости относится к другому запуску", -1ns},
      {"oversized result", "up", [big](clientSide& c) { writeText(c.h.resultPath, big); }, 90s,
       "VPN-worker вернул слишком большой результат теста скорости", -1ns},
  };
  for (const auto& r : rows) {
    clientSide c;
    c.status = r.status;
    if (r.duringWait) c.onPause = [&c, fn = r.duringWait] { fn(c); };
    auto got = c.run(r.timeout);
    ASSERT_FALSE(got.ok()) << r.name;
    EXPECT_EQ(got.error().message(), r.want) << r.name;
    if (r.waited >= 0ns) {
      EXPECT_EQ(c.waited, r.waited) << r.name;
    }
    // A result that was rejected, as too large or as belonging to another test, is removed too, so
    // it cannot be taken for the answer to the next test.
    EXPECT_FALSE(fs::exists(c.h.resultPath)) << r.name;
    EXPECT_FALSE(c.running) << r.name;
  }
}

TEST(SpeedTestHandOffClient, SecondTestOnTheHandleIsRefused) {
  clientSide c;
  // Sets the flag that a test in progress holds on the handle. The refusal has to come before the
  // request is written, or it would disturb the running test.
  c.running = true;
  auto r = c.run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "тест скорости уже выполняется");
  EXPECT_FALSE(fs::exists(c.h.requestPath));
}

TEST(SpeedTestHandOffClient, PlainHTTPNodeWritesNoRequest) {
  clientSide c;
  auto r = runSpeedTestHandOff(
      &c.h, kID, "http://192.0.2.80/api/v1/diagnostics/speed-test/data/" + kID, "", kHex64, 0, 90s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "диагностика ноды должна использовать HTTPS");
  EXPECT_FALSE(fs::exists(c.h.requestPath));
  // A null handle is a permitted argument and means there is no connection.
  EXPECT_EQ(runSpeedTestHandOff(nullptr, kID, kURL, kHex64, kHex64, 0, 90s).error().message(),
            "VPN не подключён");
}

// The handle reads the worker's own status file: a worker that is
// reconnecting is asked for nothing.
TEST(SpeedTestHandOffClient, HandleOfAReconnectingWorkerWritesNoRequest) {
  folder f;
  tunnel t;
  t.statusPath = f.file("status-9.txt");
  t.speedRequestPath = f.file("speed-request-9.json");
  t.speedResultPath = f.file("speed-result-9.json");
  t.speedTestToken = kToken;
  ASSERT_FALSE(writeWorkerStatusAtomic(t.statusPath, "reconnecting: Нода · AmneziaWG 2.0"));
  auto r = t.RunSpeedTest(kID, kURL, kHex64, kHex64, 1400, 90s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "VPN-туннель не готов к тесту скорости: reconnecting: Нода · AmneziaWG 2.0");
  EXPECT_FALSE(fs::exists(t.speedRequestPath));
  EXPECT_FALSE(t.speedTestRunning);
}

// The worker's slots with a measurement that waits until told.
TEST(SpeedTestWorkerSlots, RequestServedMeasuredAndPublishedByTheLoopAlone) {
  folder f;
  workerSpeedTestFiles files{f.file("speed-request-5.json"), f.file("speed-result-5.json")};
  // Room for one value lets the send below succeed even if the measuring thread has not reached
  // recv yet. The lambda shares ownership, so the channel lives as long as the measurement.
  auto release = std::make_shared<base::Channel<int>>(1);
  workerSpeedTestOps ops = workerSpeedTestSlots(
      files,
      [release](const base::ContextPtr& ctx, const speedTestTunnelPath&, const speedTestPlan&) {
        (void)release->recv(ctx);
        clientSpeedTestMeasurement m;
        m.DownloadBytes = 77;
        return m;
      });
  auto handle = std::make_shared<tunnelHandle>();
  handle->connectionLabel = "Нода · AmneziaWG 2.0";
  EXPECT_FALSE(ops.serve(handle, kToken));  // nothing waiting
  writeText(files.request, requestText(kToken, 1400));
  workerSpeedTestRunPtr run = ops.serve(handle, kToken);
  ASSERT_TRUE(run);
  EXPECT_FALSE(fs::exists(files.request));
  EXPECT_EQ(run->path, "unavailable");
  // The measurement is still blocked on the channel, so there is nothing to collect yet.
  EXPECT_FALSE(ops.collect(run, handle));
  release->trySend(1);
  // After the join the measurement has certainly ended, so the next collect must succeed and needs
  // no polling.
  run->thread.join();
  ASSERT_TRUE(ops.collect(run, handle));
  auto text = readWholeFile(files.result);
  ASSERT_TRUE(text.ok());
  auto doc = nlohmann::json::parse(*text);
  EXPECT_EQ(doc["test_id"], kID);
  EXPECT_EQ(doc["measurement"]["download_bytes"], 77);
  // The measurement filled in only the byte count. The MTU comes from the request and the path
  // from the run, both added before publishing.
  EXPECT_EQ(doc["measurement"]["configured_mtu"], 1400);
  EXPECT_EQ(doc["measurement"]["transport_path"], "unavailable");
}

TEST(SpeedTestWorkerSlots, RotationEndsTheTestWithTheTransportText) {
  folder f;
  workerSpeedTestFiles files{f.file("speed-request-6.json"), f.file("speed-result-6.json")};
  workerSpeedTestOps ops = workerSpeedTestSlots(
      files, [](const base::ContextPtr& ctx, const speedTestTunnelPath&, const speedTestPlan&) {
        ctx->wait();  // only the rotation's cancel ends it
        clientSpeedTestMeasurement m;
        m.Error = "download: " + ctx->err().message();  // what a cut phase reports
        return m;
      });
  // Two handles make the rotation: the run starts on the first, and collect is then given the
  // second.
  auto first = std::make_shared<tunnelHandle>();
  auto second = std::make_shared<tunnelHandle>();
  writeText(files.request, requestText(kToken));
  workerSpeedTestRunPtr run = ops.serve(first, kToken);
  ASSERT_TRUE(run);
  // The first look cancels the measurement of the gone tunnel; its result
  // may be in by then or come once the thread ends.
  if (!ops.collect(run, second)) {
    run->thread.join();
    ASSERT_TRUE(ops.collect(run, second));
  }
  auto doc = nlohmann::json::parse(*readWholeFile(files.result));
  // The text for the changed transport replaces the "download: ..." error that the cancelled
  // measurement returned.
  EXPECT_EQ(doc["measurement"]["error"], "VPN-транспорт сменился во время теста скорости");
}

}  // namespace
}  // namespace tessaline
