// The texts of the account dialog made from the account overview: heading,
// subscription line, device lines and the dialog's height for its devices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vpn/client/cmd/tessaline/account/account_overview.h"
#include "vpn/client/cmd/tessaline/account/login.h"

namespace tessaline {

std::string accountHeading(const accountOverview& overview);
std::string accountSubscriptionLine(const accountOverview& overview, wallClock::time_point now);

// The name, marked when it is the device that asks.
std::string accountDeviceTitle(const accountDevice& device);
// Client type, system and version that are known, then whether it is enabled.
std::string accountDeviceClientLine(const accountDevice& device);
// Traffic both ways, then the live session and its transports.
std::string accountDeviceTrafficLine(const accountDevice& device);
// The question of the removal box.
std::string accountDeviceRemovalQuestion(const accountDevice& device);

struct trafficTotals {
  int64_t download = 0;
  int64_t upload = 0;
};
// The device that asks; zero when the overview marks none.
trafficTotals thisDeviceTraffic(const accountOverview& overview);

// Grows with the devices, up to the height a screen of the smallest
// supported size still shows whole.
int accountDialogMinimumHeight(size_t deviceCount);

}  // namespace tessaline
