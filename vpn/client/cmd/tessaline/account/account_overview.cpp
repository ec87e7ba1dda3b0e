/*
 * Fetches the account overview with one authorised GET and turns the JSON answer into plain
 * records. fetchAccountOverview hands accountRequestWith a callback that runs
 * accountOverviewFromJson, which reads the scalar fields itself and passes the two lists through
 * readList to the per-record decoders. Decoding is all or nothing: one bad field or list item
 * yields an error and no partial overview.
 */
#include "vpn/client/cmd/tessaline/account/account_overview.h"

#include <optional>

#include "base/format.h"
#include "vpn/client/cmd/tessaline/account/account_api.h"
#include "vpn/client/cmd/tessaline/common/account_json.h"

namespace tessaline {
namespace {

// The reads on f go on without a check between them; a failure is kept in f and asked for once,
// before the record is returned.
base::Result<accountDevice> deviceFromJson(const nlohmann::json& doc) {
  accountDevice d;
  jsonFields f(doc, "account device");
  f.text("id", d.ID);
  f.text("name", d.Name);
  f.text("client_type", d.ClientType);
  f.text("os", d.OS);
  f.text("client_version", d.ClientVersion);
  f.flag("enabled", d.Enabled);
  f.flag("current", d.Current);
  f.flag("connected", d.Connected);
  f.text("active_protocols", d.ActiveProtocols);
  f.integer("download_bytes", d.DownloadBytes);
  f.integer("upload_bytes", d.UploadBytes);
  if (f.error()) return f.error();
  return d;
}

base::Result<accountPlan> planFromJson(const nlohmann::json& doc) {
  accountPlan p;
  jsonFields f(doc, "account plan");
  f.text("id", p.ID);
  f.text("name", p.Name);
  f.integer("price_minor", p.PriceMinor);
  f.text("currency", p.Currency);
  if (f.error()) return f.error();
  return p;
}

// A JSON list of records; null or absent is an empty list.
template <class T, class Decode>
base::Error readList(jsonFields& f, std::string_view key, std::vector<T>& out, Decode decode) {
  const nlohmann::json* list = f.member(key);
  // Covers three cases: a bad value, an error f held already, and a list that is absent or null.
  // In the last f.error() is empty, so the caller sees success and out stays as it was.
  if (f.error() || list == nullptr) return f.error();
  if (!list->is_array()) return base::errorf("account overview: %s is not a list", key);
  for (const auto& item : *list) {
    // A null item passes here and goes to decode like a record; a number, string or nested list is
    // refused.
    if (!item.is_object() && !item.is_null()) {
      return base::errorf("account overview: %s holds a value that is not a record", key);
    }
    auto one = decode(item);
    if (!one.ok()) return base::wrap(base::sprintf("account overview: %s", key), one.error());
    out.push_back(std::move(*one));
  }
  return {};
}

}  // namespace

base::Result<accountOverview> accountOverviewFromJson(const nlohmann::json& doc) {
  accountOverview o;
  jsonFields f(doc, "account overview");
  f.text("name", o.Name);
  f.text("tariff", o.Tariff);
  f.text("subscription_expires_at", o.SubscriptionExpiresAt);
  f.integer("subscription_days_remaining", o.SubscriptionDaysRemaining);
  f.flag("subscription_unlimited", o.SubscriptionUnlimited);
  f.integer("download_bytes", o.DownloadBytes);
  f.integer("upload_bytes", o.UploadBytes);
  // A failure among the scalar reads above already comes out here, as readList returns whatever
  // error f holds.
  if (base::Error err = readList(f, "devices", o.Devices, deviceFromJson)) return err;
  if (base::Error err = readList(f, "plans", o.Plans, planFromJson)) return err;
  if (f.error()) return f.error();
  return o;
}

base::Result<accountOverview> fetchAccountOverview(const std::string& gateway,
                                                   const std::string& pin,
                                                   const std::string& token) {
  accountOverview out;
  base::Error err =
      accountRequestWith(controlPlaneTransport(), gateway, pin, token, "GET",
                         "/api/v1/client/account", std::nullopt, [&](const nlohmann::json& doc) {
                           auto o = accountOverviewFromJson(doc);
                           if (!o.ok()) return o.error();
                           // Assigned only once the whole document has decoded; a decoding error
                           // goes back to accountRequestWith instead.
                           out = std::move(*o);
                           return base::Error();
                         });
  if (err) return err;
  return out;
}

}  // namespace tessaline
