// Calls of the account service that carry no account token: sign-in with the
// device identity, registration and the confirmation mail's status, with the
// turning of a refused sign-in into a precise error and the subscription line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/account/account_http.h"
#include "vpn/client/cmd/tessaline/common/server_config.h"

namespace tessaline {

using wallClock = std::chrono::system_clock;

// Answer of the sign-in and of the session refresh.
struct loginResponse {
  std::string Name;
  std::string Tariff;
  std::string SubscriptionExpiresAt;
  int64_t SubscriptionDaysRemaining = 0;
  bool SubscriptionUnlimited = false;
  bool VPNAccess = false;
  std::string AccessStatus;
  std::vector<serverConfig> Servers;
  std::vector<std::string> AutomaticServerOrder;
  std::string APIVersion;
  int64_t ConfigSchemaVersion = 0;
  std::string MinimumClientVersion;
  std::string RecommendedClientVersion;
  bool UpdateRequired = false;
  std::string ResolverToken;
  std::string AccountToken;
  std::string ConfigRevision;
  bool ConfigUnchanged = false;

  bool hasVPNAccess(wallClock::time_point now = wallClock::now()) const;
  std::string subscriptionText(wallClock::time_point now) const;

  bool operator==(const loginResponse&) const = default;
};

base::Result<loginResponse> loginResponseFromJson(const nlohmann::json& doc);
nlohmann::ordered_json loginResponseToJson(const loginResponse& response);

// Device fields of the sign-in request.
struct loginDeviceInfo {
  std::string DevicePublicKey;  // X25519, standard Base64
  std::string InstallationID;
  std::string DeviceName;
  std::string DeviceType = "desktop";
  std::string OS = "Windows";
  std::string ClientVersion;  // empty: this build's version
};

// What is read from any refused sign-in; every member optional.
struct loginErrorPayload {
  std::string Error;
  std::string Code;
  std::string Status;
  std::string Message;
  std::string DeliveryID;
  std::string MaskedEmail;
  std::string MailState;
  std::string DeliveryState;
  std::string MailDeliveryState;
  std::string EmailState;
  int64_t RetryAfterSeconds = 0;
};

// Decoded leniently: a malformed body leaves the payload (partly) empty.
loginErrorPayload decodeLoginErrorPayload(std::string_view body);

// A sign-in that needs the owner to confirm the device by e-mail. Matches
// errDeviceReactivationRequired, and errAccountSessionRevoked when Legacy.
class deviceReactivationRequiredError : public base::ErrorNode {
 public:
  std::string Code;
  std::string DeliveryID;
  std::string MaskedEmail;
  std::string DeliveryState;
  wallClock::duration RetryAfter{};  // zero or negative: unknown
  bool Legacy = false;

  std::string Error() const;
  bool Is(const base::Error& target) const;

  std::string message() const override { return Error(); }
  std::vector<base::Error> causes() const override;
};

struct registrationResult {
  std::string Message;
  std::string DeliveryID;
};

struct mailDeliveryStatus {
  std::string State;
  std::string Message;
};

base::Result<loginResponse> loginWithInstallationIDWith(
    const httpTransport& transport, const std::string& gateway, const std::string& name,
    const std::string& password, const std::string& pin, const loginDeviceInfo& device);
base::Result<loginResponse> loginWithInstallationID(const std::string& gateway,
                                                    const std::string& name,
                                                    const std::string& password,
                                                    const std::string& pin,
                                                    const loginDeviceInfo& device);

base::Result<registrationResult> registerAccountDetailedWith(
    const httpTransport& transport, const std::string& gateway, const std::string& pin,
    const std::string& name, const std::string& email, const std::string& password);
base::Result<registrationResult> registerAccountDetailed(const std::string& gateway,
                                                         const std::string& pin,
                                                         const std::string& name,
                                                         const std::string& email,
                                                         const std::string& password);

base::Result<mailDeliveryStatus> registrationMailStatusWith(const httpTransport& transport,
                                                            const std::string& gateway,
                                                            const std::string& pin,
                                                            const std::string& deliveryID);
base::Result<mailDeliveryStatus> registrationMailStatus(const std::string& gateway,
                                                        const std::string& pin,
                                                        const std::string& deliveryID);

std::string normalizeLoginErrorCode(std::string_view code);
// Nil, or a deviceReactivationRequiredError.
base::Error loginDeviceReactivationError(int status, const httpHeaders& headers,
                                         std::string_view body,
                                         wallClock::time_point now = wallClock::now());
std::string loginResponseErrorCode(const httpHeaders& headers, const loginErrorPayload& payload);
bool isDeviceReactivationCode(std::string_view code);
bool loginDeviceKeyConflict(const httpHeaders& headers, std::string_view body,
                            const loginErrorPayload& payload);
std::string loginResponseMessage(std::string_view body, const loginErrorPayload& payload);

// Seconds, or one of the three HTTP date forms; zero when none or past.
wallClock::duration parseRetryAfter(std::string_view text, wallClock::time_point now);
std::string formatRetryAfter(wallClock::duration delay);

std::string formatSubscriptionText(std::string_view tariff, std::string_view expiresAt,
                                   int64_t daysRemaining, bool unlimited,
                                   wallClock::time_point now);

// RFC 3339 date-time (fractional seconds allowed); nullopt when it does not parse.
std::optional<wallClock::time_point> parseRFC3339(std::string_view text);
// Go's url.PathEscape and url.QueryEscape.
std::string escapePathSegment(std::string_view s);
std::string escapeQueryValue(std::string_view s);

}  // namespace tessaline
