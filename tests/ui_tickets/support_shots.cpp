// Pictures of the support windows in both themes: the new-ticket form, "Мои
// заявки" with a line longer than the list, and a ticket's thread with the
// resolution question.
#include <memory>

#include <QDialog>

#include <gtest/gtest.h>

#include "tests/uitest/uitest.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/support_ui_windows.h"

namespace tessaline {
namespace {

// Builds the support windows from fixed sample data for the screenshot harness, with no login or
// service started here. The harness passes a state name to a builder, which picks the data to
// match and hands back a window the caller owns. All builders share one client, made on first use
// and never deleted, so it outlives the windows that refer to it.
clientUI& shotClient() {
  static clientUI* ui = [] {
    auto* c = new clientUI();
    c->accountName = "Анна Смирнова";
    // The form reads the diagnostic log as it opens, as the running client
    // has one by then.
    diagnosticLogf("support form pictures");
    return c;
  }();
  return *ui;
}

accountConnection sampleConnection() {
  return accountConnection{"account.example.test:443", "", "token"};
}

supportTicketSummary ticket(const char* number, const char* status, const char* last) {
  supportTicketSummary t;
  t.ID = number;
  t.Number = number;
  t.Status = "open";
  t.StatusLabel = status;
  t.UpdatedAt = "2026-03-14T09:26:00Z";
  t.LastMessage = last;
  t.LastAuthor = "admin";
  return t;
}

// The dialog has no parent, so the returned pointer is its only owner. If it can't be built, the
// error is recorded as a test failure and null goes back.
std::unique_ptr<QWidget> newTicketShot(const uitest::shot&) {
  auto d = newSupportTicketDialog(shotClient(), nullptr, sampleConnection());
  if (!d.ok()) {
    ADD_FAILURE() << d.error().message();
    return nullptr;
  }
  return std::unique_ptr<QWidget>(*d);
}

std::unique_ptr<QWidget> ticketsShot(const uitest::shot& s) {
  std::vector<supportTicketSummary> tickets;
  // Any state but "tickets" leaves the list empty, which is how "none" gets its picture.
  if (s.state == "tickets") {
    supportTicketSummary first =
        ticket("1042", "Ожидает ответа",
               "Проверьте, пожалуйста, включён ли раздельный туннель для браузера и "
               "пришлите новый журнал после переподключения");
    first.Unread = true;
    first.UnreadCount = 2;
    tickets = {first, ticket("1017", "Решена", "Спасибо, всё работает")};
  }
  return std::unique_ptr<QWidget>(newSupportTicketsDialog(shotClient(), nullptr, tickets));
}

std::unique_ptr<QWidget> threadShot(const uitest::shot& s) {
  supportTicketThread t;
  // Fills only the summary part of the thread; the messages and the resolution flag are set below.
  static_cast<supportTicketSummary&>(t) = ticket("1042", "Ожидает ответа", "");
  t.ResolutionPending = s.state == "question";
  t.Messages = {
      {"m1", "2026-03-14T08:02:00Z", "user", "", "После обновления не подключается к Риге."},
      {"m2", "2026-03-14T09:26:00Z", "admin", "Мария",
       "Проверьте, пожалуйста, включён ли раздельный туннель для браузера."},
  };
  return std::unique_ptr<QWidget>(
      newSupportThreadDialog(shotClient(), nullptr, sampleConnection(), t));
}

TESSALINE_SCREENSHOT(support_new_ticket, newTicketShot, "empty");
// The state names must match the strings the builders compare with: a misspelt "tickets" would
// still build, but show the empty list.
TESSALINE_SCREENSHOT(support_tickets, ticketsShot, "none", "tickets");
TESSALINE_SCREENSHOT(support_thread, threadShot, "reply", "question");

}  // namespace
}  // namespace tessaline
