/*
 * Asks the service which release it offers and judges the answer. fetchUpdateManifestContext sends
 * platform and version through the shared transport, decodes the JSON and refuses an offer with
 * missing metadata. Two further checks work on a decoded manifest without any network:
 * validateCurrentUpdateManifest compares a release chosen earlier with a fresh answer, and
 * checkReleaseOffer holds the offer against this build's own platform and version.
 */
#include "vpn/client/cmd/tessaline/update/update_manifest.h"

#include "base/format.h"
#include "base/strings.h"
#include "vpn/client/cmd/tessaline/account/login.h"
#include "vpn/client/cmd/tessaline/account/service_trust.h"
#include "vpn/client/cmd/tessaline/common/account_json.h"
#include "vpn/client/cmd/tessaline/update/update_signature_windows.h"
#include "vpn/client/cmd/tessaline/update/update_version.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;
constexpr auto kManifestTimeout = 20s;

base::Result<updateManifest> decodeManifest(std::string_view body) {
  auto doc = parseJSONDocument(body, jsonTrailing::allowed);
  if (!doc.ok()) return doc.error();
  updateManifest m;
  jsonFields f(*doc, "updateManifest");
  f.text("platform", m.Platform);
  f.text("latest_version", m.LatestVersion);
  f.text("minimum_supported_version", m.MinimumSupportedVersion);
  f.flag("available", m.Available);
  f.flag("update_available", m.UpdateAvailable);
  f.flag("update_required", m.UpdateRequired);
  f.text("released_at", m.ReleasedAt);
  f.integer("size_bytes", m.SizeBytes);
  f.text("sha256", m.SHA256);
  f.text("download_url", m.DownloadURL);
  // The field reads above are not checked one by one; the reader is asked once for an error after
  // the last of them, and a partly filled manifest is never returned.
  if (f.error()) return f.error();
  return m;
}

}  // namespace

// Built on the first call and returned by reference, so an assignment through it changes the
// transport for both manifest requests and downloads.
httpTransport& updateTransport() {
  static httpTransport transport = controlPlaneTransport();
  return transport;
}

base::Result<updateManifest> fetchUpdateManifestContext(const base::ContextPtr& ctx,
                                                        const std::string& gateway,
                                                        const std::string& pin) {
  auto normalized = normalizeGateway(gateway);
  if (!normalized.ok()) return normalized.error();
  httpTransportRequest request;
  request.method = "GET";
  request.url = "https://" + *normalized +
                "/api/v1/client/update?platform=" + escapeQueryValue(updatePlatform()) +
                "&current_version=" + escapeQueryValue(clientVersion());
  request.timeout = kManifestTimeout;
  request.ctx = ctx;
  request.maxBody = kUpdateManifestLimit;
  auto answer = updateTransport()(pin, request);
  if (!answer.ok()) return base::errorf("проверка обновления: %w", answer.error());
  if (answer->status != 200) {
    return base::errorf("проверка обновления: сервер ответил статусом %d", answer->status);
  }
  if (answer->readError) return base::errorf("проверка обновления: %w", answer->readError);
  auto manifest = decodeManifest(answer->body);
  if (!manifest.ok()) {
    return base::errorf("проверка обновления: некорректный ответ: %w", manifest.error());
  }
  // Completeness is demanded only when an update is offered; without one, empty fields are normal.
  // The digest is judged by length alone here, and its content counts when a file is compared with
  // it.
  if (manifest->UpdateAvailable &&
      (manifest->LatestVersion.empty() || manifest->SHA256.size() != 64 ||
       manifest->DownloadURL.empty())) {
    return base::newError("проверка обновления: неполные метаданные релиза");
  }
  return manifest;
}

base::Result<updateManifest> fetchUpdateManifest(const std::string& gateway,
                                                 const std::string& pin) {
  return fetchUpdateManifestContext(nullptr, gateway, pin);
}

// Only the fields that identify the file are compared, so a changed release date or minimum
// version does not void a pending download.
base::Error validateCurrentUpdateManifest(const updateManifest& pending,
                                          const updateManifest& current) {
  // Both flags are required here, while the fetch looks only at UpdateAvailable.
  if (!current.Available || !current.UpdateAvailable) {
    return base::newError("релиз больше не опубликован");
  }
  // The digest may change letter case between answers; version, size and address must be
  // identical.
  if (current.LatestVersion != pending.LatestVersion || current.SizeBytes != pending.SizeBytes ||
      !base::equalFoldASCII(current.SHA256, pending.SHA256) ||
      current.DownloadURL != pending.DownloadURL) {
    return base::newError("опубликованный релиз изменился — выполните повторную загрузку");
  }
  return base::Error();
}

base::Error checkReleaseOffer(const updateManifest& manifest) {
  // A blank platform passes as unstated. Any other text is compared untrimmed, so the right name
  // with a space around it is refused.
  if (!base::trimSpace(manifest.Platform).empty() && manifest.Platform != updatePlatform()) {
    return base::withCauses(
        base::sprintf("%s: опубликован для %q", errUpdatePlatform().message(), manifest.Platform),
        {errUpdatePlatform()});
  }
  // The installed version must be strictly lower, so offering the installed version again is
  // refused like an older one. The shared error goes in as a cause so that updateRefusalReason can
  // recognise it.
  if (!versionLess(clientVersion(), manifest.LatestVersion)) {
    return base::withCauses(
        base::sprintf("%s: опубликована %s, установлена %s", errUpdateNotNewer().message(),
                      manifest.LatestVersion, clientVersion()),
        {errUpdateNotNewer()});
  }
  return base::Error();
}

}  // namespace tessaline
