// The account service's two calls of a speed test, and the checks of the
// start answer that the client, the hand-off and the worker each apply.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/account/account_http.h"
#include "vpn/client/cmd/tessaline/speedtest/speed_test_records.h"

namespace tessaline {

// Plain HTTP to a loopback node is a test tool: release builds refuse it.
base::Error validateClientSpeedTestStart(std::string_view testID, std::string_view nodeDataURL,
                                         std::string_view certificateSHA256,
                                         std::string_view accessToken);
base::Error validateClientSpeedTestStartFor(std::string_view testID, std::string_view nodeDataURL,
                                            std::string_view certificateSHA256,
                                            std::string_view accessToken, bool allowPlainLoopback);

// The parts of a node data address the checks and the measurement need.
struct nodeDataAddress {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  std::string port;    // empty when the address names none
  std::string path;    // as written
};
// Refuses what the checks refuse before the scheme test: no host, opaque
// part, user information, query or fragment, or a malformed authority.
base::Result<nodeDataAddress> parseNodeDataAddress(std::string_view url);

// Exactly 24 lower-case hexadecimal digits once trimmed.
bool validSpeedTestID(std::string_view id);

base::Result<clientSpeedTestStartResponse> startClientSpeedTestWith(
    const httpTransport& transport, const std::string& gateway, const std::string& fingerprint,
    const std::string& token, const std::string& serverID, const std::string& protocol);
base::Result<clientSpeedTestStartResponse> startClientSpeedTest(const std::string& gateway,
                                                                const std::string& fingerprint,
                                                                const std::string& token,
                                                                const std::string& serverID,
                                                                const std::string& protocol);

// The record comes back also with an error: zero or partly filled then.
base::Result<clientSpeedTestFinishResponse> finishClientSpeedTestWith(
    const httpTransport& transport, const std::string& gateway, const std::string& fingerprint,
    const std::string& token, const std::string& testID, const clientSpeedTestMeasurement& client);
base::Result<clientSpeedTestFinishResponse> finishClientSpeedTest(
    const std::string& gateway, const std::string& fingerprint, const std::string& token,
    const std::string& testID, const clientSpeedTestMeasurement& client);

}  // namespace tessaline
