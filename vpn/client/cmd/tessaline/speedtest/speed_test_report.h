// What a finished speed test tells the user and the diagnostic log: the MTU
// reported with the test, the values of the dialog's cards, the channel and
// node details, the preliminary diagnosis by fixed thresholds, and the one
// summary line of the log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vpn/client/cmd/tessaline/common/server_config.h"
#include "vpn/client/cmd/tessaline/speedtest/speed_test_records.h"

namespace tessaline {

// An AmneziaWG tunnel's amneziawg_mtu when from 1280 to 1420, else the
// server's mtu when from 1280 to 1500, else 1360.
int64_t speedTestConfiguredMTU(std::string_view transport, const serverConfig& server);

// "%.1f" of the value, or "—" when it was not measured.
std::string formatSpeedMetricAvailable(bool available, double value);
std::string formatConfiguredMTU(int64_t mtu);
std::string formatPayloadProbe(std::string_view status, int64_t largest);
std::string formatTrafficControlResult(std::string_view status, std::string_view summary);

// Lines joined with CRLF.
std::string formatSpeedTestDetails(const clientSpeedTestFinishResponse& r);
std::string formatSpeedTestAnalysis(const clientSpeedTestFinishResponse& r);

void logCoordinatedSpeedTestResult(std::string_view protocol, const serverConfig& server,
                                   const clientSpeedTestFinishResponse& r);

}  // namespace tessaline
