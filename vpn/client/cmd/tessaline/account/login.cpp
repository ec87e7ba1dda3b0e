#include "vpn/client/cmd/tessaline/account/login.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <ctime>

#include <re2/re2.h>

#include "base/format.h"
#include "base/strings.h"
#include "tessaline/build_config.h"
#include "vpn/client/cmd/tessaline/account/account_errors.h"
#include "vpn/client/cmd/tessaline/common/account_json.h"
#include "vpn/client/cmd/tessaline/common/local_time.h"

namespace tessaline {

namespace {

// The longest delay a duration in nanoseconds holds.
constexpr int64_t kMaxRetryAfterSeconds = 9223372036;

constexpr size_t kLoginBodyLimit = 1048576;
constexpr size_t kRegistrationBodyLimit = 16384;

std::string clientVersionOr(const std::string& v) {
  return v.empty() ? std::string(build::kClientVersion) : v;
}

// Seconds since 1970 of a civil date and time at a UTC offset; nullopt for a
// date or time that does not exist.
std::optional<std::chrono::sys_seconds> civilSeconds(int y, int mon, int d, int h, int mi, int s,
                                                     int64_t offsetSeconds) {
  using namespace std::chrono;
  const year_month_day date{year{y}, month{static_cast<unsigned>(mon)},
                            day{static_cast<unsigned>(d)}};
  if (mon < 1 || d < 1 || !date.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  return sys_days(date) + hours(h) + minutes(mi) + seconds(s) - seconds(offsetSeconds);
}

// The clock counts nanoseconds from 1970 and ends in 2262; a later moment
// (a subscription "until 9999") is the clock's last one, not a wrap into
// the past. Dates to show or count days by stay calendar seconds instead.
wallClock::time_point clockTime(std::chrono::sys_seconds at, int64_t nanos) {
  constexpr int64_t kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(wallClock::duration::max()).count() - 1;
  int64_t secs = at.time_since_epoch().count();
  if (secs >= kLimit) return wallClock::time_point::max();
  // Far back only needs to stay in the past with room to subtract from.
  if (secs <= -kLimit) return wallClock::time_point(wallClock::duration::min() / 2);
  auto since = std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos);
  return wallClock::time_point(std::chrono::duration_cast<wallClock::duration>(since));
}

std::optional<wallClock::time_point> civilTime(int y, int mon, int d, int h, int mi, int s) {
  auto at = civilSeconds(y, mon, d, h, mi, s, 0);
  if (!at) return std::nullopt;
  return clockTime(*at, 0);
}

// An RFC 3339 date-time in calendar seconds, which hold every year it can
// name.
struct calendarInstant {
  std::chrono::sys_seconds seconds;
  int64_t nanos = 0;  // 0 to 999999999
};

std::optional<calendarInstant> parseCalendarInstant(std::string_view text) {
  static const RE2 re(
      R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d{1,9}))?(?:(Z)|([+-])(\d\d):(\d\d))$)");
  int y = 0, mon = 0, d = 0, h = 0, mi = 0, s = 0;
  // Optional groups are read as texts: an unmatched group does not convert to a number.
  std::string frac, z, sign, ohText, omText;
  if (!RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re, &y, &mon, &d, &h, &mi, &s,
                      &frac, &z, &sign, &ohText, &omText)) {
    return std::nullopt;
  }
  int oh = ohText.empty() ? 0 : std::stoi(ohText), om = omText.empty() ? 0 : std::stoi(omText);
  int64_t nanos = 0;
  if (!frac.empty()) {
    frac.resize(9, '0');
    nanos = std::stoll(frac);
  }
  int64_t offset = 0;
  if (z.empty()) {
    if (oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 3600 + om * 60) * (sign == "-" ? -1 : 1);
  }
  auto at = civilSeconds(y, mon, d, h, mi, s, offset);
  if (!at) return std::nullopt;
  return calendarInstant{*at, nanos};
}

// Days from now until the moment, rounded up; a fraction of a second counts.
int64_t daysUntil(const calendarInstant& at, wallClock::time_point now) {
  using namespace std::chrono;
  const auto nowSeconds = floor<seconds>(now);
  seconds whole = at.seconds - nowSeconds;
  int64_t nanos = at.nanos - duration_cast<nanoseconds>(now - nowSeconds).count();
  if (nanos < 0) {
    whole -= seconds(1);
    nanos += 1000000000;
  }
  // whole + a fraction in [0, 1) s: up to the next whole day when there is a fraction.
  if (nanos > 0) return (floor<days>(whole) + days(1)).count();
  return ceil<days>(whole).count();
}

int monthIndex(std::string_view name) {
  static constexpr std::array<std::string_view, 12> names{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<int>(i) + 1;
  }
  return 0;
}

std::optional<wallClock::time_point> parseHTTPDate(std::string_view text) {
  static const RE2 imf(
      R"(^(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun), (\d\d) ([A-Z][a-z]{2}) (\d{4}) (\d\d):(\d\d):(\d\d) GMT$)");
  static const RE2 rfc850(
      R"(^(?:Monday|Tuesday|Wednesday|Thursday|Friday|Saturday|Sunday), (\d\d)-([A-Z][a-z]{2})-(\d\d) (\d\d):(\d\d):(\d\d) GMT$)");
  static const RE2 asctime(
      R"(^(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun) ([A-Z][a-z]{2}) ( \d|\d\d|\d) (\d\d):(\d\d):(\d\d) (\d{4})$)");
  re2::StringPiece in(text.data(), text.size());
  int d = 0, y = 0, h = 0, mi = 0, s = 0;
  std::string mon, day;
  if (RE2::FullMatch(in, imf, &d, &mon, &y, &h, &mi, &s)) {
    if (int m = monthIndex(mon)) return civilTime(y, m, d, h, mi, s);
    return std::nullopt;
  }
  if (RE2::FullMatch(in, rfc850, &d, &mon, &y, &h, &mi, &s)) {
    y += y >= 69 ? 1900 : 2000;
    if (int m = monthIndex(mon)) return civilTime(y, m, d, h, mi, s);
    return std::nullopt;
  }
  if (RE2::FullMatch(in, asctime, &mon, &day, &h, &mi, &s, &y)) {
    d = std::stoi(std::string(base::trimSpace(day)));
    if (int m = monthIndex(mon)) return civilTime(y, m, d, h, mi, s);
  }
  return std::nullopt;
}

// day.month.year of the moment in the local time zone. The date is counted in
// seconds so that instants past the nanosecond clock's range stay right; the
// zone offset is looked up at the nearest instant that clock can hold.
std::string localDate(std::chrono::sys_seconds at) {
  using namespace std::chrono;
  const sys_seconds probe =
      std::clamp(at, sys_seconds(ceil<seconds>(wallClock::duration::min() / 2)),
                 sys_seconds(floor<seconds>(wallClock::duration::max() / 2)));
  const seconds offset = localZoneOffset(
      wallClock::time_point(duration_cast<wallClock::duration>(probe.time_since_epoch())));
  const year_month_day date{floor<days>(at + offset)};
  return base::sprintf("%02d.%02d.%04d", static_cast<unsigned>(date.day()),
                       static_cast<unsigned>(date.month()), static_cast<int>(date.year()));
}

base::Error decodeLoginResponse(const nlohmann::json& doc, loginResponse& out) {
  jsonFields f(doc, "login response");
  f.text("name", out.Name);
  f.text("tariff", out.Tariff);
  f.text("subscription_expires_at", out.SubscriptionExpiresAt);
  f.integer("subscription_days_remaining", out.SubscriptionDaysRemaining);
  f.flag("subscription_unlimited", out.SubscriptionUnlimited);
  f.flag("vpn_access", out.VPNAccess);
  f.text("access_status", out.AccessStatus);
  if (const nlohmann::json* servers = f.member("servers")) {
    if (!servers->is_array()) {
      f.fail(base::newError("login response: field \"servers\": want array"));
    } else {
      for (const auto& s : *servers) {
        auto server = serverConfigFromJson(s);
        if (!server.ok()) {
          f.fail(base::wrap("login response: field \"servers\"", server.error()));
          break;
        }
        out.Servers.push_back(std::move(*server));
      }
    }
  }
  f.texts("automatic_server_order", out.AutomaticServerOrder);
  f.text("api_version", out.APIVersion);
  f.integer("config_schema_version", out.ConfigSchemaVersion);
  f.text("minimum_client_version", out.MinimumClientVersion);
  f.text("recommended_client_version", out.RecommendedClientVersion);
  f.flag("update_required", out.UpdateRequired);
  f.text("resolver_token", out.ResolverToken);
  f.text("account_token", out.AccountToken);
  f.text("config_revision", out.ConfigRevision);
  f.flag("config_unchanged", out.ConfigUnchanged);
  return f.error();
}

std::string statusText(int status) {
  return base::sprintf("сервер ответил статусом %d", status);
}

}  // namespace

base::Result<loginResponse> loginResponseFromJson(const nlohmann::json& doc) {
  loginResponse out;
  if (base::Error err = decodeLoginResponse(doc, out)) return err;
  return out;
}

nlohmann::ordered_json loginResponseToJson(const loginResponse& r) {
  nlohmann::ordered_json servers = nlohmann::ordered_json::array();
  for (const auto& s : r.Servers) servers.push_back(serverConfigToJson(s));
  nlohmann::ordered_json order = nlohmann::ordered_json::array();
  for (const auto& id : r.AutomaticServerOrder) order.push_back(id);
  return nlohmann::ordered_json{
      {"name", r.Name},
      {"tariff", r.Tariff},
      {"subscription_expires_at", r.SubscriptionExpiresAt},
      {"subscription_days_remaining", r.SubscriptionDaysRemaining},
      {"subscription_unlimited", r.SubscriptionUnlimited},
      {"vpn_access", r.VPNAccess},
      {"access_status", r.AccessStatus},
      {"servers", servers},
      {"automatic_server_order", order},
      {"api_version", r.APIVersion},
      {"config_schema_version", r.ConfigSchemaVersion},
      {"minimum_client_version", r.MinimumClientVersion},
      {"recommended_client_version", r.RecommendedClientVersion},
      {"update_required", r.UpdateRequired},
      {"resolver_token", r.ResolverToken},
      {"account_token", r.AccountToken},
      {"config_revision", r.ConfigRevision},
      {"config_unchanged", r.ConfigUnchanged},
  };
}

loginErrorPayload decodeLoginErrorPayload(std::string_view body) {
  loginErrorPayload p;
  auto doc = parseJSONDocument(body, jsonTrailing::refused);
  if (!doc.ok()) return p;
  jsonFields f(*doc, "login error", /*lenient=*/true);
  f.text("error", p.Error);
  f.text("code", p.Code);
  f.text("status", p.Status);
  f.text("message", p.Message);
  f.text("delivery_id", p.DeliveryID);
  f.text("masked_email", p.MaskedEmail);
  f.text("mail_state", p.MailState);
  f.text("delivery_state", p.DeliveryState);
  f.text("mail_delivery_state", p.MailDeliveryState);
  f.text("email_state", p.EmailState);
  f.integer("retry_after_seconds", p.RetryAfterSeconds);
  return p;
}

std::string normalizeLoginErrorCode(std::string_view code) {
  return base::toLowerASCII(base::trimmed(code));
}

std::string loginResponseErrorCode(const httpHeaders& headers, const loginErrorPayload& payload) {
  for (const std::string& candidate : {headerValue(headers, "X-Korvestane-Error-Code"),
                                       payload.Error, payload.Code, payload.Status}) {
    std::string code = normalizeLoginErrorCode(candidate);
    if (!code.empty()) return code;
  }
  return {};
}

bool isDeviceReactivationCode(std::string_view raw) {
  std::string code = normalizeLoginErrorCode(raw);
  if (code == "device_reactivation_key_conflict") return false;
  static constexpr std::array<std::string_view, 7> codes{
      "device_rebind_required",          "account_session_revoked",
      "device_activation_required",      "device_reactivation_pending",
      "device_reactivation_required",    "device_reactivation_mail_failed",
      "device_reactivation_rate_limited"};
  for (auto c : codes) {
    if (code == c) return true;
  }
  return code.starts_with("device_reactivation_");
}

std::string loginResponseMessage(std::string_view body, const loginErrorPayload& payload) {
  std::string message = base::trimmed(payload.Message);
  if (!message.empty()) return message;
  std::string text = base::trimmed(body);
  if (text.empty() || text.front() == '{' || text.front() == '[') return {};
  return text;
}

bool loginDeviceKeyConflict(const httpHeaders& headers, std::string_view body,
                            const loginErrorPayload& payload) {
  std::string code = loginResponseErrorCode(headers, payload);
  if (code == "device_key_conflict" || code == "device_reactivation_key_conflict") return true;
  if (code == "device_installation_key_mismatch") return false;
  // The sentence is Cyrillic; lower-case both sides the same way.
  static const std::string sentenceUpper = "КЛЮЧ ЭТОГО УСТРОЙСТВА УЖЕ ПРИВЯЗАН К ДРУГОМУ АККАУНТУ";
  static const std::string sentence = "ключ этого устройства уже привязан к другому аккаунту";
  std::string message = base::trimmed(loginResponseMessage(body, payload));
  if (message.size() != sentence.size()) return false;
  // Every letter of the sentence is Cyrillic or a space, two bytes or one each:
  // compare character by character against both cases.
  size_t i = 0;
  while (i < sentence.size()) {
    size_t len = (static_cast<unsigned char>(sentence[i]) < 0x80) ? 1 : 2;
    std::string_view got(message.data() + i, len);
    if (got != std::string_view(sentence.data() + i, len) &&
        got != std::string_view(sentenceUpper.data() + i, len)) {
      return false;
    }
    i += len;
  }
  return true;
}

std::vector<base::Error> deviceReactivationRequiredError::causes() const {
  std::vector<base::Error> out{errDeviceReactivationRequired()};
  if (Legacy) out.push_back(errAccountSessionRevoked());
  return out;
}

bool deviceReactivationRequiredError::Is(const base::Error& target) const {
  return target == errDeviceReactivationRequired() ||
         (Legacy && target == errAccountSessionRevoked());
}

std::string deviceReactivationRequiredError::Error() const {
  std::string state = normalizeLoginErrorCode(DeliveryState);
  auto in = [&](std::initializer_list<std::string_view> set) {
    for (auto s : set) {
      if (state == s) return true;
    }
    return false;
  };
  if (Legacy && (state.empty() || state == "legacy")) {
    return "Устройство удалено из аккаунта. Письмо подтверждения сервером не создано. Повторите "
           "вход; если ошибка сохраняется, обратитесь в поддержку.";
  }
  if (in({"sent", "delivered"})) {
    return "Для повторной привязки устройства перейдите по ссылке в письме";
  }
  if (in({"retry", "queued", "already_queued"})) {
    return "Запрос подтверждения принят. Письмо готовится к отправке; дождитесь его и затем "
           "повторите вход.";
  }
  if (in({"pending", "sending", "preparing", "queued_unconfirmed"})) {
    return "Подтверждение устройства подготавливается. Повторите вход через несколько секунд.";
  }
  if (in({"error", "failed", "disabled", "unavailable", "not_configured"})) {
    return "Не удалось отправить письмо для повторной привязки устройства. Повторите попытку "
           "позже или обратитесь в поддержку.";
  }
  if (in({"bound_to_other_key", "approved_for_other_candidate"})) {
    return "Подтверждение уже связано с другой попыткой этого устройства. Вернитесь к исходной "
           "попытке входа или дождитесь истечения подтверждения.";
  }
  if (state == "approved_waiting_cleanup") {
    return "Устройство подтверждено, но удаление старой VPN-конфигурации ещё завершается. "
           "Повторите вход позже.";
  }
  if (in({"throttled", "rate_limited", "too_many_requests"})) {
    if (RetryAfter > wallClock::duration::zero()) {
      return "Письмо в этой попытке не отправлено. Повторите запрос через " +
             formatRetryAfter(RetryAfter) + ".";
    }
    return "Письмо в этой попытке не отправлено: достигнут лимит запросов. Повторите вход позже.";
  }
  return "Для повторной привязки устройства требуется подтверждение по электронной почте. "
         "Повторите вход позже или обратитесь в поддержку.";
}

base::Error loginDeviceReactivationError(int status, const httpHeaders& headers,
                                         std::string_view body, wallClock::time_point now) {
  loginErrorPayload p = decodeLoginErrorPayload(body);
  std::string code = loginResponseErrorCode(headers, p);
  if (!isDeviceReactivationCode(code)) return {};
  auto e = std::make_shared<deviceReactivationRequiredError>();
  std::string state;
  for (const std::string& s : {p.MailState, p.DeliveryState, p.MailDeliveryState, p.EmailState}) {
    state = base::trimmed(s);
    if (!state.empty()) break;
  }
  if (state.empty() && !isDeviceReactivationCode(p.Status)) state = base::trimmed(p.Status);
  if (state.empty()) {
    if (code == "account_session_revoked") {
      state = "legacy";
    } else if (code == "device_reactivation_mail_failed") {
      state = "failed";
    } else if (code == "device_reactivation_rate_limited") {
      state = "rate_limited";
    } else if (status == 429) {
      state = "rate_limited";
    }
  }
  if (p.RetryAfterSeconds > 0) {
    // As for the header: past what the duration holds it would wrap negative.
    e->RetryAfter = std::chrono::duration_cast<wallClock::duration>(
        std::chrono::seconds(std::min<int64_t>(p.RetryAfterSeconds, kMaxRetryAfterSeconds)));
  } else {
    e->RetryAfter = parseRetryAfter(headerValue(headers, "Retry-After"), now);
  }
  e->Code = code;
  e->DeliveryID = base::trimmed(p.DeliveryID);
  e->MaskedEmail = base::trimmed(p.MaskedEmail);
  e->DeliveryState = state;
  e->Legacy = code == "account_session_revoked";
  return base::Error(std::move(e));
}

wallClock::duration parseRetryAfter(std::string_view raw, wallClock::time_point now) {
  std::string text = base::trimmed(raw);
  if (text.empty()) return {};
  static const RE2 decimal(R"(^[+-]?\d+$)");
  if (RE2::FullMatch(text, decimal)) {
    // A count past what a duration in nanoseconds holds is no usable delay.
    try {
      long long secs = std::stoll(text);
      if (secs <= 0 || secs > kMaxRetryAfterSeconds) return {};
      return std::chrono::duration_cast<wallClock::duration>(std::chrono::seconds(secs));
    } catch (const std::exception&) {
      return {};
    }
  }
  if (auto at = parseHTTPDate(text); at && *at > now) return *at - now;
  return {};
}

std::string formatRetryAfter(wallClock::duration delay) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(delay).count();
  // Nearest whole second, halves away from zero.
  int64_t secs = ns >= 0 ? (ns + 500000000) / 1000000000 : -((-ns + 500000000) / 1000000000);
  if (secs >= 60) return base::sprintf("%d мин", (secs + 59) / 60);
  if (secs < 1) secs = 1;
  return base::sprintf("%d сек", secs);
}

std::optional<wallClock::time_point> parseRFC3339(std::string_view text) {
  auto at = parseCalendarInstant(text);
  if (!at) return std::nullopt;
  return clockTime(at->seconds, at->nanos);
}

std::string formatSubscriptionText(std::string_view tariffText, std::string_view expiresAt,
                                   int64_t days, bool unlimited, wallClock::time_point now) {
  std::string tariff = base::trimmed(tariffText);
  if (tariff.empty()) tariff = "Не назначен";
  if (unlimited) return "Тариф: " + tariff + " · без ограничения";
  std::string date;
  if (auto at = parseCalendarInstant(expiresAt)) {
    days = std::max<int64_t>(0, daysUntil(*at, now));
    date = localDate(at->seconds);
  }
  const char* word = "дней";
  if (days >= 0) {
    if (days % 100 >= 11 && days % 100 <= 14) {
      word = "дней";
    } else if (days % 10 == 1) {
      word = "день";
    } else if (days % 10 >= 2 && days % 10 <= 4) {
      word = "дня";
    }
  }
  std::string left = base::sprintf("осталось %d %s", days, word);
  if (!date.empty()) left += " · до " + date;
  return "Тариф: " + tariff + " · " + left;
}

bool loginResponse::hasVPNAccess(wallClock::time_point now) const {
  if (!base::trimSpace(AccessStatus).empty()) return VPNAccess;
  if (SubscriptionUnlimited || !Servers.empty()) return true;
  auto at = parseRFC3339(base::trimSpace(SubscriptionExpiresAt));
  return at && *at > now;
}

std::string loginResponse::subscriptionText(wallClock::time_point now) const {
  std::string status = base::trimmed(AccessStatus);
  if (status.empty() || VPNAccess) {
    return formatSubscriptionText(Tariff, SubscriptionExpiresAt, SubscriptionDaysRemaining,
                                  SubscriptionUnlimited, now);
  }
  if (status == "subscription_expired") {
    std::string text = "Подписка закончилась";
    if (auto at = parseCalendarInstant(SubscriptionExpiresAt)) text += " " + localDate(at->seconds);
    return text;
  }
  if (status == "traffic_limit_reached") return "Лимит трафика исчерпан";
  return "Подписка не оформлена";
}

base::Result<loginResponse> loginWithInstallationIDWith(
    const httpTransport& transport, const std::string& gateway, const std::string& name,
    const std::string& password, const std::string& pin, const loginDeviceInfo& device) {
  nlohmann::ordered_json body{
      {"name", name},
      {"password", password},
      {"device_public_key", device.DevicePublicKey},
      {"installation_id", device.InstallationID},
      {"device_name", device.DeviceName},
      {"device_type", device.DeviceType},
      {"os", device.OS},
      {"client_version", clientVersionOr(device.ClientVersion)},
  };
  httpTransportRequest req;
  req.method = "POST";
  req.url = "https://" + gateway + "/api/v1/client/login";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  req.timeout = std::chrono::seconds(15);
  req.maxBody = kLoginBodyLimit + 1;
  auto answer = transport(pin, req);
  // The request carries the password: it is wiped once sent.
  std::fill(req.body->begin(), req.body->end(), '\0');
  if (!answer.ok()) return base::errorf("не удалось связаться с сервером: %w", answer.error());
  const httpTransportResponse& resp = *answer;
  if (resp.readError) {
    return base::errorf("не удалось прочитать ответ сервера: %w", resp.readError);
  }
  if (resp.body.size() > kLoginBodyLimit) {
    return base::newError("сервер прислал слишком большой ответ");
  }
  if (base::Error err = loginDeviceReactivationError(resp.status, resp.headers, resp.body)) {
    return err;
  }
  loginErrorPayload payload = decodeLoginErrorPayload(resp.body);
  if (resp.status == 401) return base::newError("неверный логин или пароль");
  if (resp.status >= 300) {
    std::string message = loginResponseMessage(resp.body, payload);
    switch (resp.status) {
      case 301:
      case 302:
      case 303:
      case 307:
      case 308:
        return base::newError(
            "по адресу шлюза нет Client API — обновите сервер или укажите прямой адрес ноды с "
            "портом 8443");
      case 402:
        return base::newError("подписка истекла");
      case 403:
        if (message.empty()) return base::newError("доступ запрещён");
        return base::errorf("доступ запрещён: %s", message);
      case 409:
        if (loginDeviceKeyConflict(resp.headers, resp.body, payload)) {
          return errDeviceKeyConflict();
        }
        if (message.empty()) {
          return base::newError("не удалось привязать устройство: сервер отклонил запрос");
        }
        return base::errorf("не удалось привязать устройство: %s", message);
      case 429:
        return base::newError("слишком много неудачных попыток — повторите позже");
      default:
        return base::newError(statusText(resp.status));
    }
  }
  auto doc = parseJSONDocument(resp.body, jsonTrailing::refused);
  if (!doc.ok()) return base::errorf("сервер прислал некорректный ответ: %w", doc.error());
  auto decoded = loginResponseFromJson(*doc);
  if (!decoded.ok()) return base::errorf("сервер прислал некорректный ответ: %w", decoded.error());
  if (decoded->UpdateRequired) {
    return base::errorf(
        "требуется обновление клиента: установлена версия %s, минимальная поддерживаемая — %s",
        clientVersionOr(device.ClientVersion), decoded->MinimumClientVersion);
  }
  return decoded;
}

base::Result<loginResponse> loginWithInstallationID(const std::string& gateway,
                                                    const std::string& name,
                                                    const std::string& password,
                                                    const std::string& pin,
                                                    const loginDeviceInfo& device) {
  return loginWithInstallationIDWith(controlPlaneTransport(), gateway, name, password, pin, device);
}

base::Result<registrationResult> registerAccountDetailedWith(
    const httpTransport& transport, const std::string& gateway, const std::string& pin,
    const std::string& name, const std::string& email, const std::string& password) {
  nlohmann::ordered_json body{
      {"name", base::trimmed(name)}, {"email", base::trimmed(email)}, {"password", password}};
  httpTransportRequest req;
  req.method = "POST";
  req.url = "https://" + gateway + "/api/v1/client/register";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  req.timeout = std::chrono::seconds(15);
  req.maxBody = kRegistrationBodyLimit;
  auto answer = transport(pin, req);
  std::fill(req.body->begin(), req.body->end(), '\0');
  if (!answer.ok()) return base::errorf("не удалось связаться с сервером: %w", answer.error());
  const httpTransportResponse& resp = *answer;
  if (resp.status == 201 || resp.status == 202) {
    auto doc = parseJSONDocument(resp.body, jsonTrailing::refused);
    if (!doc.ok()) return base::errorf("сервер прислал некорректный ответ: %w", doc.error());
    registrationResult out;
    jsonFields f(*doc, "registration");
    f.text("message", out.Message);
    f.text("delivery_id", out.DeliveryID);
    if (f.error()) return base::errorf("сервер прислал некорректный ответ: %w", f.error());
    return out;
  }
  std::string text = base::trimmed(resp.body);
  if (text.empty()) return base::newError(statusText(resp.status));
  return base::newError(text);
}

base::Result<registrationResult> registerAccountDetailed(const std::string& gateway,
                                                         const std::string& pin,
                                                         const std::string& name,
                                                         const std::string& email,
                                                         const std::string& password) {
  return registerAccountDetailedWith(controlPlaneTransport(), gateway, pin, name, email, password);
}

base::Result<mailDeliveryStatus> registrationMailStatusWith(const httpTransport& transport,
                                                            const std::string& gateway,
                                                            const std::string& pin,
                                                            const std::string& deliveryID) {
  httpTransportRequest req;
  req.method = "GET";
  req.url = "https://" + gateway +
            "/api/v1/client/mail/status?delivery_id=" + escapeQueryValue(deliveryID);
  req.timeout = std::chrono::seconds(10);
  req.maxBody = kRegistrationBodyLimit;
  auto answer = transport(pin, req);
  if (!answer.ok()) return answer.error();
  const httpTransportResponse& resp = *answer;
  if (resp.status != 200) return base::newError(statusText(resp.status));
  auto doc = parseJSONDocument(resp.body, jsonTrailing::allowed);
  if (!doc.ok()) return doc.error();
  mailDeliveryStatus out;
  jsonFields f(*doc, "mail status");
  f.text("state", out.State);
  f.text("message", out.Message);
  if (f.error()) return f.error();
  return out;
}

base::Result<mailDeliveryStatus> registrationMailStatus(const std::string& gateway,
                                                        const std::string& pin,
                                                        const std::string& deliveryID) {
  return registrationMailStatusWith(controlPlaneTransport(), gateway, pin, deliveryID);
}

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

std::string percent(unsigned char c) {
  return base::sprintf("%%%02X", static_cast<int>(c));
}

}  // namespace

std::string escapePathSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out += static_cast<char>(c);
    } else {
      out += percent(c);
    }
  }
  return out;
}

std::string escapeQueryValue(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += percent(c);
    }
  }
  return out;
}

}  // namespace tessaline
