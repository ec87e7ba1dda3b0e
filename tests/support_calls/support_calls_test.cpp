// The support calls: their requests and the mapping of every answer, first
// against a transport that answers from a table, then over real HTTPS
// against the testbed's support desk.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "tests/account_api/fake_transport.h"
#include "vpn/client/cmd/tessaline/account/account_errors.h"
#include "vpn/client/cmd/tessaline/support/support_calls.h"

namespace tessaline {
namespace {

using testing::fakeTransport;

const char* kGateway = "support.test:443";

base::Result<supportTicketList> list(const fakeTransport& t, const std::string& etag) {
  return fetchSupportTicketsConditionalWith(t.fn(), kGateway, "", "tok", etag);
}

TEST(SupportListCall, SendsTheEntityTagOnlyWhenThereIsOne) {
  struct row {
    std::string etag;
    std::optional<std::string> sent;
  };
  for (const row& r : std::vector<row>{{"", std::nullopt},
                                       {"  \t ", std::nullopt},
                                       {"\"v1\"", "\"v1\""},
                                       {" \"v2\" ", " \"v2\" "}}) {
    auto t = fakeTransport::answering(200, R"({"tickets":[]})");
    ASSERT_TRUE(list(t, r.etag).ok());
    const httpTransportRequest& req = t.last();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.url, "https://support.test:443/api/v1/client/support");
    EXPECT_EQ(headerValue(req.headers, "Authorization"), "Bearer tok");
    EXPECT_EQ(headerValue(req.headers, "Accept"), "application/json");
    bool has = false;
    for (const auto& [k, v] : req.headers) has = has || k == "If-None-Match";
    EXPECT_EQ(has, r.sent.has_value()) << "etag " << base::quote(r.etag);
    if (r.sent) {
      EXPECT_EQ(headerValue(req.headers, "If-None-Match"), *r.sent);
    }
    EXPECT_EQ(req.timeout, std::chrono::seconds(10));
  }
}

TEST(SupportListCall, NotModifiedKeepsTheTagItWasGiven) {
  auto bare = fakeTransport::answering(304);
  auto kept = list(bare, "\"v7\"");
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  EXPECT_TRUE(kept->notModified);
  EXPECT_TRUE(kept->tickets.empty());
  EXPECT_EQ(kept->etag, "\"v7\"");

  auto tagged = fakeTransport::answering(304, "", {{"ETag", "  \"v8\" "}});
  auto fresh = list(tagged, "\"v7\"");
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->etag, "\"v8\"");

  auto untagged = list(bare, "");
  ASSERT_TRUE(untagged.ok());
  EXPECT_TRUE(untagged->notModified) << "a 304 to a request without a tag is still a 304";
}

TEST(SupportListCall, DecodesTheListAndRefusesWhatIsNoList) {
  auto t = fakeTransport::answering(
      200,
      R"({"tickets":[{"id":"t1","number":"17","unread":true,"unread_count":2,"resolution_pending":null,"extra":1}]})",
      {{"ETag", "\"e1\""}});
  auto ok = list(t, "");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  ASSERT_EQ(ok->tickets.size(), 1u);
  EXPECT_EQ(ok->tickets[0].ID, "t1");
  EXPECT_EQ(ok->tickets[0].Number, "17");
  EXPECT_TRUE(ok->tickets[0].Unread);
  EXPECT_EQ(ok->tickets[0].UnreadCount, 2);
  EXPECT_FALSE(ok->notModified);
  EXPECT_EQ(ok->etag, "\"e1\"");

  struct row {
    std::string body;
    size_t tickets;
    bool ok;
  };
  for (const row& r : std::vector<row>{{"{}", 0, true},
                                       {R"({"tickets":null})", 0, true},
                                       {"", 0, false},
                                       {"[]", 0, false},
                                       {R"({"tickets":{}})", 0, false},
                                       {R"({"tickets":[{"unread_count":"2"}]})", 0, false}}) {
    auto got = list(fakeTransport::answering(200, r.body), "");
    EXPECT_EQ(got.ok(), r.ok) << r.body;
    if (got.ok()) {
      EXPECT_EQ(got->tickets.size(), r.tickets);
    } else {
      EXPECT_TRUE(got.error().message().starts_with("сервер прислал некорректный ответ: "))
          << got.error().message();
    }
  }
}

TEST(SupportListCall, ReadsAtMostFourMebibytes) {
  std::string big = R"({"tickets":[],"pad":")" + std::string(4u << 20, 'x') + "\"}";
  auto t = fakeTransport::answering(200, big);
  auto got = list(t, "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "сервер прислал слишком большой ответ");
  EXPECT_EQ(t.last().maxBody, (4u << 20) + 1);

  std::string fits = R"({"tickets":[],"pad":")" + std::string((4u << 20) - 40, 'x') + "\"}";
  EXPECT_TRUE(list(fakeTransport::answering(200, fits), "").ok());
}

// Every call, by what it asks and what it takes.
struct call {
  const char* name;
  std::function<base::Error(const httpTransport&)> run;
};

std::vector<call> allCalls() {
  return {
      {"list",
       [](const httpTransport& t) {
         return fetchSupportTicketsConditionalWith(t, kGateway, "", "tok", "").error();
       }},
      {"thread",
       [](const httpTransport& t) {
         return fetchSupportThreadWith(t, kGateway, "", "tok", "t1").error();
       }},
      {"reply",
       [](const httpTransport& t) {
         return replySupportTicketWith(t, kGateway, "", "tok", "t1", "спасибо").error();
       }},
      {"resolution",
       [](const httpTransport& t) {
         return confirmSupportResolutionWith(t, kGateway, "", "tok", "t1", true).error();
       }},
      {"create",
       [](const httpTransport& t) {
         return sendSupportTicketWith(t, kGateway, "", "tok", "", std::nullopt, "d", "log").error();
       }},
  };
}

TEST(SupportCalls, MapAnswersAsEveryAccountCallDoes) {
  struct row {
    int status;
    std::string body;
    httpHeaders headers;
    const base::Error* identity;
    std::string text;
  };
  std::vector<row> rows{
      {401, "", {}, &errAccountSessionExpired(), ""},
      {403, R"({"error":"ACCOUNT_SESSION_REVOKED"})", {}, &errAccountSessionRevoked(), ""},
      {400,
       "",
       {{"X-Korvestane-Error-Code", " account_session_invalid "}},
       &errAccountSessionExpired(),
       ""},
      {500, R"({"message":"  <b>сбой</b> базы  "})", {}, nullptr, "<b>сбой</b> базы"},
      {502, "шлюз недоступен\n", {}, nullptr, "шлюз недоступен"},
      {503, "[1,2]", {}, nullptr, "сервер ответил статусом 503"},
  };
  for (const call& c : allCalls()) {
    for (const row& r : rows) {
      base::Error err = c.run(fakeTransport::answering(r.status, r.body, r.headers).fn());
      ASSERT_TRUE(err) << c.name << " " << r.status;
      if (r.identity) {
        EXPECT_EQ(err, *r.identity) << c.name << " " << r.status << ": " << err.message();
      } else {
        EXPECT_EQ(err.message(), r.text) << c.name << " " << r.status;
      }
    }
    base::Error cause = base::newError("connection refused");
    base::Error down = c.run(fakeTransport::failing(cause).fn());
    EXPECT_EQ(down.message(), "не удалось связаться со шлюзом: connection refused") << c.name;
    EXPECT_TRUE(base::is(down, cause)) << c.name;
  }
}

TEST(SupportThreadCalls, AddressOneTicketAndSendTheirBody) {
  auto t = fakeTransport::answering(
      200,
      R"({"id":"a/b c?d","number":"5","status_label":"Открыта","messages":[{"author_type":"admin","text":"Здравствуйте"}]})");
  auto thread = fetchSupportThreadWith(t.fn(), kGateway, "pin", "tok", "a/b c?d");
  ASSERT_TRUE(thread.ok()) << thread.error().message();
  EXPECT_EQ(t.last().method, "GET");
  EXPECT_EQ(t.last().url, "https://support.test:443/api/v1/client/support/a%2Fb%20c%3Fd");
  EXPECT_FALSE(t.last().body.has_value());
  EXPECT_EQ(t.s->pins.back(), "pin");
  EXPECT_EQ(thread->Number, "5");
  ASSERT_EQ(thread->Messages.size(), 1u);
  EXPECT_EQ(thread->Messages[0].AuthorType, "admin");

  ASSERT_TRUE(replySupportTicketWith(t.fn(), kGateway, "", "tok", "a/b c?d", "ок").ok());
  EXPECT_EQ(t.last().method, "POST");
  EXPECT_EQ(t.last().url, "https://support.test:443/api/v1/client/support/a%2Fb%20c%3Fd");
  EXPECT_EQ(nlohmann::json::parse(*t.last().body), nlohmann::json({{"message", "ок"}}));
  EXPECT_EQ(headerValue(t.last().headers, "Content-Type"), "application/json");

  for (bool resolved : {true, false}) {
    ASSERT_TRUE(confirmSupportResolutionWith(t.fn(), kGateway, "", "tok", "x", resolved).ok());
    EXPECT_EQ(nlohmann::json::parse(*t.last().body),
              nlohmann::json({{"resolution", resolved ? "yes" : "no"}}));
  }

  auto empty = fetchSupportThreadWith(fakeTransport::answering(204).fn(), kGateway, "", "t", "x");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, supportTicketThread{});
}

TEST(SupportCreateCall, SendsFiveMembersWithoutAScreenshotAndEightWithOne) {
  auto t = fakeTransport::answering(201, R"({"id":"t9","number":"1009"})");
  auto receipt = sendSupportTicketWith(t.fn(), kGateway, "", "tok", "  198.51.100.4 ", std::nullopt,
                                       "Не подключается", "журнал");
  ASSERT_TRUE(receipt.ok()) << receipt.error().message();
  EXPECT_EQ(receipt->ID, "t9");
  EXPECT_EQ(receipt->Number, "1009");
  EXPECT_EQ(t.last().method, "POST");
  EXPECT_EQ(t.last().url, "https://support.test:443/api/v1/client/support");
  auto body = nlohmann::json::parse(*t.last().body);
  ASSERT_EQ(body.size(), 5u) << body.dump();
  EXPECT_EQ(body["platform"], "windows");
  EXPECT_EQ(body["provider_ip"], "198.51.100.4");
  EXPECT_EQ(body["description"], "Не подключается");
  EXPECT_FALSE(body["version"].get<std::string>().empty());
  EXPECT_EQ(body["log"], "журнал");

  supportScreenshot shot{"x.jpg", "image/png", std::string("\x89PNG\r\n\x1a\n\x00\xff", 10)};
  ASSERT_TRUE(sendSupportTicketWith(t.fn(), kGateway, "", "tok", "", shot, "d", "l").ok());
  body = nlohmann::json::parse(*t.last().body);
  ASSERT_EQ(body.size(), 8u) << body.dump();
  EXPECT_EQ(body["screenshot_name"], "x.jpg");
  EXPECT_EQ(body["screenshot_type"], "image/png");
  EXPECT_EQ(body["screenshot_base64"], "iVBORw0KGgoA/w==");
}

TEST(SupportCreateCall, NeedsAnIdAndTakesItForAMissingNumber) {
  struct row {
    std::string body;
    std::string id, number, error;
  };
  for (const row& r : std::vector<row>{
           {R"({"number":"7"})", "", "", "сервер не вернул номер заявки"},
           {R"({"id":"  ","number":"7"})", "", "", "сервер не вернул номер заявки"},
           {R"({"id":"t1"})", "t1", "t1", ""},
           {R"({"id":" t2 ","number":" \t"})", " t2 ", " t2 ", ""},
           {R"({"id":"t3","number":" 42 "})", "t3", " 42 ", ""},
       }) {
    auto got = sendSupportTicketWith(fakeTransport::answering(200, r.body).fn(), kGateway, "",
                                     "tok", "", std::nullopt, "d", "l");
    if (!r.error.empty()) {
      ASSERT_FALSE(got.ok()) << r.body;
      EXPECT_EQ(got.error().message(), r.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << r.body << ": " << got.error().message();
    EXPECT_EQ(got->ID, r.id);
    EXPECT_EQ(got->Number, r.number);
  }
}

}  // namespace
}  // namespace tessaline
