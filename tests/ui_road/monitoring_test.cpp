// The connected tunnel's monitoring ends with the client state that started
// it: nothing of it runs on, or holds the tunnel, once the state is gone.
#include <memory>

#include <gtest/gtest.h>

#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"
#include "vpn/client/cmd/tessaline/ui/monitoring_windows.h"

namespace tessaline::uitest {
namespace {

// The internet check asks the worker (its domains-only form), so nothing
// leaves the machine.
TEST(Monitoring, EndsWithTheClientState) {
  auto t = std::make_shared<tunnel>();
  std::weak_ptr<tunnel> watched = t;
  {
    clientUI ui;
    ui.settings.TrafficMode = "only_domains";
    startMonitoring(ui, std::move(t));
  }
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace tessaline::uitest
