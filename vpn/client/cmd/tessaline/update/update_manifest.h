// The release the account service publishes for one update platform, and
// the request that asks for it.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "vpn/client/cmd/tessaline/account/account_http.h"

namespace tessaline {

// Every member is optional in the answer; an absent one stays empty or zero.
struct updateManifest {
  std::string Platform;                 // "platform"
  std::string LatestVersion;            // "latest_version"
  std::string MinimumSupportedVersion;  // "minimum_supported_version"
  bool Available = false;               // "available"
  bool UpdateAvailable = false;         // "update_available"
  bool UpdateRequired = false;          // "update_required"
  std::string ReleasedAt;               // "released_at"
  int64_t SizeBytes = 0;                // "size_bytes"; 0 or less: unknown
  std::string SHA256;                   // "sha256"
  std::string DownloadURL;              // "download_url"

  bool operator==(const updateManifest&) const = default;
};

inline constexpr size_t kUpdateManifestLimit = 65536;

// The exchange the update calls make; tests may put another in its place.
httpTransport& updateTransport();

// The manifest for this build's platform and version at the gateway, under
// ctx (null: only the client's 20 s limit).
base::Result<updateManifest> fetchUpdateManifestContext(const base::ContextPtr& ctx,
                                                        const std::string& gateway,
                                                        const std::string& pin);
base::Result<updateManifest> fetchUpdateManifest(const std::string& gateway,
                                                 const std::string& pin);

// Whether current still publishes exactly the release pending names.
base::Error validateCurrentUpdateManifest(const updateManifest& pending,
                                          const updateManifest& current);

// The refusal of a release that this build must not take whatever the
// service says: not newer than this build, or for another platform.
base::Error checkReleaseOffer(const updateManifest& manifest);

}  // namespace tessaline
