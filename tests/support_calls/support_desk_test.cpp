// The support calls over real HTTPS against the testbed's support desk,
// trusted through its certificate pin.
#include <gtest/gtest.h>

#include "testbed/account-service/account_service.h"
#include "testbed/account-service/support_desk.h"
#include "vpn/client/cmd/tessaline/account/account_errors.h"
#include "vpn/client/cmd/tessaline/account/login.h"
#include "vpn/client/cmd/tessaline/support/support_calls.h"

namespace tessaline {
namespace {

class SupportDeskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto svc = testbed::startSupportTestService();
    ASSERT_TRUE(svc.ok()) << svc.error().message();
    svc_ = std::move(*svc);
    gw_ = svc_->gateway();
    pin_ = svc_->leafPin();
    alice_ = signIn("alice");
    bob_ = signIn("bob");
    ASSERT_FALSE(alice_.empty());
    ASSERT_FALSE(bob_.empty());
  }
  void TearDown() override {
    if (svc_) svc_->stop();
  }

  std::string signIn(const std::string& name) {
    loginDeviceInfo info{"key-" + name, "install-" + name, "PC"};
    auto r = loginWithInstallationID(gw_, name, testbed::kSupportTestPassword, pin_, info);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? r->AccountToken : "";
  }
  base::Result<supportTicketList> list(const std::string& token, const std::string& etag) {
    return fetchSupportTicketsConditional(gw_, pin_, token, etag);
  }

  std::unique_ptr<testbed::accountService> svc_;
  std::string gw_, pin_, alice_, bob_;
};

TEST_F(SupportDeskTest, ListAnswersUnchangedWithNotModifiedUntilTheStaffAnswers) {
  auto created =
      sendSupportTicket(gw_, pin_, alice_, "203.0.113.9", std::nullopt, "Нет соединения", "журнал");
  ASSERT_TRUE(created.ok()) << created.error().message();

  auto first = list(alice_, "");
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_EQ(first->tickets.size(), 1u);
  EXPECT_EQ(first->tickets[0].ID, created->ID);
  EXPECT_EQ(first->tickets[0].Number, created->Number);
  ASSERT_FALSE(first->etag.empty());

  auto same = list(alice_, first->etag);
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(same->notModified);
  EXPECT_TRUE(same->tickets.empty());
  auto sent = svc_->lastRequest("/api/v1/client/support");
  ASSERT_TRUE(sent);
  EXPECT_EQ(headerValue(sent->headers, "If-None-Match"), first->etag);

  svc_->support().staffReply(created->ID, "Перезагрузите роутер", "Анна");
  auto answered = list(alice_, first->etag);
  ASSERT_TRUE(answered.ok());
  EXPECT_FALSE(answered->notModified);
  ASSERT_EQ(answered->tickets.size(), 1u);
  EXPECT_TRUE(answered->tickets[0].Unread);
  EXPECT_EQ(answered->tickets[0].UnreadCount, 1);
  EXPECT_EQ(answered->tickets[0].LastAuthor, "admin");
  EXPECT_NE(answered->etag, first->etag);

  auto others = list(bob_, "");
  ASSERT_TRUE(others.ok());
  EXPECT_TRUE(others->tickets.empty()) << "a ticket belongs to its account alone";
}

TEST_F(SupportDeskTest, AnIdWithSlashSpaceAndQuestionMarkAddressesExactlyItsTicket) {
  supportTicketSummary odd;
  odd.ID = "a/b c?d";
  odd.Number = "77";
  svc_->support().addTicket("alice", odd);
  supportTicketSummary near;
  near.ID = "a";
  near.Number = "78";
  svc_->support().addTicket("alice", near);
  svc_->support().staffReply("a/b c?d", "Ответ");

  auto thread = fetchSupportThread(gw_, pin_, alice_, "a/b c?d");
  ASSERT_TRUE(thread.ok()) << thread.error().message();
  EXPECT_EQ(thread->Number, "77");
  ASSERT_EQ(thread->Messages.size(), 1u);
  EXPECT_EQ(thread->Messages[0].Text, "Ответ");
  EXPECT_FALSE(thread->Unread) << "reading the thread marks it read";
  EXPECT_EQ(svc_->requests().back().target, "/api/v1/client/support/a%2Fb%20c%3Fd");

  auto replied = replySupportTicket(gw_, pin_, alice_, "a/b c?d", "Помогло частично");
  ASSERT_TRUE(replied.ok()) << replied.error().message();
  ASSERT_EQ(replied->Messages.size(), 2u);
  EXPECT_EQ(replied->Messages[1].Text, "Помогло частично");
  EXPECT_EQ(svc_->support().ticket("a")->Messages.size(), 0u);

  auto foreign = fetchSupportThread(gw_, pin_, bob_, "a/b c?d");
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().message(), "заявка не найдена");
}

TEST_F(SupportDeskTest, ResolutionAnswersAndAReplyReopens) {
  auto created = sendSupportTicket(gw_, pin_, alice_, "", std::nullopt, "Медленно", "журнал");
  ASSERT_TRUE(created.ok());
  svc_->support().setStatus(created->ID, "resolved", "Решена");
  svc_->support().setResolutionPending(created->ID, true);

  auto no = confirmSupportResolution(gw_, pin_, alice_, created->ID, false);
  ASSERT_TRUE(no.ok()) << no.error().message();
  EXPECT_FALSE(no->ResolutionPending);
  EXPECT_EQ(no->Status, "open");

  svc_->support().setStatus(created->ID, "resolved", "Решена");
  auto reopened = replySupportTicket(gw_, pin_, alice_, created->ID, "Снова медленно");
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(reopened->Status, "open");

  auto yes = confirmSupportResolution(gw_, pin_, alice_, created->ID, true);
  ASSERT_TRUE(yes.ok());
  EXPECT_EQ(yes->Status, "resolved");
  EXPECT_EQ(svc_->support().resolutions(),
            (std::vector<std::string>{created->ID + "=no", created->ID + "=yes"}));
}

TEST_F(SupportDeskTest, TheScreenshotArrivesAsSentAndSessionsEndAsEverywhere) {
  supportScreenshot shot{"screen.png", "image/png", std::string("\x89PNG\r\n\x1a\n\0\0", 10)};
  auto created = sendSupportTicket(gw_, pin_, alice_, "", shot, "Смотрите скриншот", "журнал");
  ASSERT_TRUE(created.ok()) << created.error().message();
  auto made = svc_->support().created();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].screenshot, shot.Bytes);
  EXPECT_EQ(made[0].body["screenshot_name"], "screen.png");

  svc_->revokeSession(bob_);
  auto revoked = list(bob_, "");
  ASSERT_FALSE(revoked.ok());
  EXPECT_EQ(revoked.error(), errAccountSessionRevoked());
  auto stranger = fetchSupportThread(gw_, pin_, "no-such-token", created->ID);
  ASSERT_FALSE(stranger.ok());
  EXPECT_EQ(stranger.error(), errAccountSessionExpired());
}

}  // namespace
}  // namespace tessaline
