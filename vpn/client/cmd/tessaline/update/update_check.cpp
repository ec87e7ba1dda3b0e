/*
 * Runs one update check from manifest to logged outcome. A fetched manifest leads either to a
 * download or to clearing out earlier downloads, and both change the folder through the
 * coordinator's mutate, which refuses once the lease is no longer current. The lease is completed
 * last, and a check that lost its place returns without logging.
 */
#include "vpn/client/cmd/tessaline/update/update_check.h"

#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/update/update_download.h"
#include "vpn/client/cmd/tessaline/update/update_signature_windows.h"
#include "vpn/client/cmd/tessaline/update/update_version.h"

namespace tessaline {

updateCheckOutcome runUpdateCheck(updateCheckCoordinator& checks, const updateCheckLease& lease,
                                  const std::string& gateway, const std::string& pin) {
  updateCheckOutcome out;
  auto fetched = fetchUpdateManifestContext(lease.ctx, gateway, pin);
  std::string refusal;
  if (!fetched.ok()) {
    out.err = fetched.error();
  } else {
    out.manifest = *fetched;
    base::Error offer =
        out.manifest.UpdateAvailable ? checkReleaseOffer(out.manifest) : base::Error();
    if (offer) {
      // The service's flag is a hint: a release that is not newer, or not
      // for this platform, is no update.
      refusal = updateRefusalReason(offer);
      out.manifest.UpdateAvailable = false;
    }
    if (out.manifest.UpdateAvailable) {
      auto commit = [&](const updateCommitStep& step) { return checks.mutate(lease, step); };
      auto downloaded = downloadUpdateContext(lease.ctx, gateway, pin, commit, out.manifest);
      if (downloaded.ok()) {
        out.path = *downloaded;
      } else {
        out.err = downloaded.error();
        // An empty reason means an ordinary failure, not a refusal: UpdateAvailable then stays
        // true, with err set and no path.
        refusal = updateRefusalReason(out.err);
        if (!refusal.empty()) out.manifest.UpdateAvailable = false;
      }
    } else {
      out.err = checks.mutate(lease, [] {
        cleanupAllDownloadedUpdates();
        return base::Error();
      });
    }
  }
  // Called on failure too, since the coordinator accepts no new check while this one counts as
  // running.
  out.current = checks.complete(lease);
  if (!out.current) return out;
  if (!refusal.empty()) {
    diagnosticLogf("update release refused; reason=%s current=%s latest=%s", refusal,
                   clientVersion(), out.manifest.LatestVersion);
  }
  if (out.err) {
    diagnosticLogf("update check failed: %v", out.err);
  } else if (out.manifest.UpdateAvailable) {
    diagnosticLogf("update available; current=%s latest=%s downloaded=%t", clientVersion(),
                   out.manifest.LatestVersion, !out.path.empty());
  } else {
    diagnosticLogf("update check succeeded; current=%s latest=%s available=%t", clientVersion(),
                   out.manifest.LatestVersion, out.manifest.Available);
  }
  return out;
}

}  // namespace tessaline
