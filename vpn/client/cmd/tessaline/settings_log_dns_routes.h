// The one stored setting the log export needs before the settings store
// takes it over: "log_dns_routes" of settings.json.
#pragma once

namespace tessaline {

// True only when settings.json of the application data folder holds
// "log_dns_routes": true; a missing or unreadable file, invalid JSON or a
// value of another type mean off.
bool loadLogDNSRoutesSetting();

}  // namespace tessaline
