#include <gtest/gtest.h>

#include <stdexcept>

#include "process_runner.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/process_entry.h"

namespace tessaline {
namespace {

using testing::simulatedHost;

// The client's steps with fakes in the slots; the log is the real one.
class ExitGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [k, v] : host_.env()) setenv(k.c_str(), v.c_str(), 1);
    initDiagnosticLog("gui");
    ops_.stackTrace = [] { return std::string("frame0\nframe1"); };
    ops_.showError = [this](const std::string& title, const std::string& text) {
      order_.push_back("box:" + title + ":" + text);
      logAtBox_ = messages();
      boxSawClosedInstance_ = instance_ && !instance_->event() && !instance_->mutex();
    };
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& e : host_.logEvents()) {
      if (e.rfind("[gui] process started", 0) == 0) continue;
      out.push_back(e.substr(std::string("[gui] ").size()));
    }
    return out;
  }

  simulatedHost host_;
  interactiveClientOps ops_;
  std::vector<std::string> order_;
  std::shared_ptr<guiInstance> instance_;
  std::vector<std::string> logAtBox_;
  bool boxSawClosedInstance_ = false;
};

TEST_F(ExitGuard, FaultIsLoggedThenShownThenExitLogged) {
  // Handles that are not real: Close only has to zero them.
  instance_ = std::make_shared<guiInstance>(nullptr, nullptr);
  ops_.acquireInstance = [this]() -> base::Result<guiInstanceResult> {
    instance_ = std::make_shared<guiInstance>(reinterpret_cast<win::HANDLE>(0x7001),
                                              reinterpret_cast<win::HANDLE>(0x7002));
    return guiInstanceResult{instance_, true};
  };
  ops_.runGUI = [](std::shared_ptr<guiInstance>) { throw std::runtime_error("window exploded"); };
  runInteractiveClient(ops_);

  auto lines = messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "gui panic; recovered=window exploded stack=\"frame0\\nframe1\"");
  EXPECT_EQ(lines[1], "gui process exiting");
  ASSERT_EQ(order_.size(), 1u);
  EXPECT_EQ(order_[0],
            "box:Korvestane VPN:Приложение аварийно завершило работу. Подробности сохранены в "
            "журнале диагностики.");
  EXPECT_TRUE(boxSawClosedInstance_);
  // The fault is on record before the box shows; the exit line comes after it.
  ASSERT_EQ(logAtBox_.size(), 1u);
  EXPECT_EQ(logAtBox_[0], lines[0]);
}

TEST_F(ExitGuard, InstanceCheckFailureShowsItsError) {
  ops_.acquireInstance = []() -> base::Result<guiInstanceResult> {
    return base::errorf("create GUI mutex: %w", base::winError(5));
  };
  bool ran = false;
  ops_.runGUI = [&](std::shared_ptr<guiInstance>) { ran = true; };
  runInteractiveClient(ops_);
  EXPECT_FALSE(ran);
  ASSERT_EQ(order_.size(), 1u);
  EXPECT_EQ(order_[0],
            "box:Korvestane VPN:Не удалось проверить запущенный экземпляр: create GUI mutex: "
            "Access is denied.");
  EXPECT_EQ(messages(), std::vector<std::string>{"gui process exiting"});
}

TEST_F(ExitGuard, NormalEndClosesInstance) {
  ops_.acquireInstance = [this]() -> base::Result<guiInstanceResult> {
    instance_ = std::make_shared<guiInstance>(reinterpret_cast<win::HANDLE>(0x7001),
                                              reinterpret_cast<win::HANDLE>(0x7002));
    return guiInstanceResult{instance_, true};
  };
  ops_.runGUI = [](std::shared_ptr<guiInstance>) {};
  runInteractiveClient(ops_);
  EXPECT_EQ(instance_->event(), nullptr);
  EXPECT_EQ(instance_->mutex(), nullptr);
  EXPECT_TRUE(order_.empty());
  EXPECT_EQ(messages(), std::vector<std::string>{"gui process exiting"});
}

TEST_F(ExitGuard, PrimaryWithoutInstanceObjectStillEndsCleanly) {
  ops_.acquireInstance = []() -> base::Result<guiInstanceResult> {
    return guiInstanceResult{nullptr, true};
  };
  bool ran = false;
  ops_.runGUI = [&](std::shared_ptr<guiInstance> instance) {
    ran = true;
    EXPECT_EQ(instance, nullptr);
  };
  runInteractiveClient(ops_);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(order_.empty());
  EXPECT_EQ(messages(), std::vector<std::string>{"gui process exiting"});
}

}  // namespace
}  // namespace tessaline
