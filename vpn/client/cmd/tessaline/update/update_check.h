// One update check, as its background thread runs it: the manifest, the
// verified download or the clean-up, each change of the updates folder made
// through the coordinator under the check's lease.
#pragma once

#include <string>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/update/update_check_coordinator.h"
#include "vpn/client/cmd/tessaline/update/update_manifest.h"

namespace tessaline {

struct updateCheckOutcome {
  // The check was still current when it completed: only then is it logged
  // and shown.
  bool current = false;
  // A release this build must not take reads as no update at all.
  updateManifest manifest;
  base::Error err;
  std::string path;  // the verified download, when there is one
};

updateCheckOutcome runUpdateCheck(updateCheckCoordinator& checks, const updateCheckLease& lease,
                                  const std::string& gateway, const std::string& pin);

}  // namespace tessaline
