// The ticket cache on the client's state, against the testbed's support desk
// over HTTPS: one request shared by its waiters, the entity tag and 304,
// generations across a change of account, the minute checks on a ticker the
// test drives, and the badge number.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>

#include <atomic>

#include "testbed/account-service/account_service.h"
#include "testbed/account-service/support_desk.h"
#include "tests/support/fresh_host.h"
#include "tests/support/manual_ticker.h"
#include "vpn/client/cmd/tessaline/account/login.h"
#include "vpn/client/cmd/tessaline/ui/support_checks_windows.h"

namespace tessaline {
namespace {

using testing::manualTicker;

constexpr const char* kListPath = "/api/v1/client/support";
constexpr int kWaitMs = 20000;  // only a fault takes this long

// Keeps the callbacks in the order they arrive, each with the number its waiter was given, so a
// test can check who was called, how often and in what order.
struct waiterLog {
  struct call {
    std::vector<supportTicketSummary> tickets;
    base::Error err;
  };
  std::vector<std::pair<int, call>> calls;
  // The callback keeps a pointer to this log, so the log must outlive the requests it is passed
  // to. Both arguments are copied, so later changes of the cache do not alter what was recorded.
  supportFetchWaiter as(int id) {
    return [this, id](const std::vector<supportTicketSummary>& t, const base::Error& e) {
      calls.push_back({id, {t, e}});
    };
  }
};

// Real requests go to a local support desk; the hooks replace the address, count the fetches and
// hand the clock to the test. ui_ is the client state under test, and tests read its fields
// directly.
class SupportChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(host_.root().empty());
    auto svc = ::testbed::startSupportTestService();
    ASSERT_TRUE(svc.ok()) << svc.error().message();
    svc_ = std::move(*svc);
    supportCheckHooks hooks;
    // Builds the connection from the current account on each call, so a signIn() in the middle of
    // a test takes effect with the next request, while gateway and pin are those of the test's
    // service.
    hooks.connection = [this](const clientUI& ui) {
      return accountConnectionOf(ui.servers, ui.accountResponse, svc_->gateway(), svc_->leafPin());
    };
    // The fetch itself is the real one. The counter around it lets a test wait until no request is
    // under way, including one whose waiter was abandoned; it is atomic so that it can be read
    // from the test whatever thread runs the fetch.
    hooks.fetch = [this](const accountConnection& c, const std::string& etag) {
      ++inFlight_;
      auto r = fetchSupportTicketsConditional(c.gateway, c.fingerprint, c.token, etag);
      --inFlight_;
      return r;
    };
    // The periodic check waits on this ticker, so nothing happens until a test calls tick().
    hooks.waitTick = manualTicker::waiter(ticker_);
    setSupportCheckHooks(hooks);
    signIn("alice");
  }

  // Runs even when SetUp failed halfway, hence the check on svc_ below. The checks are stopped
  // first so that no new request starts while the old ones are waited for.
  void TearDown() override {
    stopSupportChecks(ui_);
    // Every request the test started hands back before the state goes.
    EXPECT_TRUE(QTest::qWaitFor([&] { return inFlight_ == 0; }, kWaitMs));
    // A finished fetch may still have its result queued. It is delivered here, while ui_ and the
    // hooks exist; the hooks capture this fixture and are removed straight after.
    QCoreApplication::processEvents();
    setSupportCheckHooks({});
    if (svc_) svc_->stop();
  }

  // Each name gets its own key and installation, so alice and bob are separate devices to the
  // service. Only the account in ui_ is replaced: the cached tickets stay until the next refresh
  // notices that the token changed.
  void signIn(const std::string& name) {
    loginDeviceInfo info{"key-" + name, "install-" + name, "PC"};
    auto r = loginWithInstallationID(svc_->gateway(), name, ::testbed::kSupportTestPassword,
                                     svc_->leafPin(), info);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ui_.accountResponse = *r;
  }
  std::string token() const { return ui_.accountResponse.AccountToken; }

  // Logins and other calls also reach the service, so the counts in the tests are taken from list
  // requests alone.
  std::vector<::testbed::recordedRequest> listRequests() const {
    std::vector<::testbed::recordedRequest> out;
    for (auto& r : svc_->requests()) {
      if (r.method == "GET" && r.path == kListPath) out.push_back(r);
    }
    return out;
  }
  bool waitFor(const std::function<bool()>& done) { return QTest::qWaitFor(done, kWaitMs); }
  // Adds the ticket on the service side; the client learns of it with its next list. An unread
  // count has to be set separately with markUnread().
  std::string addTicket(const std::string& account, const std::string& status = "open",
                        bool pending = false) {
    supportTicketSummary t;
    t.Status = status;
    t.ResolutionPending = pending;
    return svc_->support().addTicket(account, t);
  }

  testing::freshHostFolders host_{"ui-tickets"};
  std::unique_ptr<::testbed::accountService> svc_;
  std::shared_ptr<manualTicker> ticker_ = std::make_shared<manualTicker>();
  std::atomic<int> inFlight_{0};
  clientUI ui_;
};

TEST_F(SupportChecksTest, MinuteChecksFetchOnceThenAskWithTheTag) {
  std::string a = addTicket("alice"), b = addTicket("alice");
  // One unread message on the first ticket and two on the second make the 3 that the badge must
  // show.
  svc_->support().markUnread(a, 1);
  svc_->support().markUnread(b, 2);

  startSupportChecks(ui_);
  // A second start must not add a second loop: the exact request counts in the loop below would
  // not hold if a tick were answered twice.
  startSupportChecks(ui_);  // once per run
  EXPECT_TRUE(listRequests().empty()) << "the first check waits for the first tick";
  ticker_->tick();
  ASSERT_TRUE(waitFor([&] { return ui_.supportUnread == 3; }));
  EXPECT_TRUE(ui_.supportTicketsReady);
  EXPECT_EQ(ui_.supportTickets.size(), 2u);
  std::string etag = ui_.supportTicketsETag;
  ASSERT_FALSE(etag.empty());

  // The service records a request before the client has dealt with its answer, so the wait also
  // needs supportCheckBusy to fall. Otherwise the next tick could come while the previous check
  // still runs.
  for (int check = 2; check <= 3; ++check) {
    ticker_->tick();
    ASSERT_TRUE(
        waitFor([&] { return listRequests().size() == size_t(check) && !ui_.supportCheckBusy; }));
    EXPECT_EQ(headerValue(listRequests().back().headers, "If-None-Match"), etag);
    EXPECT_EQ(ui_.supportUnread, 3);
    EXPECT_EQ(ui_.supportTickets.size(), 2u) << "a 304 keeps the cache";
  }
  auto first = listRequests().front().headers;
  EXPECT_TRUE(std::none_of(first.begin(), first.end(), [](auto& h) {
    return h.first == "If-None-Match";
  })) << "no tag before the first list";

  // Stopping also clears supportStop, the handle of the running loop. The tick after it must leave
  // the count at 3: one full list and two answers of 304.
  stopSupportChecks(ui_);
  EXPECT_FALSE(ui_.supportStop);
  ticker_->tick();
  QCoreApplication::processEvents();
  EXPECT_EQ(listRequests().size(), 3u) << "no check once stopped";
}

TEST_F(SupportChecksTest, WaitersShareTheRequestInFlightAndEachGetsItsOwnList) {
  addTicket("alice");
  waiterLog log;
  // The three calls follow each other without a pass of the event loop, so the second and third
  // find the first one's request still open. The third passes true and joins it all the same.
  refreshSupportTicketsAsync(ui_, false, log.as(1));
  refreshSupportTicketsAsync(ui_, false, log.as(2));
  refreshSupportTicketsAsync(ui_, true, log.as(3));
  ASSERT_TRUE(waitFor([&] { return log.calls.size() == 3; }));
  EXPECT_EQ(listRequests().size(), 1u);
  for (int i = 0; i < 3; ++i) {
    // Waiters are called in the order in which they asked.
    EXPECT_EQ(log.calls[i].first, i + 1);
    EXPECT_FALSE(log.calls[i].second.err);
    EXPECT_EQ(log.calls[i].second.tickets, ui_.supportTickets);
  }

  // A waiter that asks again starts a request of its own.
  bool second = false;
  // The inner call comes from inside a waiter, when the answer is already being handed out.
  // Joining that finished request would leave it uncalled, so it needs a new one: 1 shared + 1
  // outer + 1 inner = 3.
  refreshSupportTicketsAsync(ui_, false, [&](auto&, const base::Error&) {
    refreshSupportTicketsAsync(ui_, false, [&](auto&, const base::Error& err) { second = !err; });
  });
  ASSERT_TRUE(waitFor([&] { return second; }));
  EXPECT_EQ(listRequests().size(), 3u);
}

TEST_F(SupportChecksTest, AChangeOfAccountAbandonsTheOldWaitersAndIgnoresTheOldAnswer) {
  addTicket("alice");
  std::string bobs = addTicket("bob");
  waiterLog log;
  ui_.supportOpenBusy = true;  // as the header button leaves it while it waits
  // This waiter clears the busy flag whether it gets a list or an error. If a change of account
  // dropped it silently, the button would stay blocked.
  refreshSupportTicketsAsync(ui_, false, [&](auto& t, const base::Error& err) {
    ui_.supportOpenBusy = false;
    log.as(1)(t, err);
  });
  uint64_t oldGeneration = ui_.supportFetchGeneration;

  // Alice's request is still open here. Signing in tells the cache nothing; it is the next
  // refresh, with another token, that ends the old generation.
  signIn("bob");
  refreshSupportTicketsAsync(ui_, false, log.as(2));
  ASSERT_EQ(log.calls.size(), 1u) << "the old waiter is told at once";
  EXPECT_EQ(log.calls[0].first, 1);
  EXPECT_EQ(log.calls[0].second.err, errSupportFetchAbandoned());
  EXPECT_FALSE(ui_.supportOpenBusy) << "the support button works again";
  // The generation must move by at least two: from 5, say, to 7 or more. An answer that carries
  // the old number can then be told apart and ignored.
  EXPECT_GT(ui_.supportFetchGeneration, oldGeneration + 1);
  EXPECT_EQ(ui_.supportFetchToken, token());

  // Waits for both fetches, not just for bob's waiter, and then runs the loop once more, so that a
  // late answer for alice would show up in the checks below.
  ASSERT_TRUE(waitFor([&] { return log.calls.size() == 2 && inFlight_ == 0; }));
  QCoreApplication::processEvents();
  ASSERT_EQ(log.calls.size(), 2u) << "the old answer calls nobody";
  ASSERT_EQ(log.calls[1].second.tickets.size(), 1u);
  EXPECT_EQ(log.calls[1].second.tickets[0].ID, bobs);
  ASSERT_EQ(ui_.supportTickets.size(), 1u);
  EXPECT_EQ(ui_.supportTickets[0].ID, bobs) << "the cache is bob's alone";
}

TEST_F(SupportChecksTest, AnUnexpected304AndAMissingAccountAreErrorsForTheWaiter) {
  waiterLog log;
  // Without an account there is no connection to build, so the waiter gets its error inside the
  // call itself, with no pass of the event loop.
  ui_.accountResponse = {};
  size_t before = svc_->requests().size();
  refreshSupportTicketsAsync(ui_, false, log.as(1));
  ASSERT_EQ(log.calls.size(), 1u) << "called at once";
  EXPECT_EQ(log.calls[0].second.err.message(),
            "данные аккаунта недоступны — обновите список серверов или войдите заново");
  EXPECT_EQ(svc_->requests().size(), before) << "nothing is sent";

  signIn("alice");
  ::testbed::scriptedAnswer notModified;
  // The client has no list yet and sends no tag, so a 304 has nothing to refer to. It must become
  // an error and not an empty list that looks valid.
  notModified.status = 304;
  notModified.headers = {{"ETag", "\"stale\""}};
  svc_->script("GET", kListPath, notModified);
  refreshSupportTicketsAsync(ui_, false, log.as(2));
  ASSERT_TRUE(waitFor([&] { return log.calls.size() == 2; }));
  EXPECT_EQ(log.calls[1].second.err.message(),
            "сервер вернул 304 до первоначальной загрузки заявок");
  EXPECT_FALSE(ui_.supportTicketsReady);

  refreshSupportTicketsAsync(ui_, false, log.as(3));
  ASSERT_TRUE(waitFor([&] { return log.calls.size() == 3; }));
  EXPECT_FALSE(log.calls[2].second.err) << log.calls[2].second.err.message();
  // The tag that came with the stray 304 must not be kept. Sent along here, it could bring another
  // 304, and the client would never get its first list.
  EXPECT_EQ(headerValue(listRequests().back().headers, "If-None-Match"), "")
      << "without a list the next request asks for the whole of it";
  EXPECT_TRUE(ui_.supportTicketsReady);

  ::testbed::scriptedAnswer failure;
  failure.status = 500;
  failure.body = R"({"message":"<i>сбой</i>"})";
  svc_->script("GET", kListPath, failure);
  // A copy from before the failure. The waiter gets the service's message unchanged, markup
  // included, and an empty list, while the cache still equals this copy.
  auto cached = ui_.supportTickets;
  refreshSupportTicketsAsync(ui_, false, log.as(4));
  ASSERT_TRUE(waitFor([&] { return log.calls.size() == 4; }));
  EXPECT_EQ(log.calls[3].second.err.message(), "<i>сбой</i>");
  EXPECT_TRUE(log.calls[3].second.tickets.empty());
  EXPECT_EQ(ui_.supportTickets, cached) << "an error leaves the cache";
}

TEST_F(SupportChecksTest, TheBadgeCountsVisibleTicketsOnly) {
  // The 5 unread of this resolved ticket must not count. The next one is resolved too, but its
  // resolution is still being asked, so its 2 count together with the 4 of the open ticket: 6.
  std::string done = addTicket("alice", "resolved");
  svc_->support().markUnread(done, 5);
  std::string asked = addTicket("alice", " Resolved ", true);
  svc_->support().markUnread(asked, 2);
  std::string quiet = addTicket("alice");
  svc_->support().markUnread(quiet, 4);
  svc_->support().ticket(quiet);

  bool fetched = false;
  refreshSupportTicketsAsync(ui_, false, [&](auto&, const base::Error&) { fetched = true; });
  ASSERT_TRUE(waitFor([&] { return fetched; }));
  EXPECT_EQ(ui_.supportUnread, 6)
      << "the resolved ticket adds nothing unless its resolution is asked";
  EXPECT_FALSE(ui_.lastSupportNotified.empty()) << "what the user looks at counts as seen";

  // List, ready flag and tag have to go together: a tag that outlived its list would bring a 304
  // with nothing cached to show. The badge is a separate step, done here with an empty list.
  invalidateSupportTickets(ui_);
  EXPECT_FALSE(ui_.supportTicketsReady);
  EXPECT_TRUE(ui_.supportTickets.empty());
  EXPECT_TRUE(ui_.supportTicketsETag.empty());
  updateSupportUnread(ui_, {}, false);
  EXPECT_EQ(ui_.supportUnread, 0);
}

TEST_F(SupportChecksTest, AnEndedSessionAbandonsItsWaiters) {
  addTicket("alice");
  bool fetched = false;
  refreshSupportTicketsAsync(ui_, false, [&](auto&, const base::Error&) { fetched = true; });
  ASSERT_TRUE(waitFor([&] { return fetched; }));
  auto cached = ui_.supportTickets;

  // From now on the service refuses the token, though the client still has it. The cache is
  // dropped next, so the refresh must really ask for the list.
  svc_->revokeSession(token());
  waiterLog log;
  invalidateSupportTickets(ui_);
  refreshSupportTicketsAsync(ui_, true, log.as(1));
  ASSERT_TRUE(waitFor([&] { return log.calls.size() == 1; }));
  // The waiter sees an abandoned fetch and not the service's refusal, because the logout deals
  // with the ended session itself.
  EXPECT_EQ(log.calls[0].second.err, errSupportFetchAbandoned());
  EXPECT_FALSE(ui_.supportCheckBusy);

  // The forced logout took over: the account is gone, and with it its token.
  EXPECT_TRUE(ui_.accountResponse.AccountToken.empty());
  EXPECT_EQ(ui_.supportUnread, 0);
  EXPECT_TRUE(ui_.supportTickets.empty());
  size_t before = svc_->requests().size();
  // The token is empty now, so this waiter is answered with an error within the call, as for a
  // missing account.
  refreshSupportTicketsAsync(ui_, true, log.as(2));
  ASSERT_EQ(log.calls.size(), 2u);
  EXPECT_TRUE(log.calls[1].second.err);
  EXPECT_EQ(svc_->requests().size(), before) << "no request with the old token";
}

}  // namespace
}  // namespace tessaline
