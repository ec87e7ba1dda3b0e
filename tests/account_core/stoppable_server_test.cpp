// The test HTTPS server's stop, whichever of the stop and the listen loop's
// thread comes first.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "tests/account_core/test_support.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;

class StoppableServerTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    ca_ = std::make_unique<testing::testCA>(root_, "test-root");
    ca_->issue("svc", {"svc.test", {"svc.test"}, {"127.0.0.1"}});
    srv_ = std::make_unique<::testbed::stoppableSSLServer>(ca_->certFile("svc").c_str(),
                                                           ca_->keyFile("svc").c_str());
    srv_->Get("/ping", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("pong", "text/plain");
    });
    port_ = srv_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    srv_.reset();
    ca_.reset();
    TempEnvTest::TearDown();
  }
  // True when the loop ended within the limit. A loop still running is
  // stopped the library's way, so that the test never hangs on it.
  bool loopEnds(std::future<bool>& loop) {
    if (loop.wait_for(20s) == std::future_status::ready) return true;
    srv_->stop();
    return false;
  }

  std::unique_ptr<testing::testCA> ca_;
  std::unique_ptr<::testbed::stoppableSSLServer> srv_;
  int port_ = 0;
};

// The order a loaded machine may give: the test is done with the server
// before the loop's thread first runs. httplib's own stop() does nothing
// then, and the loop would wait in accept for ever.
TEST_F(StoppableServerTest, StopBeforeTheLoopStartsEndsIt) {
  srv_->shutdown();
  auto loop = std::async(std::launch::async, [this] { return srv_->listen_after_bind(); });
  EXPECT_TRUE(loopEnds(loop));
}

TEST_F(StoppableServerTest, StopWakesTheLoopInAccept) {
  auto loop = std::async(std::launch::async, [this] { return srv_->listen_after_bind(); });
  // An answer shows the loop runs; connections queue in the backlog till then.
  httplib::SSLClient client("127.0.0.1", port_);
  client.enable_server_certificate_verification(false);
  client.set_connection_timeout(20s);
  client.set_read_timeout(20s);
  auto res = client.Get("/ping");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->body, "pong");
  srv_->shutdown();
  EXPECT_TRUE(loopEnds(loop));
}

}  // namespace
}  // namespace tessaline
