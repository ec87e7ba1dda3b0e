/*
 * Turns the account overview into display lines and a dialog height, without touching widgets or
 * shared state. Text that comes from the service goes through serviceTextLine, with a length limit
 * for the device fields, before fixed words are joined to it.
 */
#include "vpn/client/cmd/tessaline/dialogs/account_device_text.h"

#include <algorithm>
#include <vector>

#include "base/strings.h"
#include "vpn/client/cmd/tessaline/dialogs/service_text.h"
#include "vpn/client/cmd/tessaline/ui/status_windows.h"

namespace tessaline {
namespace {

// Short enough that a device row keeps its one-line texts within a dialog of
// reasonable width.
constexpr size_t kNameLimit = 40;
constexpr size_t kPartLimit = 24;
constexpr size_t kProtocolsLimit = 40;

}  // namespace

std::string accountHeading(const accountOverview& overview) {
  return serviceTextLine(overview.Name);
}

std::string accountSubscriptionLine(const accountOverview& overview, wallClock::time_point now) {
  // Borrows the sign-in answer's own wording by filling in just the name and subscription fields.
  loginResponse answer;
  answer.Name = overview.Name;
  answer.Tariff = overview.Tariff;
  answer.SubscriptionExpiresAt = overview.SubscriptionExpiresAt;
  answer.SubscriptionDaysRemaining = overview.SubscriptionDaysRemaining;
  answer.SubscriptionUnlimited = overview.SubscriptionUnlimited;
  return serviceTextLine(answer.subscriptionText(now));
}

std::string accountDeviceTitle(const accountDevice& device) {
  std::string title = serviceTextLine(device.Name, kNameLimit);
  // Added after the name is cut, so a long name cannot push the mark out.
  if (device.Current) title += " · это устройство";
  return title;
}

std::string accountDeviceClientLine(const accountDevice& device) {
  std::vector<std::string> parts;
  auto add = [&](const std::string& raw, std::string_view prefix) {
    std::string part = serviceTextLine(raw, kPartLimit);
    // Checked before the prefix is added, so an unknown version leaves no lone "v". With only the
    // system known, an enabled device reads "Windows · Активно".
    if (part.empty() || part == "—") return;
    parts.push_back(std::string(prefix) + part);
  };
  add(device.ClientType, "");
  add(device.OS, "");
  add(device.ClientVersion, "v");
  std::string line = parts.empty() ? "Тип клиента не определён" : base::joinStrings(parts, " · ");
  return line + " · " + (device.Enabled ? "Активно" : "Неактивно");
}

std::string accountDeviceTrafficLine(const accountDevice& device) {
  std::string line =
      "↓ " + formatBytes(device.DownloadBytes) + " · ↑ " + formatBytes(device.UploadBytes);
  if (device.Connected) line += " · подключено";
  std::string protocols = serviceTextLine(device.ActiveProtocols, kProtocolsLimit);
  if (!protocols.empty()) line += " · " + protocols;
  return line;
}

std::string accountDeviceRemovalQuestion(const accountDevice& device) {
  return "Удалить устройство «" + serviceTextLine(device.Name, kNameLimit) +
         "»? Его VPN-сессия будет завершена, а приложение выйдет из аккаунта. Для повторной "
         "привязки потребуется перейти по ссылке из письма. История трафика аккаунта сохранится.";
}

trafficTotals thisDeviceTraffic(const accountOverview& overview) {
  for (const accountDevice& d : overview.Devices) {
    // The first device marked current wins.
    if (d.Current) return {d.DownloadBytes, d.UploadBytes};
  }
  return {};
}

int accountDialogMinimumHeight(size_t deviceCount) {
  constexpr size_t kBase = 360, kPerDevice = 90, kMost = 690;
  // (690 - 360) / 90 + 1 = 4 rows already reach the cap, so larger counts are clamped before
  // multiplying and cannot overflow. Three devices give 360 + 270 = 630; four would give 720 and
  // are held at 690.
  size_t rows = std::min(deviceCount, (kMost - kBase) / kPerDevice + 1);
  return static_cast<int>(std::min(kBase + kPerDevice * rows, kMost));
}

}  // namespace tessaline
