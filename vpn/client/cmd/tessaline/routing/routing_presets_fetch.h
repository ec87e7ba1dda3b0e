// The conditional fetch of the routing preset catalogue from the account
// service. Every answer is validated before it may replace the cache, the
// service may not change a catalogue's content under the same revision,
// and whatever goes wrong the caller gets the cached catalogue back.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/account/account_http.h"
#include "vpn/client/cmd/tessaline/routing/routing_presets_catalog.h"

namespace tessaline {

inline constexpr size_t kRoutingPresetCatalogBodyLimit = 262144;
inline constexpr size_t kRoutingPresetErrorBodyLimit = 4096;
inline constexpr std::chrono::seconds kRoutingPresetFetchTimeout{10};

// The service sent other content under the revision the cache already has.
const base::Error& errRoutingPresetCatalogueRevisionReused();

using routingPresetClock = std::function<std::chrono::system_clock::time_point()>;

struct routingPresetFetchResult {
  routingPresetCatalog catalog;  // the current one, or the cached one on failure
  bool validated = false;        // the service confirmed the catalogue
  base::Error err;
};

routingPresetFetchResult fetchRoutingPresetCatalogWith(const httpTransport& transport,
                                                       const routingPresetClock& now,
                                                       const std::string& gateway,
                                                       const std::string& fingerprint,
                                                       const std::string& token);
// On the shared control-plane client and the system clock.
routingPresetFetchResult fetchRoutingPresetCatalog(const std::string& gateway,
                                                   const std::string& fingerprint,
                                                   const std::string& token);

}  // namespace tessaline
