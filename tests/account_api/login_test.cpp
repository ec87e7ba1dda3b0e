// The sign-in, registration and mail status calls and their texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "tests/account_api/fake_transport.h"
#include "vpn/client/cmd/tessaline/account/account_errors.h"
#include "vpn/client/cmd/tessaline/account/login.h"

namespace tessaline {
namespace {

using std::chrono::seconds;
using testing::fakeTransport;

const char* kConflictSentence = "ключ этого устройства уже привязан к другому аккаунту";

wallClock::time_point at(const char* rfc3339) {
  return *parseRFC3339(rfc3339);
}

base::Result<loginResponse> login(const fakeTransport& t) {
  loginDeviceInfo info{"PUB=", "inst-id", "PC", "desktop", "Windows", "9.9.9"};
  return loginWithInstallationIDWith(t.fn(), "svc:443", "user", "secret", "pin", info);
}

TEST(Login, RefusalsBecomeTheirErrors) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    httpHeaders headers;
    std::string want;
    const base::Error* identity = nullptr;
  };
  const Case cases[] = {
      {"wrong password", 401, R"({"error":"invalid"})", {}, "неверный логин или пароль"},
      {"redirect",
       307,
       "",
       {{"Location", "https://x/"}},
       "по адресу шлюза нет Client API — обновите сервер или укажите прямой адрес ноды с портом "
       "8443"},
      {"subscription", 402, "", {}, "подписка истекла"},
      {"forbidden JSON without message", 403, R"({"error":"x"})", {}, "доступ запрещён"},
      {"forbidden plain text", 403, " заблокирован ", {}, "доступ запрещён: заблокирован"},
      {"conflict by code",
       409,
       R"({"code":"DEVICE_KEY_CONFLICT"})",
       {},
       "ключ устройства уже привязан к другому аккаунту",
       &errDeviceKeyConflict()},
      {"conflict by reactivation code",
       409,
       "",
       {{"X-Korvestane-Error-Code", "device_reactivation_key_conflict"}},
       "ключ устройства уже привязан к другому аккаунту",
       &errDeviceKeyConflict()},
      {"conflict by sentence in other case",
       409,
       "  Ключ ЭТОГО устройства уже привязан к другому АККАУНТУ ",
       {},
       "ключ устройства уже привязан к другому аккаунту",
       &errDeviceKeyConflict()},
      {"installation mismatch is never a conflict",
       409,
       std::string(R"({"error":"device_installation_key_mismatch","message":")") +
           kConflictSentence + "\"}",
       {},
       std::string("не удалось привязать устройство: ") + kConflictSentence},
      {"other conflict",
       409,
       R"({"message":"лимит"})",
       {},
       "не удалось привязать устройство: лимит"},
      {"empty conflict", 409, "", {}, "не удалось привязать устройство: сервер отклонил запрос"},
      {"conflict in a body with a byte that is no UTF-8",
       409,
       "{\"code\":\"device_key_conflict\",\"message\":\"\xd0\"}",
       {},
       "ключ устройства уже привязан к другому аккаунту",
       &errDeviceKeyConflict()},
      {"too many", 429, "", {}, "слишком много неудачных попыток — повторите позже"},
      {"other status", 500, "oops", {}, "сервер ответил статусом 500"},
      {"bad success body", 200, R"({"name":"a"} {})", {}, "сервер прислал некорректный ответ: "},
      {"success body of wrong type",
       200,
       R"({"servers":{}})",
       {},
       "сервер прислал некорректный ответ: "},
      {"update required",
       200,
       R"({"update_required":true,"minimum_client_version":"2.0"})",
       {},
       "требуется обновление клиента: установлена версия 9.9.9, минимальная поддерживаемая — 2.0"},
  };
  for (const Case& c : cases) {
    auto r = login(fakeTransport::answering(c.status, c.body, c.headers));
    ASSERT_FALSE(r.ok()) << c.name;
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(r.error().message().starts_with(c.want)) << c.name << ": " << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
    if (c.identity) {
      EXPECT_TRUE(r.error() == *c.identity) << c.name;
    }
    EXPECT_FALSE(r.hasValue()) << c.name;
  }
}

TEST(Login, SendsTheDeviceIdentityAndDecodesTheAnswer) {
  auto t = fakeTransport::answering(200, R"({"name":"user","account_token":"tok",
      "servers":[{"server_id":"s1","server_name":"Рига"}],"automatic_server_order":["s1"],
      "config_revision":"r1","unknown":1})");
  auto r = login(t);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->AccountToken, "tok");
  ASSERT_EQ(r->Servers.size(), 1u);
  EXPECT_EQ(r->Servers[0].ServerName, "Рига");
  EXPECT_EQ(r->AutomaticServerOrder, std::vector<std::string>{"s1"});
  const auto& req = t.last();
  EXPECT_EQ(req.url, "https://svc:443/api/v1/client/login");
  EXPECT_EQ(req.timeout, seconds(15));
  EXPECT_EQ(headerValue(req.headers, "Authorization"), "");
  EXPECT_EQ(headerValue(req.headers, "Content-Type"), "application/json");
  EXPECT_EQ(t.s->pins.back(), "pin");
  EXPECT_EQ(
      *req.body,
      R"({"name":"user","password":"secret","device_public_key":"PUB=","installation_id":"inst-id","device_name":"PC","device_type":"desktop","os":"Windows","client_version":"9.9.9"})");
}

TEST(Login, ReadsAtMostOneMebibyte) {
  std::string exact = R"({"name":")" + std::string(1048576 - 11, 'a') + R"("})";
  ASSERT_EQ(exact.size(), 1048576u);
  EXPECT_TRUE(login(fakeTransport::answering(200, exact)).ok());
  auto r = login(fakeTransport::answering(200, exact + " "));
  EXPECT_EQ(r.error().message(), "сервер прислал слишком большой ответ");

  base::Error cause = base::newError("reset");
  auto t = fakeTransport::answering(200, "{");
  t.s->answer.readError = cause;
  EXPECT_EQ(login(t).error().message(), "не удалось прочитать ответ сервера: reset");
  EXPECT_EQ(login(fakeTransport::failing(cause)).error().message(),
            "не удалось связаться с сервером: reset");
}

TEST(DeviceReactivation, StatesCodesAndDelaysGiveTheirTexts) {
  const wallClock::time_point now = at("2026-03-01T10:00:00Z");
  struct Case {
    const char* name;
    int status;
    httpHeaders headers;
    std::string body;
    std::string wantState;
    std::string wantText;
    bool legacy = false;
  };
  const std::string legacyText =
      "Устройство удалено из аккаунта. Письмо подтверждения сервером не создано. Повторите вход; "
      "если ошибка сохраняется, обратитесь в поддержку.";
  const std::string limitText =
      "Письмо в этой попытке не отправлено: достигнут лимит запросов. Повторите вход позже.";
  const std::string delayText = "Письмо в этой попытке не отправлено. Повторите запрос через ";
  const Case cases[] = {
      {"legacy revoked sign-in",
       401,
       {},
       R"({"error":"account_session_revoked"})",
       "legacy",
       legacyText,
       true},
      {"rate limited by status, header seconds",
       429,
       {{"X-Korvestane-Error-Code", "device_reactivation_required"}, {"Retry-After", "90"}},
       "",
       "rate_limited",
       delayText + "2 мин."},
      {"45 seconds",
       429,
       {{"X-Korvestane-Error-Code", "device_reactivation_required"}, {"Retry-After", "45"}},
       "",
       "rate_limited",
       delayText + "45 сек."},
      {"no delay",
       429,
       {{"X-Korvestane-Error-Code", "device_reactivation_required"}},
       "",
       "rate_limited",
       limitText},
      {"body seconds win over the header",
       403,
       {{"Retry-After", "45"}},
       R"({"code":"device_reactivation_rate_limited","retry_after_seconds":600})",
       "rate_limited",
       delayText + "10 мин."},
      {"body seconds past what a duration holds",
       403,
       {},
       R"({"code":"device_reactivation_rate_limited","retry_after_seconds":9000000000000000000})",
       "rate_limited",
       delayText + "153722868 мин."},
      {"date in the past gives no delay",
       403,
       {{"Retry-After", "Sun, 01 Mar 2026 09:00:00 GMT"}},
       R"({"error":"device_reactivation_required","mail_state":"throttled"})",
       "throttled",
       limitText},
      {"success status with the code in the header",
       200,
       {{"X-Korvestane-Error-Code", "Device_Reactivation_Required"}},
       R"({"name":"x"})",
       "",
       "Для повторной привязки устройства требуется подтверждение по электронной почте. Повторите "
       "вход позже или обратитесь в поддержку."},
      {"mail sent",
       403,
       {},
       R"({"error":"device_reactivation_pending","delivery_state":"Sent","delivery_id":" d1 ","masked_email":" a***@b "})",
       "Sent",
       "Для повторной привязки устройства перейдите по ссылке в письме"},
      {"first state member wins",
       403,
       {},
       R"({"error":"device_rebind_required","mail_state":"queued","email_state":"failed"})",
       "queued",
       "Запрос подтверждения принят. Письмо готовится к отправке; дождитесь его и затем повторите "
       "вход."},
      {"status member as state",
       403,
       {},
       R"({"error":"device_activation_required","status":"preparing"})",
       "preparing",
       "Подтверждение устройства подготавливается. Повторите вход через несколько секунд."},
      {"status that is a code is no state",
       403,
       {},
       R"({"error":"device_reactivation_mail_failed","status":"device_reactivation_required"})",
       "failed",
       "Не удалось отправить письмо для повторной привязки устройства. Повторите попытку позже "
       "или обратитесь в поддержку."},
      {"other candidate",
       403,
       {},
       R"({"error":"device_reactivation_x","mail_delivery_state":"bound_to_other_key"})",
       "bound_to_other_key",
       "Подтверждение уже связано с другой попыткой этого устройства. Вернитесь к исходной "
       "попытке входа или дождитесь истечения подтверждения."},
      {"cleanup",
       403,
       {},
       R"({"error":"device_reactivation_required","mail_state":"approved_waiting_cleanup"})",
       "approved_waiting_cleanup",
       "Устройство подтверждено, но удаление старой VPN-конфигурации ещё завершается. Повторите "
       "вход позже."},
  };
  for (const Case& c : cases) {
    base::Error err = loginDeviceReactivationError(c.status, c.headers, c.body, now);
    ASSERT_TRUE(err) << c.name;
    auto* e = base::as<deviceReactivationRequiredError>(err);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->DeliveryState, c.wantState) << c.name;
    EXPECT_EQ(err.message(), c.wantText) << c.name;
    EXPECT_EQ(e->Legacy, c.legacy) << c.name;
    EXPECT_TRUE(base::is(err, errDeviceReactivationRequired())) << c.name;
    EXPECT_EQ(base::is(err, errAccountSessionRevoked()), c.legacy) << c.name;
    EXPECT_TRUE(e->Is(errDeviceReactivationRequired()));
    EXPECT_FALSE(e->Is(errAccountSessionExpired()));
  }
  base::Error pending =
      loginDeviceReactivationError(403, {}, R"({"error":"device_reactivation_pending",
        "delivery_id":" d1 ","masked_email":" a***@b "})",
                                   now);
  auto* sent = base::as<deviceReactivationRequiredError>(pending);
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->DeliveryID, "d1");
  EXPECT_EQ(sent->MaskedEmail, "a***@b");
  EXPECT_EQ(sent->Code, "device_reactivation_pending");

  for (const char* code : {"device_reactivation_key_conflict", "device_key_conflict", "", "x"}) {
    EXPECT_FALSE(loginDeviceReactivationError(403, {{"X-Korvestane-Error-Code", code}}, "", now))
        << code;
  }
  // A 401 without a re-activation code is the wrong password, through the whole call.
  auto r = login(fakeTransport::answering(401, R"({"error":"account_session_revoked"})"));
  EXPECT_TRUE(base::is(r.error(), errAccountSessionRevoked()));
  // A byte that is no UTF-8 elsewhere in the body keeps the code readable.
  r = login(fakeTransport::answering(
      401, "{\"error\":\"account_session_revoked\",\"masked_email\":\"a\xff@x\"}"));
  EXPECT_TRUE(base::is(r.error(), errAccountSessionRevoked())) << r.error().message();
  r = login(fakeTransport::answering(401, R"({"error":"bad_password"})"));
  EXPECT_EQ(r.error().message(), "неверный логин или пароль");
}

TEST(RetryAfter, SecondsAndTheThreeDateForms) {
  const wallClock::time_point now = at("1994-11-06T08:49:00Z");
  struct Case {
    std::string text;
    wallClock::duration want;
  };
  const Case cases[] = {
      {" 120 ", seconds(120)},
      {"0", {}},
      {"-5", {}},
      {"", {}},
      {"soon", {}},
      {"Sun, 06 Nov 1994 08:49:37 GMT", seconds(37)},
      {"Sunday, 06-Nov-94 08:49:37 GMT", seconds(37)},
      {"Sun Nov  6 08:49:37 1994", seconds(37)},
      {"Sun, 06 Nov 1994 08:48:00 GMT", {}},
      {"Sun, 31 Nov 1994 08:49:37 GMT", {}},
      {"Sun, 06 Nov 1994 08:49:37 UTC", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseRetryAfter(c.text, now), c.want) << c.text;
  // A date past the clock's range is far ahead, not in the past.
  EXPECT_GT(parseRetryAfter("Fri, 31 Dec 9999 23:59:59 GMT", now),
            std::chrono::hours(24 * 365 * 200));

  struct Format {
    wallClock::duration delay;
    std::string want;
  };
  using std::chrono::milliseconds;
  const Format formats[] = {
      {milliseconds(200), "1 сек"},   {milliseconds(1500), "2 сек"}, {seconds(59), "59 сек"},
      {milliseconds(59500), "1 мин"}, {seconds(60), "1 мин"},        {seconds(61), "2 мин"},
      {seconds(3600), "60 мин"},
  };
  for (const Format& f : formats) EXPECT_EQ(formatRetryAfter(f.delay), f.want);
}

TEST(Subscription, DaysPluralsAndAccessStates) {
  const wallClock::time_point now = at("2026-03-01T12:00:00Z");
  struct Case {
    std::string expiry;
    int64_t days;
    std::string want;
  };
  const Case cases[] = {
      {"2026-03-02T13:00:00Z", 0, "Тариф: Про · осталось 2 дня · до 02.03.2026"},
      {"2026-02-01T12:00:00Z", 5, "Тариф: Про · осталось 0 дней · до 01.02.2026"},
      {"", 21, "Тариф: Про · осталось 21 день"},
      {"", 11, "Тариф: Про · осталось 11 дней"},
      {"", 14, "Тариф: Про · осталось 14 дней"},
      {"", 22, "Тариф: Про · осталось 22 дня"},
      {"", 111, "Тариф: Про · осталось 111 дней"},
      {"", 0, "Тариф: Про · осталось 0 дней"},
      {"", -1, "Тариф: Про · осталось -1 дней"},
      {"not a date", 1, "Тариф: Про · осталось 1 день"},
      {"2026-03-02T12:00:00Z", 0, "Тариф: Про · осталось 1 день · до 02.03.2026"},
      {"2026-03-02T12:00:00.000000001Z", 0, "Тариф: Про · осталось 2 дня · до 02.03.2026"},
      {"2026-03-01T11:59:59.999999999Z", 3, "Тариф: Про · осталось 0 дней · до 01.03.2026"},
      // Past the end of the nanosecond clock: the date and the count as they are.
      {"2262-04-12T00:00:00Z", 0, "Тариф: Про · осталось 86239 дней · до 12.04.2262"},
      {"9999-12-31T12:00:00+01:00", 0, "Тариф: Про · осталось 2912383 дня · до 31.12.9999"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatSubscriptionText(" Про ", c.expiry, c.days, false, now), c.want) << c.days;
  }
  EXPECT_EQ(formatSubscriptionText("", "", 3, true, now), "Тариф: Не назначен · без ограничения");

  loginResponse r;
  r.Tariff = "Про";
  r.SubscriptionExpiresAt = "2026-02-01T12:00:00+03:00";
  r.AccessStatus = " subscription_expired ";
  EXPECT_EQ(r.subscriptionText(now), "Подписка закончилась 01.02.2026");
  loginResponse far = r;
  far.SubscriptionExpiresAt = "3000-01-01T00:00:00Z";
  EXPECT_EQ(far.subscriptionText(now), "Подписка закончилась 01.01.3000");
  r.AccessStatus = "traffic_limit_reached";
  EXPECT_EQ(r.subscriptionText(now), "Лимит трафика исчерпан");
  r.AccessStatus = "Traffic_Limit_Reached";
  EXPECT_EQ(r.subscriptionText(now), "Подписка не оформлена");
  r.VPNAccess = true;
  EXPECT_TRUE(r.subscriptionText(now).starts_with("Тариф: Про · осталось 0 дней"));
}

TEST(Subscription, VPNAccess) {
  const wallClock::time_point now = at("2026-03-01T12:00:00Z");
  loginResponse r;
  EXPECT_FALSE(r.hasVPNAccess(now));
  r.SubscriptionExpiresAt = "garbage";
  EXPECT_FALSE(r.hasVPNAccess(now));
  r.SubscriptionExpiresAt = " 2026-03-01T12:00:01.5Z ";
  EXPECT_TRUE(r.hasVPNAccess(now));
  r.SubscriptionExpiresAt = "2026-02-28T00:00:00Z";
  EXPECT_FALSE(r.hasVPNAccess(now));
  r.SubscriptionExpiresAt = "9999-12-31T23:59:59Z";
  EXPECT_TRUE(r.hasVPNAccess(now));
  r.SubscriptionExpiresAt = "0001-01-01T00:00:00Z";
  EXPECT_FALSE(r.hasVPNAccess(now));
  r.Servers.emplace_back();
  EXPECT_TRUE(r.hasVPNAccess(now));
  r.AccessStatus = "subscription_expired";
  EXPECT_FALSE(r.hasVPNAccess(now));
}

TEST(Registration, AcceptsOnly201And202) {
  struct Case {
    int status;
    std::string body;
    std::string wantError;
  };
  const Case cases[] = {
      {201, R"({"message":"Проверьте почту","delivery_id":"d1"})", ""},
      {202, R"({"message":"ok"})", ""},
      {200, R"({"message":"ok"})", R"({"message":"ok"})"},
      {409, "  логин занят  ", "логин занят"},
      {500, "", "сервер ответил статусом 500"},
      {201, "not json", "сервер прислал некорректный ответ: "},
  };
  for (const Case& c : cases) {
    auto t = fakeTransport::answering(c.status, c.body);
    auto r = registerAccountDetailedWith(t.fn(), "svc:443", "", " name ", " a@b ", " pw ");
    if (c.wantError.empty()) {
      ASSERT_TRUE(r.ok()) << c.status;
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().message().starts_with(c.wantError)) << r.error().message();
    }
    EXPECT_EQ(*t.last().body, R"({"name":"name","email":"a@b","password":" pw "})");
    EXPECT_EQ(t.last().maxBody, 16384u);
  }
}

TEST(Registration, MailStatus) {
  auto t = fakeTransport::answering(200, R"({"STATE":"sent","Message":"ok"} junk)");
  auto r = registrationMailStatusWith(t.fn(), "svc:443", "", "a b&c/d");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->State, "sent");
  EXPECT_EQ(r->Message, "ok");
  EXPECT_EQ(t.last().url, "https://svc:443/api/v1/client/mail/status?delivery_id=a+b%26c%2Fd");
  EXPECT_EQ(registrationMailStatusWith(fakeTransport::answering(404, "{}").fn(), "s:1", "", "d")
                .error()
                .message(),
            "сервер ответил статусом 404");
  base::Error cause = base::newError("refused");
  EXPECT_TRUE(
      registrationMailStatusWith(fakeTransport::failing(cause).fn(), "s:1", "", "d").error() ==
      cause);
}

}  // namespace
}  // namespace tessaline
