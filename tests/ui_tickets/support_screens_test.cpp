// Pictures of the three support windows for review, in the theme that
// TESSALINE_SCREENSHOT_THEME names ("light" when unset). Written only when
// TESSALINE_SCREENSHOT_DIR names a folder; otherwise the test only checks
// that each window shows and closes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>

#include "testbed/account-service/account_service.h"
#include "testbed/account-service/support_desk.h"
#include "tests/support/fresh_host.h"
#include "vpn/client/cmd/tessaline/account/login.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/diag/dns_routing_log_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/dialog_entries_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/support_ui_windows.h"
#include "vpn/client/cmd/tessaline/ui/support_checks_windows.h"
#include "vpn/client/cmd/tessaline/ui/theme_windows.h"

namespace tessaline {
namespace {

// Walks through the support windows by a timer while openSupportDialog has them up. Each queued
// step looks for the modal window it expects, fills it in, saves a picture and closes it or moves
// on; a step that returns false is tried again on the next tick. The tickets come from an account
// service started inside the test, so the account, login, hooks and tickets have to be ready
// before the dialog opens.
constexpr int kScreensWaitMs = 30000;

// Null means "not on screen yet", which the steps turn into a retry. The title tells the list from
// a thread or form opened over it, as only the topmost modal window is active.
QDialog* screenModal(const QString& title) {
  auto* w = qobject_cast<QDialog*>(QApplication::activeModalWidget());
  return w && w->isVisible() && w->windowTitle() == title ? w : nullptr;
}

// With the theme unset, the name "support-list" gives "<dir>/support-list-light.png". A picture
// that can't be written fails the test but lets the remaining steps run.
void save(QWidget* w, const std::string& name) {
  const char* dir = std::getenv("TESSALINE_SCREENSHOT_DIR");
  if (!dir || !*dir) return;
  const char* theme = std::getenv("TESSALINE_SCREENSHOT_THEME");
  std::string file =
      std::string(dir) + "/" + name + "-" + (theme && *theme ? theme : "light") + ".png";
  EXPECT_TRUE(w->grab().save(QString::fromStdString(file))) << file;
}

TEST(SupportScreens, NewTicketListAndThread) {
  testing::freshHostFolders host("ui-screens");
  ASSERT_FALSE(host.root().empty());
  const char* theme = std::getenv("TESSALINE_SCREENSHOT_THEME");
  applyThemePalette(theme && *theme ? theme : "light");

  ::testbed::accountService::options opts;
  opts.keepAlive = false;
  auto svc = ::testbed::accountService::start(opts);
  ASSERT_TRUE(svc.ok());
  ::testbed::accountFixture a;
  a.name = "alice";
  a.password = "correct horse battery";
  (*svc)->addAccount(a);
  supportCheckHooks hooks;
  hooks.connection = [&](const clientUI& ui) {
    return accountConnectionOf(ui.servers, ui.accountResponse, (*svc)->gateway(),
                               (*svc)->leafPin());
  };
  setSupportCheckHooks(hooks);
  clientUI ui;
  loginDeviceInfo info{"key", "install", "PC"};
  auto login = loginWithInstallationID((*svc)->gateway(), "alice", "correct horse battery",
                                       (*svc)->leafPin(), info);
  ASSERT_TRUE(login.ok());
  ui.accountResponse = *login;
  ui.accountName = "Алиса Смирнова";
  QWidget mw;
  ui.mw = &mw;
  diagnosticLogf("client started");  // the form attaches the log
  // With the opt-in DNS journal on, the form offers to leave it out.
  auto logPath = diagnosticLogPath();
  ASSERT_TRUE(logPath.ok());
  // The temporary stream closes at the end of this statement, so the line is on disk before the
  // form looks for the journal.
  std::ofstream(std::filesystem::path(*logPath).parent_path() / "dns-routing.log")
      << "query example.org A\n";
  setDNSRoutingLogExported(true);

  supportTicketSummary u;
  u.Number = "1043";
  u.StatusLabel = "Открыта";
  u.Description = "Медленная скорость вечером";
  (*svc)->support().addTicket("alice", u);
  // The first step activates row 0 and the second expects №1042, so this ticket must be listed
  // first although it is added last.
  supportTicketSummary t;
  t.Number = "1042";
  t.StatusLabel = "Ждёт вашего ответа";
  t.Description = "После обновления VPN не подключается через Wi-Fi в офисе";
  std::string id = (*svc)->support().addTicket("alice", t);
  (*svc)->support().staffReply(id,
                               "Здравствуйте! Попробуйте выбрать протокол Hysteria2 и "
                               "переподключиться. Помогло?",
                               "Анна");
  (*svc)->support().setResolutionPending(id, true);

  std::deque<std::function<bool()>> steps;
  steps.push_back([&] {
    QDialog* list = screenModal("Мои заявки");
    if (!list) return false;
    save(list, "support-list");
    // While this signal is being handled, `running` holds back the next step, so the handler has
    // to return before the thread window can be dealt with.
    emit list->findChild<QListWidget*>("supportTicketList")
        ->itemActivated(list->findChild<QListWidget*>("supportTicketList")->item(0));
    return true;
  });
  steps.push_back([&] {
    QDialog* thread = screenModal("Заявка №1042");
    if (!thread) return false;
    thread->findChild<QPlainTextEdit*>("supportReply")->setPlainText("Да, помогло, спасибо!");
    save(thread, "support-thread");
    thread->accept();
    return true;
  });
  steps.push_back([&] {
    QDialog* list = screenModal("Мои заявки");
    if (!list) return false;
    // The form's own modal loop must not run inside this step.
    auto* create = list->findChild<QPushButton*>("supportNewTicket");
    // The click comes after this step has returned and `running` is false again, so ticks inside
    // the form's loop can reach the next step. With `create` as context, the click is dropped if
    // the button is gone by then.
    QTimer::singleShot(0, create, [create] { QTest::mouseClick(create, Qt::LeftButton); });
    return true;
  });
  steps.push_back([&] {
    QDialog* form = screenModal("Техническая поддержка Korvestane");
    if (!form) return false;
    form->findChild<QPlainTextEdit*>("supportDescription")
        ->setPlainText("Не открываются сайты после переключения сервера.");
    save(form, "support-new-ticket");
    form->reject();
    return true;
  });
  steps.push_back([&] {
    QDialog* list = screenModal("Мои заявки");
    if (!list) return false;
    list->accept();
    return true;
  });
  // Guards against re-entry: a step that spins the event loop would otherwise be started again by
  // the next tick, as it stays at the front of the queue until it returns true.
  bool running = false;
  QTimer timer;
  timer.setInterval(5);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    if (running || steps.empty()) return;
    running = true;
    bool done = steps.front()();
    running = false;
    if (done) steps.pop_front();
  });
  // Has to start before the dialog opens, since the steps that close the windows run from its
  // ticks.
  timer.start();
  openSupportDialog(ui);
  EXPECT_TRUE(QTest::qWaitFor([&] { return steps.empty(); }, kScreensWaitMs));
  // The client, the hooks and the service go away right after this, so a check still marked busy
  // is waited out first.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !ui.supportCheckBusy; }, kScreensWaitMs));
  setDNSRoutingLogExported(false);
  // The connection hook refers to the local service, so it is dropped before that service stops.
  setSupportCheckHooks({});
  (*svc)->stop();
}

}  // namespace
}  // namespace tessaline
