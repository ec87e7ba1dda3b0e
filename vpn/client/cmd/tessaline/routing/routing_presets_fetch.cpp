#include "vpn/client/cmd/tessaline/routing/routing_presets_fetch.h"

#include "base/format.h"
#include "base/strings.h"
#include "vpn/client/cmd/tessaline/account/account_api.h"
#include "vpn/client/cmd/tessaline/routing/routing_presets_cache.h"

namespace tessaline {
namespace {

// A header value with a line break or NUL would end the header early and
// let a stored or supplied text add headers of its own.
base::Error checkHeaderValue(std::string_view name, std::string_view value) {
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return base::errorf("net/http: invalid header field value for %q", std::string(name));
  }
  return {};
}

}  // namespace

const base::Error& errRoutingPresetCatalogueRevisionReused() {
  static const base::Error err =
      base::newError("сервер изменил каталог пресетов без смены ревизии");
  return err;
}

routingPresetFetchResult fetchRoutingPresetCatalogWith(const httpTransport& transport,
                                                       const routingPresetClock& now,
                                                       const std::string& gateway,
                                                       const std::string& fingerprint,
                                                       const std::string& token) {
  routingPresetCatalog cached = loadRoutingPresetCatalog();
  auto fail = [&](base::Error err) {
    return routingPresetFetchResult{cached, false, std::move(err)};
  };

  httpTransportRequest request;
  request.method = "GET";
  request.url = "https://" + gateway + "/api/v1/client/routing-presets";
  request.timeout = kRoutingPresetFetchTimeout;
  // One byte over the limit tells an oversized catalogue apart.
  request.maxBody = kRoutingPresetCatalogBodyLimit + 1;
  request.headers.emplace_back("Authorization", "Bearer " + token);
  request.headers.emplace_back("Accept", "application/json");
  std::string condition = base::trimmed(cached.ETag);
  if (condition.empty() && !base::trimmed(cached.Revision).empty()) {
    condition = "\"" + cached.Revision + "\"";
  }
  if (!condition.empty()) request.headers.emplace_back("If-None-Match", condition);
  for (const auto& [name, value] : request.headers) {
    if (base::Error err = checkHeaderValue(name, value)) return fail(err);
  }

  auto answer = transport(fingerprint, request);
  if (!answer.ok()) return fail(base::errorf("не удалось обновить пресеты: %w", answer.error()));
  const httpTransportResponse& res = *answer;

  if (res.status == 304) {
    if (condition.empty()) {
      return fail(base::newError("сервер вернул 304 без условного запроса каталога пресетов"));
    }
    if (base::trimmed(cached.Revision).empty()) {
      return fail(base::newError("локальный каталог пресетов не содержит ревизию"));
    }
    cached.ValidatedAt = presetTime::fromSystem(now());
    if (base::Error err = saveRoutingPresetCatalog(cached)) {
      return fail(base::errorf("не удалось зафиксировать проверку кэша пресетов: %w", err));
    }
    return {cached, true, {}};
  }

  if (res.status >= 300) {
    std::string_view body = std::string_view(res.body).substr(0, kRoutingPresetErrorBodyLimit);
    if (base::Error session = accountSessionResponseError(res.status, res.headers, body)) {
      return fail(session);
    }
    return fail(
        base::errorf("не удалось обновить пресеты: %s", clientAPIErrorMessage(body, res.status)));
  }

  if (res.readError) {
    return fail(base::errorf("failed to read routing preset catalogue: %w", res.readError));
  }
  if (res.body.size() > kRoutingPresetCatalogBodyLimit) {
    return fail(
        base::errorf("routing preset catalogue exceeds %d bytes", kRoutingPresetCatalogBodyLimit));
  }
  auto decoded = decodeRoutingPresetCatalog(res.body);
  if (!decoded.ok()) {
    return fail(base::errorf("сервер прислал некорректный каталог пресетов: %w", decoded.error()));
  }
  routingPresetCatalog fresh = std::move(*decoded);
  fresh.Revision = base::trimmed(fresh.Revision);
  if (fresh.Revision.empty()) {
    return fail(base::newError("сервер прислал каталог пресетов без ревизии"));
  }
  auto presets = validateRoutingPresets(fresh.Presets);
  if (!presets.ok()) {
    return fail(base::errorf("сервер прислал некорректный каталог пресетов: %w", presets.error()));
  }
  fresh.Presets = std::move(*presets);
  fresh.ETag = base::trimmed(headerValue(res.headers, "ETag"));
  fresh.ValidatedAt = presetTime::fromSystem(now());
  if (fresh.Revision == base::trimmed(cached.Revision) &&
      routingPresetCatalogContent(fresh) != routingPresetCatalogContent(cached)) {
    return fail(errRoutingPresetCatalogueRevisionReused());
  }
  if (base::Error err = saveRoutingPresetCatalog(fresh)) {
    return fail(base::errorf("не удалось сохранить кэш пресетов: %w", err));
  }
  return {fresh, true, {}};
}

routingPresetFetchResult fetchRoutingPresetCatalog(const std::string& gateway,
                                                   const std::string& fingerprint,
                                                   const std::string& token) {
  return fetchRoutingPresetCatalogWith(
      controlPlaneTransport(), [] { return std::chrono::system_clock::now(); }, gateway,
      fingerprint, token);
}

}  // namespace tessaline
