// The account as the account service reports it to the account dialog: the
// subscription, the traffic of the whole account and every bound device.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/account/account_http.h"

namespace tessaline {

struct accountDevice {
  std::string ID;
  std::string Name;
  std::string ClientType;
  std::string OS;
  std::string ClientVersion;
  bool Enabled = false;
  bool Current = false;
  bool Connected = false;
  std::string ActiveProtocols;
  int64_t DownloadBytes = 0;
  int64_t UploadBytes = 0;

  bool operator==(const accountDevice&) const = default;
};

struct accountPlan {
  std::string ID;
  std::string Name;
  int64_t PriceMinor = 0;
  std::string Currency;

  bool operator==(const accountPlan&) const = default;
};

struct accountOverview {
  std::string Name;
  std::string Tariff;
  std::string SubscriptionExpiresAt;
  int64_t SubscriptionDaysRemaining = 0;
  bool SubscriptionUnlimited = false;
  int64_t DownloadBytes = 0;
  int64_t UploadBytes = 0;
  std::vector<accountDevice> Devices;
  std::vector<accountPlan> Plans;

  bool operator==(const accountOverview&) const = default;
};

// Go's decoding rules: absent keys and null keep zero values, a value of the
// wrong type fails.
base::Result<accountOverview> accountOverviewFromJson(const nlohmann::json& doc);

base::Result<accountOverview> fetchAccountOverview(const std::string& gateway,
                                                   const std::string& pin,
                                                   const std::string& token);

}  // namespace tessaline
