// The hand-off with the real worker: its files go as they are read and when
// the worker stops, and a node that dies mid-test ends the client's wait
// with the change of tunnel, long before the wait's limit.
#include <signal.h>

#include <filesystem>
#include <future>

#include "speed_road_fixture.h"

namespace tessaline::speedroad {
namespace {

namespace fs = std::filesystem;

bool gone(const std::string& path) {
  return !fs::exists(fs::symlink_status(path));
}

using SpeedHandOffRoad = speedRoadFixture;

TEST_F(SpeedHandOffRoad, FilesGoAfterTheReadAndWhenTheWorkerStops) {
  auto t = connect(node(0, "node"));
  ASSERT_TRUE(t);
  speedOutcome o = measureThrough(*t);
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(gone(t->speedRequestPath));
  EXPECT_TRUE(gone(t->speedResultPath));
  // The worker's log names the test, its path and the limits it ran with.
  auto logged = [this](const std::string& head) {
    for (const auto& line : logMessages())
      if (line.rfind(head, 0) == 0) return true;
    return false;
  };
  EXPECT_TRUE(logged("speed test started; test_id=" + o.id +
                     " connection=node · AmneziaWG 2.0 path=native_wintun configured_mtu=1400 "
                     "target=selected_node download_limit_bytes=4000000 "
                     "upload_limit_bytes=4000000"));
  EXPECT_TRUE(
      logged("speed test finished; test_id=" + o.id +
             " connection=node · AmneziaWG 2.0 path=native_wintun download_bytes=4000000 "));

  // What a stopping worker finds is removed with it, whoever left it.
  std::ofstream(t->speedResultPath) << R"({"test_id":"stale"})";
  std::ofstream(t->speedRequestPath) << "{}";
  base::Error stopped = Stop(*t);
  ASSERT_FALSE(stopped) << stopped.message();
  EXPECT_TRUE(gone(t->speedRequestPath));
  EXPECT_TRUE(gone(t->speedResultPath));
}

class SpeedNodeLossRoad : public speedRoadFixture {
 protected:
  // A slow pace keeps the download going when the node dies.
  speedForm form() const override { return {4000000, "4000000,2000000,4000000,2000000"}; }
};

TEST_F(SpeedNodeLossRoad, NodeKilledMidTestEndsTheWaitWithTheChangeOfTunnel) {
  // tick, readiness poll and limit, handshake age, the four health intervals
  healthTargetAndSchedule("250,250,3000,2000,500,500,500,500");
  if (HasFatalFailure()) return;
  const serverConfig a = node(0, "node-a");
  const serverConfig b = node(1, "node-b");
  auto t = connect(a, {b});
  ASSERT_TRUE(t);
  ASSERT_EQ(t->Status(), roadtest::upStatus("node-a"));

  diag_->setRates(form().rate, form().rate);
  const std::string id = newTestID();
  const std::string token = diag_->issue(id);
  const auto began = std::chrono::steady_clock::now();
  auto running = std::async(std::launch::async, [&] {
    return t->RunSpeedTest(id, dataURL(id), diag_->pin(), token, 1400, 90s);
  });
  // Bytes are on their way: the download phase has begun.
  const auto until = began + 60s;
  while (diag_->record(id).downloadBytes == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_GT(diag_->record(id).downloadBytes, 0);
  nodeProcess(0).signal(SIGKILL);

  ASSERT_EQ(running.wait_for(90s), std::future_status::ready);
  auto r = running.get();
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "VPN-транспорт сменился во время теста скорости");
  EXPECT_LT(took, 90s);
  std::printf(
      "node loss to the client's answer: %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_TRUE(waitStatus(t->statusPath, roadtest::upStatus("node-b"), 60s));
  EXPECT_TRUE(gone(t->speedRequestPath));
  EXPECT_TRUE(gone(t->speedResultPath));
}

}  // namespace
}  // namespace tessaline::speedroad
