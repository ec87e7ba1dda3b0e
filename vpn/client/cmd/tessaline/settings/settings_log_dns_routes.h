// The one stored setting the log export needs: "log_dns_routes" of
// settings.json, which the store hands to the log.
#pragma once

namespace tessaline {

// LogDNSRoutes of the stored settings: off when the file is missing,
// unreadable or invalid. Takes the settings lock, so callers must not hold
// the diagnostic log's lock (the store may log under its own).
bool loadLogDNSRoutesSetting();

// Hands the stored setting to the log (at start; saves hand it themselves)
// and returns it.
bool handLogDNSRoutesSettingToLog();

}  // namespace tessaline
