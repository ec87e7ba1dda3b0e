/*
 * Runs the speed test's measuring code against a test node and compares what the client reports
 * with what the node recorded. measure() goes through all phases; a phase that fails ends the run
 * and puts its name before the error text. Faults set on the node cause delays, losses, cut bodies
 * and refusals, and have to be set before the measurement starts. Tests of a single phase build an
 * HTTP client and pass it to that phase directly. The last tests cover rates, plan shrinking and
 * dialers without the node.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>

#include "node_fixture.h"
#include "testbed/sanitizer.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;
using testing::nodeFixture;

using SpeedTestMeasure = nodeFixture;

TEST_F(SpeedTestMeasure, AllPhasesCountExactlyTheBytesTheNodeMoved) {
  clientSpeedTestMeasurement m = measure(plan());
  EXPECT_EQ(m.Error, "");
  EXPECT_EQ(m.LatencySamples, 10);
  EXPECT_EQ(m.PacketLossPercent, 0);
  EXPECT_EQ(m.PayloadProbeStatus, "ok");
  EXPECT_EQ(m.PayloadProbeMaxBytes, 65536);
  EXPECT_EQ(m.DownloadBytes, 3000000);
  EXPECT_EQ(m.UploadBytes, 600000);
  EXPECT_GE(m.DownloadDurationMS, 1);
  EXPECT_GT(m.DownloadMbps, 0);
  // The node counts on its own, so a client that reported planned bytes instead of moved ones
  // would differ here.
  testbed::nodeDiagnosticsRecord rec = node->record(testID);
  EXPECT_EQ(rec.downloadBytes, m.DownloadBytes);
  EXPECT_EQ(rec.uploadBytes, m.UploadBytes);
  // Ten probes and the uncounted warm-up before them.
  EXPECT_EQ(rec.pings, 11);
  EXPECT_EQ(rec.refused, 0);
}

// Bodies stream through and are dropped: the whole plan's 150 MB down and
// 30 MB up leave the process's peak where it was, give or take buffers.
TEST_F(SpeedTestMeasure, FullPlanStreamsWithoutKeepingTheBodies) {
  speedTestPlan p = speedTestPlanFor(request());
  p.phaseDuration = std::chrono::minutes(5);  // the byte limits end the phases
  p.phaseTimeout = std::chrono::minutes(5);
  p.probePause = 1ms;
  // Returns a field of the process status in bytes, or -1 if it is absent. For "VmRSS: 1234 kB"
  // stoll skips the blanks and stops at the unit, and 1234 * 1024 gives 1263616.
  auto status = [](const std::string& key) -> int64_t {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1)) * 1024;
    return -1;
  };
  // On Linux, writing 5 here resets the peak resident size to the current one. It has to come
  // before the measurement, or the peak of an earlier test would be counted as growth.
  std::ofstream("/proc/self/clear_refs") << "5";
  const int64_t before = status("VmRSS");
  clientSpeedTestMeasurement m = measure(p);
  const int64_t growth = status("VmHWM") - before;
  EXPECT_EQ(m.Error, "");
  EXPECT_EQ(m.DownloadBytes, 150000000);
  EXPECT_EQ(m.UploadBytes, 30000000);
  EXPECT_EQ(node->record(testID).downloadBytes, 150000000);
  std::printf("150 MB down, 30 MB up: peak memory +%lld KB\n",
              static_cast<long long>(growth / 1000));
  // A sanitizer's quarantine keeps what was freed, so only a plain build
  // shows whether the bodies were kept.
  if (!kSanitizedBuild) {
    // The 20 MB bound leaves room for buffers but is below a single 25 MB download chunk, so
    // keeping even one chunk would show.
    EXPECT_LT(growth, 20 * 1000 * 1000);
  }
}

// Connection set-up made slow (each dial waits 600 ms, within a probe's
// 1 s): the uncounted warm-up pays it, so no counted probe does; without it
// the first probe would carry it into the samples and the jitter.
TEST_F(SpeedTestMeasure, WarmUpKeepsConnectionSetUpOutOfTheSamples) {
  static constexpr auto kSetUp = 600ms;
  auto dials = std::make_shared<std::atomic<int>>(0);
  speedTestDialer slow = [dials, direct = testing::directDialer()](
                             const base::ContextPtr& ctx, const std::string& host,
                             const std::string& port) -> base::Result<socketHandle> {
    ++*dials;
    // A true result means the context ended during the wait, so the dial returns that error
    // instead of going on to connect.
    if (ctx->waitFor(kSetUp)) return ctx->err();
    return direct(ctx, host, port);
  };
  testbed::nodeDiagnosticsFaults f;
  f.pingDelay = 50ms;
  node->setFaults(f);
  speedTestPlan p = plan();
  const double setUpMS = std::chrono::duration<double, std::milli>(kSetUp).count();
  {
    // The warmed client ends with this block; the cold run below gets a client of its own that has
    // not dialled yet.
    auto client = speedTestHTTPClientWith(slow, p.certificateSHA256);
    ASSERT_TRUE(client.ok());
    warmUpSpeedTestConnection(base::background(), client->client, p);
    speedTestLatency lat = runSpeedTestLatency(base::background(), client->client, p);
    EXPECT_FALSE(lat.err);
    EXPECT_EQ(lat.samples, 10);
    EXPECT_GE(lat.minMS, 50);
    EXPECT_LT(lat.maxMS, setUpMS) << "a counted probe dialled";
    // One dial for the warm-up and ten probes shows that they all used the same connection.
    EXPECT_EQ(dials->load(), 1);
    std::printf("50 ms node delay after a warm-up: min %.1f ms, max %.1f ms, jitter %.2f ms\n",
                lat.minMS, lat.maxMS, lat.jitterMS);
  }
  auto cold = speedTestHTTPClientWith(slow, p.certificateSHA256);
  ASSERT_TRUE(cold.ok());
  speedTestLatency lat = runSpeedTestLatency(base::background(), cold->client, p);
  EXPECT_EQ(lat.samples, 10);
  // The first probe takes at least 600 + 50 = 650 ms. That is still within its 1 s limit, so it
  // counts as a slow sample and not as a loss, and samples stays 10.
  EXPECT_GE(lat.maxMS, setUpMS + 50) << "without a warm-up the first probe dials";
}

TEST_F(SpeedTestMeasure, EveryThirdProbeHeldIsThirtyPercentLoss) {
  testbed::nodeDiagnosticsFaults f;
  f.holdEveryNthPing = 3;
  // Longer than the 1 s a probe may take, so a held probe is lost. Of ten probes the 3rd, 6th and
  // 9th are held, which leaves 7 samples and a loss of 30 percent. Losses alone do not make the
  // phase fail.
  f.holdFor = 1300ms;
  node->setFaults(f);
  speedTestPlan p = plan();
  auto client = speedTestHTTPClientWith(testing::directDialer(), p.certificateSHA256);
  ASSERT_TRUE(client.ok());
  speedTestLatency lat = runSpeedTestLatency(base::background(), client->client, p);
  EXPECT_FALSE(lat.err);
  EXPECT_EQ(lat.samples, 7);
  EXPECT_DOUBLE_EQ(lat.lossPercent, 30.0);
}

TEST_F(SpeedTestMeasure, PingAnsweredWith200EndsInLatencyWithoutTransfers) {
  testbed::nodeDiagnosticsFaults f;
  // A 200 is not the answer a probe looks for, so every probe counts as lost. With no sample at
  // all the run stops before the payload and download requests.
  f.pingStatus = 200;
  node->setFaults(f);
  clientSpeedTestMeasurement m = measure(plan());
  EXPECT_EQ(m.Error, "latency: нода не ответила ни на один диагностический запрос");
  EXPECT_EQ(m.PacketLossPercent, 100);
  EXPECT_EQ(node->record(testID).downloadRequests, 0);
  EXPECT_EQ(node->record(testID).payloadRequests, 0);
}

TEST_F(SpeedTestMeasure, PayloadCutAbove1400IsTheMTUFinding) {
  testbed::nodeDiagnosticsFaults f;
  // Larger bodies arrive cut. The probe reports the largest size that came through whole, here
  // 1400 instead of the 65536 of a healthy path.
  f.truncatePayloadAbove = 1400;
  node->setFaults(f);
  speedTestPlan p = plan();
  auto client = speedTestHTTPClientWith(testing::directDialer(), p.certificateSHA256);
  ASSERT_TRUE(client.ok());
  speedTestPayload r = runSpeedTestPayloadProbe(base::background(), client->client, p);
  EXPECT_EQ(r.maxBytes, 1400);
  EXPECT_EQ(r.status, "possible_mtu_or_path_filtering");
}

TEST_F(SpeedTestMeasure, Upload413EndsThePhaseAndTheRejectedChunkIsNotCounted) {
  testbed::nodeDiagnosticsFaults f;
  f.uploadStatus = 413;
  node->setFaults(f);
  clientSpeedTestMeasurement m = measure(plan());
  EXPECT_EQ(m.Error, "upload: HTTP 413");
  EXPECT_EQ(m.UploadBytes, 0);
  // The download had already finished, so its full count survives the failed upload.
  EXPECT_EQ(m.DownloadBytes, 3000000);
}

TEST_F(SpeedTestMeasure, ShortDownloadChunkNamesBothCounts) {
  testbed::nodeDiagnosticsFaults f;
  // Cuts the first chunk of 1000000 bytes short. Unlike a rejected upload chunk, the part that
  // arrived is counted, and the upload does not start.
  f.truncateDownloadAt = 960000;
  node->setFaults(f);
  clientSpeedTestMeasurement m = measure(plan());
  EXPECT_EQ(m.Error, "download: получено 960000 из 1000000 байт");
  EXPECT_EQ(m.DownloadBytes, 960000);
  EXPECT_EQ(m.UploadBytes, 0);
}

TEST_F(SpeedTestMeasure, PinMismatchCompletesNoRequest) {
  testbed::nodeDiagnosticsFaults f;
  f.wrongCertificate = true;
  node->setFaults(f);
  speedTestPlan p = plan();
  p.certificateSHA256 = node->pin();
  clientSpeedTestMeasurement m = measure(p);
  EXPECT_EQ(m.Error, "latency: нода не ответила ни на один диагностический запрос");
  testbed::nodeDiagnosticsRecord rec = node->record(testID);
  // The counters are added up, so a single request of these kinds reaching the node would fail the
  // check. The connection has to break off before any request is sent.
  EXPECT_EQ(rec.pings + rec.refused + rec.payloadRequests + rec.downloadRequests, 0);
}

TEST_F(SpeedTestMeasure, PinMismatchNamesTheCertificate) {
  testbed::nodeDiagnosticsFaults f;
  f.wrongCertificate = true;
  node->setFaults(f);
  speedTestPlan p = plan();
  auto client = speedTestHTTPClientWith(testing::directDialer(), node->pin());
  ASSERT_TRUE(client.ok());
  // Sends one request directly, because the full measurement reports only that no probe was
  // answered and hides the cause.
  httpTransportRequest req;
  req.url = p.pingURL;
  auto resp = client->client.send(req);
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().message().find("SHA-256 отпечаток сертификата ноды не совпал"),
            std::string::npos)
      << resp.error().message();
}

TEST_F(SpeedTestMeasure, RefusedTokenCountsNoProbe) {
  testbed::nodeDiagnosticsFaults f;
  f.refuseToken = true;
  node->setFaults(f);
  clientSpeedTestMeasurement m = measure(plan());
  EXPECT_EQ(m.Error, "latency: нода не ответила ни на один диагностический запрос");
  // The error text is the same as for a wrong certificate, but here the requests did reach the
  // node and were turned down.
  EXPECT_GT(node->record(testID).refused, 0);
}

TEST_F(SpeedTestMeasure, CancelledContextEndsAPacedDownloadAtOnce) {
  node->setRates(8000000, 0);  // 1 MB/s: a 150 MB phase would take minutes
  speedTestPlan p = plan();
  p.downloadLimitBytes = 150000000;
  // At 1 MB/s a single chunk takes 25 s, so the cancel falls inside the first one. A count below
  // 25000000 then shows that the chunk was cut and not read to its end.
  p.downloadChunkBytes = 25000000;
  auto client = speedTestHTTPClientWith(testing::directDialer(), p.certificateSHA256);
  ASSERT_TRUE(client.ok());
  auto [ctx, cancel] = base::withCancel(base::background());
  std::thread stopper([&, c = cancel] {
    // Cancels once bytes flow; waits on the node's count, not on time.
    while (node->record(testID).downloadBytes < 200000) std::this_thread::sleep_for(5ms);
    c();
  });
  speedTestTransfer r = runSpeedTestDownload(ctx, client->client, p);
  // The thread uses the node and the cancel function by way of this scope, so it must end before
  // they do.
  stopper.join();
  EXPECT_TRUE(r.err);
  EXPECT_LT(r.bytes, 25000000);
}

TEST(SpeedTestMetrics, RatesAndTheOneMillisecondFloor) {
  EXPECT_EQ(elapsedMilliseconds(std::chrono::steady_clock::now()), 1);
  // 25000000 bytes are 200000000 bits, and over 1000 ms that is 200 Mbit/s. The floor of 1 ms
  // keeps a transfer too short to time from dividing by zero.
  EXPECT_DOUBLE_EQ(rateMbps(25000000, 1000), 200.0);
  EXPECT_DOUBLE_EQ(rateMbps(0, 1000), 0.0);
  speedTestRate r = speedTestMetrics(0, std::chrono::steady_clock::now());
  EXPECT_EQ(r.durationMS, 1);
  EXPECT_EQ(r.mbps, 0);
}

TEST(SpeedTestPlanOverride, ShrinksOnlyAndKeepsWhatItCannotRead) {
  const speedTestPlan real = speedTestPlanFor({});
  struct row {
    const char* text;
    int64_t downLimit, downChunk, upLimit, upChunk;
    std::chrono::milliseconds phase;
  } rows[] = {
      {"", 150000000, 25000000, 30000000, 2000000, 4000ms},
      {"4000000,2000000,,1000000,500", 4000000, 2000000, 30000000, 1000000, 500ms},
      {"999999999999,x,-5,0,9000", 150000000, 25000000, 30000000, 2000000, 4000ms},
      {" 1000 , 500", 1000, 500, 30000000, 2000000, 4000ms},
  };
  for (const row& r : rows) {
    speedTestPlan p = shrinkSpeedTestPlan(real, r.text);
    EXPECT_EQ(p.downloadLimitBytes, r.downLimit) << r.text;
    EXPECT_EQ(p.downloadChunkBytes, r.downChunk) << r.text;
    EXPECT_EQ(p.uploadLimitBytes, r.upLimit) << r.text;
    EXPECT_EQ(p.uploadChunkBytes, r.upChunk) << r.text;
    EXPECT_EQ(p.phaseDuration, r.phase) << r.text;
  }
}

TEST(SpeedTestHTTPClient, MalformedPinRefused) {
  auto c = speedTestHTTPClientWith(testing::directDialer(), "abc");
  // The pin is checked when the client is built, so a malformed one fails before any request is
  // made.
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "некорректный отпечаток сертификата ноды");
}

TEST(SpeedTestHTTPClient, NoWayIntoTheTunnelDialsNothing) {
  auto c = speedTestHTTPClient({}, std::string(64, 'a'));
  // Building the client without a tunnel path succeeds; the missing path is reported on the first
  // send. There must be no fall back to a direct connection.
  ASSERT_TRUE(c.ok());
  httpTransportRequest req;
  req.url = "https://192.0.2.80:1/api";
  auto resp = c->client.send(req);
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().message().find("нет пути в VPN-туннель для диагностики"),
            std::string::npos)
      << resp.error().message();
}

// The proxy is never reached: the forward dial only waits for the end of the
// context it is given, so it ends only if that is the call's.
TEST(SpeedTestProxyDialer, NoDialOutlivesTheCall) {
  struct dialCase {
    const char* name;
    std::chrono::nanoseconds limit;  // of the call; 0: the caller gives up mid-dial
    base::Error want;
  } cases[] = {
      {"the caller gives up", 0ns, base::errCanceled()},
      {"the call's deadline passes", 1ms, base::errDeadlineExceeded()},
  };
  for (const dialCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Named apart: clang 14 cannot capture a structured binding in a lambda.
    auto limited = c.limit > 0ns ? base::withTimeout(base::background(), c.limit)
                                 : base::withCancel(base::background());
    base::ContextPtr ctx = limited.first;
    std::function<void()> cancel = limited.second;
    auto ended = std::make_shared<std::atomic<int>>(0);
    bool givesUp = c.limit == 0ns;
    auto forward = [ended, givesUp, cancel](const base::ContextPtr& dialCtx, const std::string&,
                                            const std::string&) -> base::Result<dialedConn> {
      // Its destructor counts the end of the dial on whichever path it returns. The counter is
      // shared, so it stays valid even if a dial were to outlast this loop pass.
      struct endMark {
        std::shared_ptr<std::atomic<int>> n;
        ~endMark() { n->fetch_add(1); }
      } mark{ended};
      // Cancelling from inside the dial makes sure the call is already under way when the caller
      // gives up.
      if (givesUp) cancel();
      dialCtx->wait();
      return dialCtx->err();
    };
    auto got = speedTestProxyDialer("127.0.0.1:1080", forward)(ctx, "node.test", "443");
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::is(got.error(), c.want)) << got.error().message();
    // The dial must have ended by the time the call returns, not merely have been left behind.
    EXPECT_EQ(ended->load(), 1);
    cancel();
  }
}

}  // namespace
}  // namespace tessaline
