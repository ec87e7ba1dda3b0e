// The authenticated calls: how every answer becomes a result or an error.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "base/error.h"
#include "tests/account_api/fake_transport.h"
#include "vpn/client/cmd/tessaline/account/account_api.h"
#include "vpn/client/cmd/tessaline/account/account_errors.h"

namespace tessaline {
namespace {

using testing::fakeTransport;

const std::string kRevoked = "сессия аккаунта отозвана";
const std::string kExpired = "срок сессии аккаунта истёк";

// n times U+FFFD.
std::string replacements(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "\xef\xbf\xbd";
  return out;
}

TEST(AccountSessionResponseError, MapsCodesAndStatusToSessionErrors) {
  struct Case {
    const char* name;
    int status;
    httpHeaders headers;
    std::string body;
    const base::Error* want;  // nullptr: no session error
  };
  const Case cases[] = {
      {"revoked header in capitals",
       403,
       {{"X-Korvestane-Error-Code", " ACCOUNT_SESSION_REVOKED "}},
       "",
       &errAccountSessionRevoked()},
      {"header name in other case",
       400,
       {{"x-korvestane-error-code", "account_session_expired"}},
       "",
       &errAccountSessionExpired()},
      {"revoked code in body wins over 401",
       401,
       {},
       R"({"error":"account_session_revoked"})",
       &errAccountSessionRevoked()},
      {"401 with other body", 401, {}, R"({"error":"something"})", &errAccountSessionExpired()},
      {"401 plain body", 401, {}, "nope", &errAccountSessionExpired()},
      {"invalid code",
       400,
       {},
       R"(  {"error":" Account_Session_Invalid "})",
       &errAccountSessionExpired()},
      {"header wins over body",
       403,
       {{"X-Korvestane-Error-Code", "quota"}},
       R"({"error":"account_session_revoked"})",
       nullptr},
      {"blank header falls back to body",
       403,
       {{"X-Korvestane-Error-Code", "  "}},
       R"({"error":"account_session_revoked"})",
       &errAccountSessionRevoked()},
      {"body code of wrong type", 403, {}, R"({"error":7})", nullptr},
      {"array body", 403, {}, R"(["account_session_revoked"])", nullptr},
      {"other status and code", 500, {}, R"({"error":"internal"})", nullptr},
      {"byte that is no UTF-8 elsewhere in the body",
       401,
       {},
       "{\"message\":\"\xff\",\"error\":\"account_session_revoked\"}",
       &errAccountSessionRevoked()},
  };
  for (const Case& c : cases) {
    base::Error got = accountSessionResponseError(c.status, c.headers, c.body);
    if (c.want) {
      EXPECT_TRUE(got == *c.want) << c.name << ": " << got.message();
    } else {
      EXPECT_FALSE(got) << c.name << ": " << got.message();
    }
  }
  EXPECT_EQ(errAccountSessionRevoked().message(), kRevoked);
  EXPECT_EQ(errAccountSessionExpired().message(), kExpired);
}

TEST(ClientAPIErrorMessage, PrefersMessageThenPlainBodyThenStatus) {
  struct Case {
    std::string body;
    int status;
    std::string want;
  };
  const Case cases[] = {
      {R"({"message":"  лимит устройств  "})", 500, "лимит устройств"},
      {R"({"message":""})", 500, "сервер ответил статусом 500"},
      {R"({"message":5})", 500, "сервер ответил статусом 500"},
      {R"(["x"])", 500, "сервер ответил статусом 500"},
      {"  Service Unavailable \n", 503, "Service Unavailable"},
      {"", 302, "сервер ответил статусом 302"},
      {"null", 400, "сервер ответил статусом 400"},
      {R"({"message":"cut)", 500, "сервер ответил статусом 500"},
      // Each byte that is no UTF-8 reads as U+FFFD, as Go's decoder reads it.
      {"{\"message\":\"\xd0\xbb\xd0\xb8\xd0\xbc\xd0\xb8\xd1\x82\xd0 \xe2\x82\"}", 500,
       "лимит\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd"},
      {"{\"message\":\"\xed\xa0\x80 \xc0\xaf \xf4\x90\x80\x80\"}", 500,
       replacements(3) + " " + replacements(2) + " " + replacements(4)},
  };
  for (const Case& c : cases) EXPECT_EQ(clientAPIErrorMessage(c.body, c.status), c.want) << c.body;
}

TEST(AccountRequest, AnswersBecomeResultsOrErrors) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    httpHeaders headers;
    std::string wantError;  // empty: success
    const base::Error* identity = nullptr;
  };
  const std::string longMessage(5000, 'x');
  const Case cases[] = {
      {"decoded answer", 200, R"({"id":"a"} trailing)", {}, ""},
      {"204 leaves the record empty", 204, "", {}, ""},
      {"bad JSON", 200, "{", {}, "сервер прислал некорректный ответ: "},
      {"wrong member type", 200, R"({"id":3})", {}, "сервер прислал некорректный ответ: "},
      {"redirect is an error",
       302,
       "",
       {{"Location", "https://elsewhere/"}},
       "сервер ответил статусом 302"},
      {"redirect with text", 301, "Moved", {}, "Moved"},
      {"revoked by header",
       403,
       "",
       {{"X-Korvestane-Error-Code", "ACCOUNT_SESSION_REVOKED"}},
       "сессия аккаунта отозвана",
       &errAccountSessionRevoked()},
      {"401", 401, "", {}, "срок сессии аккаунта истёк", &errAccountSessionExpired()},
      {"service message", 409, R"({"message":" занято "})", {}, "занято"},
      // Only the first 4096 bytes are judged: the cut JSON no longer decodes.
      {"long error body",
       400,
       R"({"message":")" + longMessage + R"("})",
       {},
       "сервер ответил статусом 400"},
  };
  for (const Case& c : cases) {
    auto t = fakeTransport::answering(c.status, c.body, c.headers);
    std::string id = "unset";
    base::Error err = accountRequestWith(t.fn(), "gw.example:443", "", "tok", "GET", "/api/v1/x",
                                         std::nullopt, [&](const nlohmann::json& doc) {
                                           id.clear();
                                           if (doc.contains("id") && !doc["id"].is_string()) {
                                             return base::newError("id: want string");
                                           }
                                           if (doc.contains("id")) id = doc["id"];
                                           return base::Error();
                                         });
    if (c.wantError.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
    } else {
      EXPECT_TRUE(err.message().starts_with(c.wantError)) << c.name << ": " << err.message();
    }
    if (c.identity) {
      EXPECT_TRUE(err == *c.identity) << c.name;
    }
    if (c.status == 204) {
      EXPECT_EQ(id, "unset") << c.name;
    }
  }
}

TEST(AccountRequest, SendsBearerAndJSONAndWrapsTransportFailures) {
  auto t = fakeTransport::answering(200, "{}");
  base::Error err =
      accountRequestWith(t.fn(), "gw.example:443", "AA:BB", "", "POST", "/api/v1/client/p",
                         nlohmann::ordered_json{{"b", 1}, {"a", 2}}, nullptr);
  ASSERT_FALSE(err) << err.message();
  const auto& req = t.last();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "https://gw.example:443/api/v1/client/p");
  EXPECT_EQ(headerValue(req.headers, "authorization"), "Bearer ");
  EXPECT_EQ(headerValue(req.headers, "Content-Type"), "application/json");
  EXPECT_EQ(req.headers.size(), 2u);
  EXPECT_EQ(req.body.value_or(""), R"({"b":1,"a":2})");
  EXPECT_EQ(req.timeout, std::chrono::seconds(10));
  EXPECT_EQ(t.s->pins.back(), "AA:BB");

  auto noBody = fakeTransport::answering(204);
  ASSERT_FALSE(accountRequestWith(noBody.fn(), "g:1", "", "t", "GET", "/p", std::nullopt, nullptr));
  EXPECT_FALSE(noBody.last().body.has_value());
  EXPECT_EQ(headerValue(noBody.last().headers, "Content-Type"), "");

  base::Error cause = base::newError("connection refused");
  auto down = fakeTransport::failing(cause);
  err = accountRequestWith(down.fn(), "g:1", "", "t", "GET", "/p", std::nullopt, nullptr);
  EXPECT_EQ(err.message(), "не удалось связаться со шлюзом: connection refused");
  EXPECT_TRUE(base::is(err, cause));
}

TEST(AccountRequest, CapsSuccessAnswers) {
  auto t = fakeTransport::answering(200, std::string(1048577, ' '));
  base::Error err = accountRequestWith(t.fn(), "g:1", "", "t", "GET", "/p", std::nullopt,
                                       [](const nlohmann::json&) { return base::Error(); });
  EXPECT_EQ(err.message(), "сервер прислал слишком большой ответ");
  EXPECT_EQ(t.last().maxBody, 1048577u);
}

TEST(AccountCalls, BuildTheirRequestsAndReadTheirAnswers) {
  auto refresh = fakeTransport::answering(
      200, R"({"account_token":"t2","config_revision":"r7","config_unchanged":true})");
  auto r = refreshClientSessionWith(refresh.fn(), "g:443", "", "t1", "r7");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->ConfigUnchanged);
  EXPECT_EQ(r->ConfigRevision, "r7");
  EXPECT_EQ(refresh.last().url, "https://g:443/api/v1/client/session");
  auto sent = nlohmann::json::parse(*refresh.last().body);
  EXPECT_EQ(sent["device_type"], "desktop");
  EXPECT_EQ(sent["os"], "Windows");
  EXPECT_EQ(sent["config_revision"], "r7");
  EXPECT_TRUE(sent["client_version"].is_string());

  auto detach = fakeTransport::answering(204);
  ASSERT_FALSE(detachAccountDeviceWith(detach.fn(), "g:443", "", "t", "a/b c?d"));
  EXPECT_EQ(detach.last().method, "DELETE");
  EXPECT_EQ(detach.last().url, "https://g:443/api/v1/client/account/devices/a%2Fb%20c%3Fd");

  auto password = fakeTransport::answering(200, R"({"account_token":"new"})");
  auto token = changeAccountPasswordWith(password.fn(), "g:443", "", "t", "old", "n1", "n2");
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(*token, "new");
  EXPECT_EQ(nlohmann::json::parse(*password.last().body),
            nlohmann::json(
                {{"current_password", "old"}, {"new_password", "n1"}, {"confirm_password", "n2"}}));
  auto noToken = fakeTransport::answering(200, "{}");
  token = changeAccountPasswordWith(noToken.fn(), "g:443", "", "t", "a", "b", "b");
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(*token, "");

  auto promo = fakeTransport::answering(
      200, R"({"code":"X","total_minor":27000,"can_redeem_now":true,"currency":"RUB"})");
  auto quote = redeemAccountPromoWith(promo.fn(), "g:443", "", "t", "X", "rid");
  ASSERT_TRUE(quote.ok());
  EXPECT_EQ(quote->TotalMinor, 27000);
  EXPECT_TRUE(quote->CanRedeemNow);
  EXPECT_EQ(nlohmann::json::parse(*promo.last().body),
            nlohmann::json({{"code", "X"}, {"request_id", "rid"}}));

  struct DiagCase {
    std::string body;
    std::string wantID, wantError;
  };
  for (const DiagCase& c : {DiagCase{R"({"id":" 42 "})", " 42 ", ""},
                            DiagCase{R"({"id":"  "})", "", "сервер не вернул номер журнала"},
                            DiagCase{"{}", "", "сервер не вернул номер журнала"}}) {
    auto diag = fakeTransport::answering(200, c.body);
    auto id = sendClientDiagnosticsWith(diag.fn(), "g:443", "", "t", "log text");
    if (c.wantError.empty()) {
      ASSERT_TRUE(id.ok()) << c.body;
      EXPECT_EQ(*id, c.wantID);
    } else {
      EXPECT_EQ(id.error().message(), c.wantError) << c.body;
    }
    auto body = nlohmann::json::parse(*diag.last().body);
    EXPECT_EQ(body["platform"], "windows");
    EXPECT_EQ(body["log"], "log text");
  }
}

TEST(WatchClientSession, OnlyA204IsQuiet) {
  struct Case {
    int status;
    httpHeaders headers;
    std::string body;
    std::string want;  // empty: nil
  };
  const Case cases[] = {
      {204, {}, "", ""},
      {200, {}, "", "сервер ответил статусом 200"},
      {403, {{"X-Korvestane-Error-Code", "account_session_revoked"}}, "", kRevoked},
      {401, {}, "", kExpired},
      {503, {}, R"({"message":"перегрузка"})", "перегрузка"},
  };
  for (const Case& c : cases) {
    auto t = fakeTransport::answering(c.status, c.body, c.headers);
    base::Error err = watchClientSessionWith(t.fn(), base::background(), "g:443", "", "tok");
    EXPECT_EQ(err.message(), c.want) << c.status;
    EXPECT_EQ(t.last().timeout, std::chrono::seconds(70));
    EXPECT_EQ(t.last().method, "GET");
    EXPECT_TRUE(t.last().ctx != nullptr);
  }
  base::Error cause = base::errCanceled();
  auto down = fakeTransport::failing(cause);
  EXPECT_TRUE(watchClientSessionWith(down.fn(), base::background(), "g:443", "", "t") == cause);
}

TEST(AccountConnection, TakesTheFirstServerTokenThenTheAccountToken) {
  serverConfig none, first, second;
  first.AccountManagementToken = " tok-1 ";
  second.AccountManagementToken = "tok-2";
  loginResponse stored;
  stored.AccountToken = "acct";
  struct Case {
    std::vector<serverConfig> servers;
    std::string accountToken;
    std::string want;
  };
  const Case cases[] = {
      {{none, first, second}, "acct", " tok-1 "},
      {{none}, "acct", "acct"},
      {{}, "", ""},
  };
  for (const Case& c : cases) {
    loginResponse r;
    r.AccountToken = c.accountToken;
    auto conn = accountConnectionOf(c.servers, r, "svc:443", "pin");
    if (c.want.empty()) {
      EXPECT_EQ(conn.error().message(),
                "данные аккаунта недоступны — обновите список серверов или войдите заново");
    } else {
      ASSERT_TRUE(conn.ok());
      EXPECT_EQ(conn->token, c.want);
      EXPECT_EQ(conn->gateway, "svc:443");
      EXPECT_EQ(conn->fingerprint, "pin");
    }
  }
}

TEST(PromoRequestID, IsTwentyFourURLSafeCharactersAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto id = newPromoRequestID();
    ASSERT_TRUE(id.ok());
    ASSERT_EQ(id->size(), 24u);
    EXPECT_EQ(
        id->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    EXPECT_TRUE(seen.insert(*id).second);
  }
}

}  // namespace
}  // namespace tessaline
