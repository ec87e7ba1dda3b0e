// What the cache derives from a list (visible tickets, badge, marker, the
// balloon's text) and the texts the ticket views show.
#include <gtest/gtest.h>

#include "platform/winsim/sim_time_zone.h"
#include "tests/support/fresh_host.h"
#include "vpn/client/cmd/tessaline/support/support_cache.h"
#include "vpn/client/cmd/tessaline/support/support_labels.h"

namespace tessaline {
namespace {

supportTicketSummary ticket(std::string id, std::string status, bool unread, int64_t count,
                            std::string updated = "2025-03-01T10:00:00+03:00",
                            bool pending = false) {
  supportTicketSummary t;
  t.ID = std::move(id);
  t.Number = "1";
  t.Status = std::move(status);
  t.Unread = unread;
  t.UnreadCount = count;
  t.UpdatedAt = std::move(updated);
  t.ResolutionPending = pending;
  return t;
}

std::vector<std::string> ids(const std::vector<supportTicketSummary>& tickets) {
  std::vector<std::string> out;
  for (const auto& t : tickets) out.push_back(t.ID);
  return out;
}

TEST(SupportCache, ResolvedTicketsHideUnlessTheirResolutionIsPending) {
  std::vector<supportTicketSummary> all{
      ticket("open", "open", false, 0),
      ticket("done", "resolved", true, 4),
      ticket("DONE", "  RESOLVED ", true, 1),
      ticket("Done", "Resolved", false, 0),
      ticket("asked", "resolved", true, 2, "2025-03-01T10:00:00+03:00", true),
      ticket("nearly", "resolved-ish", false, 0),
  };
  auto visible = visibleSupportTickets(all);
  EXPECT_EQ(ids(visible), (std::vector<std::string>{"open", "asked", "nearly"}));
  EXPECT_EQ(supportUnreadSum(visible), 2) << "hidden tickets add nothing to the badge";
}

TEST(SupportCache, TheBadgeSumsEveryVisibleCountAndTheMarkerOnlyUnreadOnes) {
  struct row {
    std::vector<supportTicketSummary> visible;
    int64_t sum;
    std::string marker;
  };
  std::vector<row> rows{
      {{}, 0, ""},
      {{ticket("a", "open", false, 3), ticket("b", "open", false, 2)}, 5, ""},
      {{ticket("a", "open", true, 1, "2025-03-01T10:00:00+03:00"),
        ticket("b", "open", true, 2, "2025-03-01T10:05:00+03:00")},
       3,
       "2025-03-01T10:05:00+03:00b"},
      // The same time: the id decides, byte by byte.
      {{ticket("b", "open", true, 1, "T"), ticket("c", "open", true, 0, "T")}, 1, "Tc"},
      // Bytes above 0x7F sort after ASCII, as raw bytes do.
      {{ticket("я", "open", true, 1, "T"), ticket("z", "open", true, 1, "T")}, 2, "Tя"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(supportUnreadSum(r.visible), r.sum);
    EXPECT_EQ(supportUnreadMarker(r.visible), r.marker);
  }
  EXPECT_EQ(supportBalloonText(1), "В техподдержке есть новый ответ.");
  EXPECT_EQ(supportBalloonText(3), "В техподдержке 3 новых сообщений и изменений.");
}

class SupportLabels : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(host_.root().empty());
    ASSERT_FALSE(winsim::sim::setTimeZone(-180, "Russian Standard Time"));
  }
  testing::freshHostFolders host_{"support-labels"};
};

TEST_F(SupportLabels, ListLinesShowStatusCountAuthorTimeAndAnExcerpt) {
  supportTicketSummary t = ticket("t", "waiting", true, 0, "2025-03-01T07:04:00Z");
  t.Number = "1042";
  t.StatusLabel = "  Ждёт ответа ";
  t.LastAuthor = "admin";
  t.LastMessage = "  Первая строка\r\nвторая\nтретья ";
  EXPECT_EQ(supportTicketListLabel(t),
            "●  Заявка №1042  ·  Ждёт ответа · 0 новых  ·  Ответ: Техническая поддержка  ·  "
            "01.03.2025 10:04  ·  Первая строка вторая третья");
  EXPECT_EQ(betaSupportTicketListLabel(t), "●  Заявка №1042     Ждёт ответа     01.03.2025 10:04");

  t.Unread = false;
  t.UnreadCount = 3;
  t.StatusLabel = "";
  t.LastAuthor = "user";
  t.LastAuthorName = " ";
  t.UpdatedAt = "вчера";
  t.LastMessage = "";
  t.Description = std::string(70, 'x');
  EXPECT_EQ(supportTicketListLabel(t),
            "●  Заявка №1042  ·  waiting  ·  Ответ: Вы  ·  вчера  ·  " + std::string(70, 'x'));
  EXPECT_EQ(betaSupportTicketListLabel(t), "●  Заявка №1042     waiting   3 новых     вчера");

  std::string seventyOne;
  for (int i = 0; i < 71; ++i) seventyOne += "ж";
  t.LastMessage = seventyOne;
  std::string label = supportTicketListLabel(t);
  EXPECT_TRUE(label.ends_with("  ·  " + seventyOne.substr(0, 140) + "…")) << label;
}

TEST_F(SupportLabels, TheThreadReadsAsOneTextWithSeparators) {
  supportTicketThread thread;
  EXPECT_EQ(supportThreadText(thread), "В переписке пока нет сообщений.");
  thread.Messages = {{"1", "2025-03-01T09:00:00+03:00", "user", "", "  Не работает\n"},
                     {"2", "2025-03-01T09:30:00+03:00", "admin", "", "<b>Проверьте</b>"},
                     {"3", "bad time", "admin", " Анна ", "Готово"}};
  std::string line;
  for (int i = 0; i < 36; ++i) line += "─";
  std::string sep = "\r\n\r\n" + line + "\r\n\r\n";
  EXPECT_EQ(supportThreadText(thread), "Вы  ·  01.03.2025 09:00\r\nНе работает" + sep +
                                           "Техническая поддержка  ·  01.03.2025 09:30\r\n"
                                           "<b>Проверьте</b>" +
                                           sep + "Анна  ·  bad time\r\nГотово");
}

}  // namespace
}  // namespace tessaline
