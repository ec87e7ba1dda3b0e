// The release the account service publishes for one update platform.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace tessaline
