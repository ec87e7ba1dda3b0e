// The support windows as a person uses them, against the testbed's support
// desk: the header button's list, a new ticket, a thread with its reply and
// the resolution question. Message boxes of the simulated host are recorded
// and answered at once, so a test reads what they said.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <QBuffer>
#include <QCheckBox>
#include <QImage>
#include <QStyle>
#include <QStyleOptionButton>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/winsim/desktop/desktop_control.h"
#include "platform/winsim/message_box_log.h"
#include "platform/winsim/sim_clipboard.h"
#include "platform/winsim/sim_control.h"
#include "testbed/account-service/account_service.h"
#include "testbed/account-service/support_desk.h"
#include "tests/support/fresh_host.h"
#include "tests/uitest/uitest.h"
#include "vpn/client/cmd/tessaline/account/login.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/diag/dns_routing_log_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/dialog_entries_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/support_ui_windows.h"
#include "vpn/client/cmd/tessaline/support/support_labels.h"
#include "vpn/client/cmd/tessaline/ui/support_checks_windows.h"
#include "vpn/client/cmd/tessaline/ui/theme_windows.h"

namespace tessaline {
namespace {

constexpr int kDialogsWaitMs = 30000;  // only a fault takes this long
constexpr const char* kDialogsListPath = "/api/v1/client/support";

// Steps run one after another from a timer while the dialogs' own modal
// loops run; a step returns true once it is done.
class uiScript {
 public:
  // Every 5 ms the front step is tried. A step that returns false is called again from its
  // beginning, so it should check what it waits for before it clicks anything.
  uiScript() {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      if (running_ || steps_.empty()) return;
      running_ = true;  // a step may open a nested loop; its ticks wait
      // The step stays in the queue while it runs and is removed afterwards, so finished() cannot
      // turn true before the last step is complete.
      bool done = steps_.front()();
      running_ = false;
      if (done) steps_.pop_front();
    });
    timer_.start();
  }
  // Steps may be added before the dialog exists: until it shows, the first one simply returns
  // false at each tick.
  void then(std::function<bool()> step) { steps_.push_back(std::move(step)); }
  bool finished() const { return steps_.empty(); }

 private:
  QTimer timer_;
  std::deque<std::function<bool()>> steps_;
  bool running_ = false;
};

// Sees the topmost modal window alone. A list that lies beneath an open thread gives null, so
// steps can wait for a window to come back to the top.
QDialog* modal(const QString& title) {
  auto* w = qobject_cast<QDialog*>(QApplication::activeModalWidget());
  return w && w->isVisible() && w->windowTitle() == title ? w : nullptr;
}

// Passes a null parent through, and also gives null when no child has both the name and the type.
template <class T>
T* child(QWidget* w, const char* name) {
  return w ? w->findChild<T*>(name) : nullptr;
}

// A log that cannot be read counts as no boxes. Tests look at back(), the latest box, right after
// the action that should have shown it.
std::vector<winsim::MessageBoxRecord> boxes() {
  return winsim::recordedMessageBoxes().valueOr({});
}

class SupportDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(host_.root().empty());
    ::testbed::accountService::options opts;
    opts.keepAlive = false;
    auto svc = ::testbed::accountService::start(opts);
    ASSERT_TRUE(svc.ok()) << svc.error().message();
    svc_ = std::move(*svc);
    ::testbed::accountFixture a;
    a.name = "alice";
    a.password = "correct horse battery";
    svc_->addAccount(a);
    // Only the connection is replaced here; the fetch and the clock keep their defaults, since
    // these tests start no periodic checks.
    supportCheckHooks hooks;
    hooks.connection = [this](const clientUI& ui) {
      return accountConnectionOf(ui.servers, ui.accountResponse, svc_->gateway(), svc_->leafPin());
    };
    setSupportCheckHooks(hooks);
    loginDeviceInfo info{"key", "install", "PC"};
    auto r = loginWithInstallationID(svc_->gateway(), "alice", "correct horse battery",
                                     svc_->leafPin(), info);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ui_.accountResponse = *r;
    ui_.accountName = "Алиса";
    // Serves as the main window and as the dialogs' parent. mw_ is declared before ui_, so the
    // widget outlives the plain pointer kept in ui_.mw.
    mw_ = std::make_unique<QWidget>();
    ui_.mw = mw_.get();
    // A line that can be recognised later in the log attached to a ticket.
    diagnosticLogf("a line for the export");
  }
  void TearDown() override {
    // Requests still in flight hand back into a loop that no longer waits.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !ui_.supportCheckBusy; }, kDialogsWaitMs));
    // The hook captures this fixture, so it is removed before the fixture goes, and after the wait
    // above, so that no request loses it midway.
    setSupportCheckHooks({});
    if (svc_) svc_->stop();
  }

  size_t listRequests() const {
    size_t n = 0;
    // The comparison adds 0 or 1, so n is the number of list requests.
    for (auto& r : svc_->requests()) n += r.method == "GET" && r.path == kDialogsListPath;
    return n;
  }
  // Keeps the event loop going until the last step is done. A step that never returns true ends in
  // false after 30 seconds, which the tests assert on.
  bool run(uiScript& script) {
    return QTest::qWaitFor([&] { return script.finished(); }, kDialogsWaitMs);
  }
  // Dereferences without a check, so it may be used only while ui_ has a signed-in account.
  accountConnection connection() { return *supportAccountConnection(ui_); }

  testing::freshHostFolders host_{"ui-dialogs"};
  std::unique_ptr<::testbed::accountService> svc_;
  std::unique_ptr<QWidget> mw_;
  clientUI ui_;
};

TEST_F(SupportDialogsTest, TheHeaderButtonOpensTheListOnceItHasArrived) {
  // Returns before the list has arrived. The dialog opens later from the event loop, which is why
  // the script can be written after this call.
  openSupportDialog(ui_);
  EXPECT_TRUE(ui_.supportOpenBusy);
  EXPECT_EQ(modal("Мои заявки"), nullptr) << "nothing opens before the list is there";
  // Its effect is checked at the end: one list request in total, not two.
  openSupportDialog(ui_);  // a second click meanwhile does nothing

  uiScript script;
  script.then([&] {
    QDialog* list = modal("Мои заявки");
    if (!list) return false;
    EXPECT_FALSE(ui_.supportOpenBusy);
    EXPECT_EQ(child<QLabel>(list, "supportListHint")->text().toStdString(),
              "Активных заявок пока нет.");
    auto* lines = child<QListWidget>(list, "supportTicketList");
    EXPECT_EQ(lines->count(), 0);
    // With no tickets no row may be current, so there is nothing that could be opened by accident.
    EXPECT_EQ(lines->currentRow(), -1);
    QTest::mouseClick(child<QPushButton>(list, "supportClose"), Qt::LeftButton);
    return true;
  });
  ASSERT_TRUE(run(script));
  EXPECT_EQ(listRequests(), 1u);
}

TEST_F(SupportDialogsTest, ANewTicketIsCheckedSentAndShownInTheFreshList) {
  std::string text = "Не подключается <b>после</b> обновления";
  uiScript script;
  script.then([&] {
    QDialog* form = modal("Техническая поддержка Korvestane");
    if (!form) return false;
    auto* description = child<QPlainTextEdit>(form, "supportDescription");
    // Blanks, a newline and a tab count as no description at all.
    description->setPlainText("  \n\t ");
    // The simulated box is answered at once, so the click returns with the form open again and the
    // box already recorded.
    QTest::mouseClick(child<QPushButton>(form, "supportSend"), Qt::LeftButton);
    EXPECT_EQ(boxes().back().text, "Опишите проблему.");
    EXPECT_EQ(boxes().back().flags, 48u);
    EXPECT_EQ(boxes().back().title, "Техническая поддержка");
    EXPECT_EQ(form->focusWidget(), description) << "the focus goes into the description";

    // The description's limit counts characters: 4001 is one too many, though the same text takes
    // 8002 bytes in UTF-8. The reply in a thread is limited by bytes instead.
    description->setPlainText(QString(4001, QChar(u'ы')));
    QTest::mouseClick(child<QPushButton>(form, "supportSend"), Qt::LeftButton);
    EXPECT_EQ(boxes().back().text, "Описание не должно превышать 4000 символов.");

    // The service refuses once: the form keeps what the user wrote.
    ::testbed::scriptedAnswer refusal;
    refusal.status = 500;
    refusal.body = R"({"message":"хранилище <i>недоступно</i>"})";
    // The scripted answer serves one request. The second click on Send, in the next step, reaches
    // the real desk.
    svc_->script("POST", kDialogsListPath, refusal);
    description->setPlainText(QString::fromStdString(text));
    QTest::mouseClick(child<QPushButton>(form, "supportSend"), Qt::LeftButton);
    // Send is disabled while the request is away. The next step takes its coming back as the sign
    // that the answer has been handled.
    EXPECT_FALSE(child<QPushButton>(form, "supportSend")->isEnabled());
    return true;
  });
  script.then([&] {
    QDialog* form = modal("Техническая поддержка Korvestane");
    if (!form || !child<QPushButton>(form, "supportSend")->isEnabled()) return false;
    EXPECT_EQ(boxes().back().text, "Не удалось отправить заявку: хранилище <i>недоступно</i>");
    EXPECT_EQ(boxes().back().flags, 16u);
    EXPECT_EQ(child<QPlainTextEdit>(form, "supportDescription")->toPlainText().toStdString(), text);
    QTest::mouseClick(child<QPushButton>(form, "supportSend"), Qt::LeftButton);
    return true;
  });
  bool sent = false;
  // Waits until the form is gone. sent is still false while the form's own loop runs, and is set
  // when showNewSupportDialog returns.
  script.then([&] {
    if (!sent && modal("Техническая поддержка Korvestane")) return false;
    return true;
  });
  // Blocks until the form closes. The steps above run from the timer inside its modal loop, so
  // they have to be queued before this call; run() then finishes what is left.
  sent = showNewSupportDialog(ui_, mw_.get(), connection());
  ASSERT_TRUE(run(script));
  ASSERT_TRUE(sent);
  auto made = svc_->support().created();
  // One ticket, although Send went out twice: the refused attempt created nothing.
  ASSERT_EQ(made.size(), 1u);
  // The tags in the description must reach the service as typed, neither escaped nor stripped.
  EXPECT_EQ(made[0].body["description"], text);
  EXPECT_NE(made[0].body["log"].get<std::string>().find("a line for the export"),
            std::string::npos);
  std::string number = svc_->support().ticket(made[0].id)->Number;
  EXPECT_EQ(boxes().back().text, "Заявка отправлена. Номер: №" + number);
  EXPECT_EQ(boxes().back().flags, 64u);
}

TEST_F(SupportDialogsTest, AFreshInstallWithNoLogYetSendsItsTicketWithoutOne) {
  auto log = diagnosticLogPath();
  ASSERT_TRUE(log.ok()) << log.error().message();
  // SetUp has just written a line to the log, so both the current and the rotated file are removed
  // to get the state of a first start.
  std::filesystem::remove(*log);
  std::filesystem::remove(*log + ".old");
  const std::string text = "Не подключается с первого запуска";
  uiScript script;
  script.then([&] {
    QDialog* form = modal("Техническая поддержка Korvestane");
    if (!form) return false;
    auto* description = child<QPlainTextEdit>(form, "supportDescription");
    description->setFocus();
    // Typed character by character, unlike the other tests that set the text, so that the field's
    // own key handling takes part as well.
    for (QChar c : QString::fromStdString(text)) {
      QTest::sendKeyEvent(QTest::Click, description, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
    QTest::mouseClick(child<QPushButton>(form, "supportSend"), Qt::LeftButton);
    return true;
  });
  script.then([&] { return modal("Техническая поддержка Korvestane") == nullptr; });
  bool sent = showNewSupportDialog(ui_, mw_.get(), connection());
  // On failure the text of the last message box is printed, as it usually names the reason for the
  // refusal.
  ASSERT_TRUE(sent) << (boxes().empty() ? std::string("no box") : boxes().back().text);
  ASSERT_TRUE(run(script));
  auto made = svc_->support().created();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].body["description"], text);
  // The field is sent as an empty string: a missing log must not stop the ticket or turn into an
  // error text inside it.
  EXPECT_EQ(made[0].body["log"], "");
  std::string number = svc_->support().ticket(made[0].id)->Number;
  EXPECT_EQ(boxes().back().text, "Заявка отправлена. Номер: №" + number);
}

TEST_F(SupportDialogsTest, TheThreadShowsStaffTextLiterallyAndAnswersTheQuestion) {
  supportTicketSummary t;
  t.Number = "321";
  t.StatusLabel = "Ждёт вашего ответа";
  std::string id = svc_->support().addTicket("alice", t);
  // The markup must appear literally in the conversation; as rich text, the tags would vanish and
  // the link would become active.
  svc_->support().staffReply(id, "<b>Готово?</b> <a href='x'>ссылка</a>", "Анна");
  svc_->support().setResolutionPending(id, true);

  uiScript script;
  script.then([&] {
    QDialog* list = modal("Мои заявки");
    if (!list) return false;
    auto* lines = child<QListWidget>(list, "supportTicketList");
    EXPECT_EQ(lines->count(), 1);
    EXPECT_EQ(lines->currentRow(), 0);
    // Emits what a double click or Enter on the row would. The step then returns, because the next
    // one cannot run while this one does.
    emit lines->itemActivated(lines->item(0));
    return true;
  });
  script.then([&] {
    QDialog* thread = modal("Заявка №321");
    if (!thread) return false;
    std::string conversation =
        child<QPlainTextEdit>(thread, "supportConversation")->toPlainText().toStdString();
    EXPECT_NE(conversation.find("<b>Готово?</b> <a href='x'>ссылка</a>"), std::string::npos)
        << conversation;
    EXPECT_EQ(child<QLabel>(thread, "supportThreadStatus")->text().toStdString(),
              "Статус: Ждёт вашего ответа");
    EXPECT_TRUE(child<QWidget>(thread, "supportResolutionRow")->isVisible());

    auto* reply = child<QPlainTextEdit>(thread, "supportReply");
    // The reply's limit is in bytes: 2000 Cyrillic letters take 4000 bytes and the "z" makes 4001,
    // though the text has just 2001 characters.
    reply->setPlainText(QString(2000, QChar(u'ж')) + "z");
    QTest::mouseClick(child<QPushButton>(thread, "supportReplySend"), Qt::LeftButton);
    EXPECT_EQ(boxes().back().text, "Сообщение не должно превышать 4000 байт.");
    EXPECT_EQ(reply->toPlainText().size(), 2001) << "the reply stays";

    QTest::mouseClick(child<QPushButton>(thread, "supportResolvedNo"), Qt::LeftButton);
    return true;
  });
  script.then([&] {
    // "Нет" shows the thread again as the service answered it.
    // Until the answer arrives the first dialog stays; the new one asks nothing.
    QDialog* thread = modal("Заявка №321");
    // Two things must hold: the service has recorded the answer, and the thread now on top no
    // longer shows the question. Either alone could still be the state before the reload.
    if (!thread || svc_->support().resolutions().empty()) return false;
    return !child<QWidget>(thread, "supportResolutionRow")->isVisible();
  });
  script.then([&] {
    // Asks the question anew on the service. The open thread was loaded before that, so it is
    // closed here and opened again from the list to pick up the change. Setting it twice, if the
    // step repeats, changes nothing.
    svc_->support().setResolutionPending(id, true);
    QDialog* thread = modal("Заявка №321");
    if (!thread) return false;
    QTest::mouseClick(child<QPushButton>(thread, "supportThreadClose"), Qt::LeftButton);
    return true;
  });
  script.then([&] {
    QDialog* list = modal("Мои заявки");
    if (!list) return false;
    auto* lines = child<QListWidget>(list, "supportTicketList");
    emit lines->itemActivated(lines->item(0));
    return true;
  });
  script.then([&] {
    QDialog* thread = modal("Заявка №321");
    if (!thread) return false;
    // Covers the other answer from the same row; together with the earlier "no" it gives the two
    // entries the last step waits for.
    QTest::mouseClick(child<QPushButton>(thread, "supportResolvedYes"), Qt::LeftButton);
    return true;
  });
  script.then([&] {
    // "Да" closes the thread and the list.
    return svc_->support().resolutions().size() == 2 && !QApplication::activeModalWidget();
  });
  openSupportDialog(ui_);
  ASSERT_TRUE(run(script));
  // One entry for each answer, in the order given. A click that was sent twice would show here as
  // a third.
  EXPECT_EQ(svc_->support().resolutions(), (std::vector<std::string>{id + "=no", id + "=yes"}));
  EXPECT_EQ(svc_->support().ticket(id)->Status, "resolved");
}

TEST_F(SupportDialogsTest, TheDnsJournalIsNamedAndCanBeLeftOutAndAFailedSendKeepsTheScreenshot) {
  auto folder = diagnosticLogPath();
  ASSERT_TRUE(folder.ok());
  // The DNS log is expected beside the diagnostic log, in the same folder. The name in it is what
  // must not appear in the ticket.
  std::ofstream(std::filesystem::path(*folder).parent_path() / "dns-routing.log")
      << "query private-clinic.example A\n";
  // This switch is not part of the fixture, so it is set back after the script has finished.
  setDNSRoutingLogExported(true);
  // Four pixels of four bytes each, 2 * 2 * 4 = 16.
  ASSERT_FALSE(winsim::sim::putClipboardBitmap(2, 2, std::vector<uint8_t>(16, 0x7F)));

  uiScript script;
  script.then([&] {
    QDialog* list = modal("Мои заявки");
    if (!list) return false;
    auto* create = child<QPushButton>(list, "supportNewTicket");
    // The form runs its own modal loop inside the click. Clicking directly would keep this step
    // running and block the following ones, which have to work the form; the timer lets the step
    // return first.
    QTimer::singleShot(0, create, [create] { QTest::mouseClick(create, Qt::LeftButton); });
    return true;
  });
  script.then([&] {
    QDialog* form = modal("Техническая поддержка Korvestane");
    if (!form) return false;
    auto* journal = child<QCheckBox>(form, "supportDnsJournal");
    // The box is offered and ticked by default when there is a DNS log to export, so leaving it
    // out takes a click.
    EXPECT_TRUE(journal && journal->isVisible() && journal->isChecked());
    EXPECT_NE(journal->text().toStdString().find("DNS"), std::string::npos);
    QTest::mouseClick(journal, Qt::LeftButton);
    QTest::mouseClick(child<QPushButton>(form, "supportPaste"), Qt::LeftButton);
    return true;
  });
  script.then([&] {
    QDialog* form = modal("Техническая поддержка Korvestane");
    std::string label = child<QLabel>(form, "supportScreenshotLabel")->text().toStdString();
    // The paste is finished some time after its click, so the step is repeated until the label
    // names the screenshot.
    if (!label.starts_with("Скриншот из буфера · ")) return false;
    ::testbed::scriptedAnswer refusal;
    refusal.status = 500;
    refusal.body = R"({"message":"попробуйте позже"})";
    svc_->script("POST", kDialogsListPath, refusal);
    child<QPlainTextEdit>(form, "supportDescription")->setPlainText("Скриншот ошибки");
    QTest::mouseClick(child<QPushButton>(form, "supportSend"), Qt::LeftButton);
    return true;
  });
  script.then([&] {
    QDialog* form = modal("Техническая поддержка Korvestane");
    // Send becomes enabled again after the refusal. The label checked next shows that the form
    // kept the picture, so the second click sends the same ticket.
    if (!form || !child<QPushButton>(form, "supportSend")->isEnabled()) return false;
    EXPECT_EQ(boxes().back().text, "Не удалось отправить заявку: попробуйте позже");
    EXPECT_TRUE(child<QLabel>(form, "supportScreenshotLabel")
                    ->text()
                    .startsWith(QString::fromUtf8("Скриншот из буфера · ")))
        << "the screenshot stays";
    QTest::mouseClick(child<QPushButton>(form, "supportSend"), Qt::LeftButton);
    return true;
  });
  script.then([&] {
    // A sent ticket replaces the list by a fresh one that holds it.
    QDialog* list = modal("Мои заявки");
    if (!list || svc_->support().created().empty()) return false;
    auto* lines = child<QListWidget>(list, "supportTicketList");
    // The list without the new ticket may still be on top, so the step waits for the one with a
    // single row.
    if (lines->count() != 1) return false;
    EXPECT_NE(lines->item(0)->text().toStdString().find("Скриншот ошибки"), std::string::npos);
    list->accept();
    return true;
  });
  openSupportDialog(ui_);
  ASSERT_TRUE(run(script));
  setDNSRoutingLogExported(false);
  auto made = svc_->support().created();
  ASSERT_EQ(made.size(), 1u);
  std::string log = made[0].body["log"];
  // The DNS log is left out on its own: the diagnostic log must still be attached, as the next
  // check shows.
  EXPECT_EQ(log.find("private-clinic.example"), std::string::npos) << "left out as asked";
  EXPECT_NE(log.find("a line for the export"), std::string::npos);
  // The clipboard held a raw bitmap, which is sent encoded as PNG.
  EXPECT_EQ(made[0].body["screenshot_type"], "image/png");
  EXPECT_FALSE(made[0].screenshot.empty());
}

// A theme's palette for the scope; the light one after.
struct themeFor {
  // The palette is global, so the destructor puts the light one back even when an ASSERT leaves
  // the test early.
  explicit themeFor(const char* theme) { applyThemePalette(theme); }
  ~themeFor() { applyThemePalette("light"); }
};

TEST_F(SupportDialogsTest, TheJournalsBoxShowsInBothThemesWhenLeftOut) {
  auto folder = diagnosticLogPath();
  ASSERT_TRUE(folder.ok());
  std::ofstream(std::filesystem::path(*folder).parent_path() / "dns-routing.log")
      << "query example.org A\n";
  setDNSRoutingLogExported(true);
  for (const char* theme : {"light", "dark"}) {
    SCOPED_TRACE(theme);
    themeFor palette(theme);
    // Below any real measurement, so a script that never reached the box fails the check at the
    // end.
    int contrast = -1;
    uiScript script;
    script.then([&] {
      QDialog* form = modal("Техническая поддержка Korvestane");
      if (!form) return false;
      auto* journal = child<QCheckBox>(form, "supportDnsJournal");
      EXPECT_TRUE(journal);
      if (journal) {
        // The box is measured unticked, when nothing but its empty square sets it apart from the
        // window.
        QTest::mouseClick(journal, Qt::LeftButton);
        EXPECT_FALSE(journal->isChecked());
        contrast = uitest::checkBoxSquareContrast(journal, toQColor(windowColor));
      }
      form->reject();
      return true;
    });
    // Runs the script inside the form's loop and returns false, since the form was rejected and
    // nothing was sent.
    EXPECT_FALSE(showNewSupportDialog(ui_, mw_.get(), connection()));
    ASSERT_TRUE(run(script));
    EXPECT_GE(contrast, 150) << "the empty box must be seen on the window";
  }
  setDNSRoutingLogExported(false);
}

TEST_F(SupportDialogsTest, TheTextBoxesAndTheTicketListShowTheirFrameInBothThemes) {
  supportTicketSummary t;
  t.Number = "321";
  t.StatusLabel = "Ждёт вашего ответа";
  svc_->support().addTicket("alice", t);
  for (const char* theme : {"light", "dark"}) {
    themeFor palette(theme);
    std::map<std::string, int> contrast;
    // Stores the contrast between the widget's frame and the window colour under the widget's
    // name, to be compared after the dialogs have closed.
    auto measure = [&](QDialog* d, const char* name) {
      auto* entry = child<QWidget>(d, name);
      EXPECT_TRUE(entry) << name;
      if (entry) contrast[name] = uitest::entryFrameOf(entry, toQColor(windowColor)).contrast;
    };
    uiScript script;
    script.then([&] {
      QDialog* list = modal("Мои заявки");
      if (!list) return false;
      measure(list, "supportTicketList");
      auto* lines = child<QListWidget>(list, "supportTicketList");
      // The list is measured before the thread opens on top of it, because modal() would no longer
      // find it afterwards.
      if (lines) emit lines->itemActivated(lines->item(0));
      return true;
    });
    script.then([&] {
      QDialog* thread = modal("Заявка №321");
      if (!thread) return false;
      measure(thread, "supportConversation");
      measure(thread, "supportReply");
      QTest::mouseClick(child<QPushButton>(thread, "supportThreadClose"), Qt::LeftButton);
      return true;
    });
    // Once the thread is closed the list is the top window again. It is rejected here so that the
    // next theme starts without open dialogs.
    script.then([&] {
      QDialog* list = modal("Мои заявки");
      if (!list) return false;
      list->reject();
      return true;
    });
    openSupportDialog(ui_);
    ASSERT_TRUE(run(script));
    // The form is opened directly and not from the list, so it gets a script of its own; the first
    // one has finished by now.
    uiScript form;
    form.then([&] {
      QDialog* d = modal("Техническая поддержка Korvestane");
      if (!d) return false;
      measure(d, "supportDescription");
      d->reject();
      return true;
    });
    EXPECT_FALSE(showNewSupportDialog(ui_, mw_.get(), connection()));
    ASSERT_TRUE(run(form));
    // Looking up a name that was never measured gives 0, which fails the comparison like a frame
    // that cannot be seen.
    for (const char* name :
         {"supportTicketList", "supportConversation", "supportReply", "supportDescription"}) {
      EXPECT_GE(contrast[name], 150) << theme << ": " << name << " must be seen on the window";
    }
  }
}

TEST_F(SupportDialogsTest, TheDescriptionsMenusReadInRussian) {
  std::vector<std::string> box, bar;
  uiScript form;
  form.then([&] {
    QDialog* d = modal("Техническая поддержка Korvestane");
    if (!d) return false;
    auto* description = child<QPlainTextEdit>(d, "supportDescription");
    if (description) {
      description->setPlainText("Не подключается");
      // The text area and its scroll bar have different menus, so both are read while the form is
      // open and compared after it has closed.
      box = uitest::contextMenuTexts(description->viewport());
      bar = uitest::contextMenuTexts(description->verticalScrollBar());
    }
    d->reject();
    return true;
  });
  EXPECT_FALSE(showNewSupportDialog(ui_, mw_.get(), connection()));
  ASSERT_TRUE(run(form));
  // The order counts too: the vectors must match entry by entry. A menu that was never read leaves
  // its vector empty and fails.
  EXPECT_EQ(box, (std::vector<std::string>{"Отменить", "Повторить", "Вырезать", "Копировать",
                                           "Вставить", "Удалить", "Выделить все"}));
  EXPECT_EQ(bar,
            (std::vector<std::string>{"Прокрутить сюда", "В начало", "В конец", "На страницу вверх",
                                      "На страницу вниз", "Прокрутить вверх", "Прокрутить вниз"}));
}

TEST_F(SupportDialogsTest, AChosenFileReplacesThePastedScreenshotAndARefusalKeepsIt) {
  std::filesystem::path drive = host_.root() / "C";
  std::filesystem::create_directories(drive / "Shots");
  // The file dialog hands out Windows paths, so the host's folder is mapped as drive C before a
  // path such as C:\Shots\x.jpg can be opened.
  ASSERT_FALSE(winsim::sim::mapDrive('C', drive));
  QImage image(4, 4, QImage::Format_RGB32);
  image.fill(Qt::green);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  ASSERT_TRUE(image.save(&buffer, "png"));
  // A PNG filled up with zeros to exactly 3 MiB and saved under a JPEG name, so one file covers
  // the size limit, the label "3.0 МБ" and the type taken from the content.
  std::string exact = png.toStdString() + std::string(3145728 - png.size(), '\0');
  std::ofstream(drive / "Shots" / "x.jpg", std::ios::binary) << exact;
  std::ofstream(drive / "Shots" / "anim.png", std::ios::binary) << "GIF89a;";
  ASSERT_FALSE(winsim::sim::putClipboardBitmap(2, 2, std::vector<uint8_t>(16, 0x7F)));
  // Prepares the answer for the file dialog with this title, so it has to be called before the
  // click that opens the dialog.
  auto choose = [](const char* path) {
    winsim::desktop::openFileAnswer a;
    a.paths = {path};
    EXPECT_FALSE(winsim::desktop::presetOpenFileAnswer("Выберите скриншот", a));
  };

  uiScript script;
  // Kept across the steps so that label() can use it. It is set by the first step and is valid
  // while the form is open.
  QDialog* form = nullptr;
  auto label = [&] { return child<QLabel>(form, "supportScreenshotLabel")->text().toStdString(); };
  script.then([&] {
    form = modal("Техническая поддержка Korvestane");
    if (!form) return false;
    QTest::mouseClick(child<QPushButton>(form, "supportPaste"), Qt::LeftButton);
    return true;
  });
  script.then([&] {
    if (!label().starts_with("Скриншот из буфера · ")) return false;
    choose("C:\\Shots\\x.jpg");
    QTest::mouseClick(child<QPushButton>(form, "supportChooseFile"), Qt::LeftButton);
    // Read directly after the click: the file dialog is answered and the file loaded before
    // mouseClick returns.
    EXPECT_EQ(label(), "x.jpg · 3.0 МБ") << "the last choice shows";
    auto dialogs = winsim::desktop::recordedOpenFileDialogs();
    EXPECT_TRUE(dialogs.ok() && !dialogs->empty() &&
                dialogs->back().filters ==
                    (std::vector<std::pair<std::string, std::string>>{
                        {"Изображения (*.png;*.jpg;*.jpeg)", "*.png;*.jpg;*.jpeg"}}));

    choose("C:\\Shots\\anim.png");
    QTest::mouseClick(child<QPushButton>(form, "supportChooseFile"), Qt::LeftButton);
    EXPECT_EQ(boxes().back().text, "Поддерживаются только изображения PNG и JPEG.");
    EXPECT_EQ(boxes().back().flags, 48u);
    // The refused GIF must leave the earlier choice in place, and the ticket sent next must carry
    // that file.
    EXPECT_EQ(label(), "x.jpg · 3.0 МБ") << "a refused file leaves the screenshot";

    child<QPlainTextEdit>(form, "supportDescription")->setPlainText("Снимок экрана");
    QTest::mouseClick(child<QPushButton>(form, "supportSend"), Qt::LeftButton);
    return true;
  });
  bool sent = false;
  // Done as soon as the form has gone, whether or not sent has been set yet.
  script.then([&] { return sent || !modal("Техническая поддержка Korvestane"); });
  sent = showNewSupportDialog(ui_, mw_.get(), connection());
  ASSERT_TRUE(run(script));
  ASSERT_TRUE(sent);
  auto made = svc_->support().created();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].body["screenshot_name"], "x.jpg");
  EXPECT_EQ(made[0].body["screenshot_type"], "image/png");
  // The file goes out byte for byte, padding included: it is neither re-encoded nor trimmed.
  EXPECT_EQ(made[0].screenshot, exact);
}

// A line longer than the list ends in an ellipsis inside it, its whole text
// in the tooltip; a short one is shown whole. The long line is whole again
// once a person widens the window enough.
TEST(SupportTicketLines, ALongLineIsCutAtTheListsEdgeAndWholeInItsTooltip) {
  supportTicketSummary longOne;
  longOne.ID = longOne.Number = "1042";
  longOne.StatusLabel = "Ожидает ответа";
  longOne.LastAuthor = "admin";
  longOne.LastMessage =
      "Проверьте, пожалуйста, включён ли раздельный туннель для браузера и пришлите "
      "новый журнал после переподключения";
  supportTicketSummary shortOne;
  shortOne.ID = shortOne.Number = "7";
  shortOne.StatusLabel = "Решена";
  shortOne.LastMessage = "Да";
  clientUI ui;
  // The dialog has no parent, so the test owns it. The tickets are passed in directly, and no
  // service is needed.
  std::unique_ptr<QDialog> d(newSupportTicketsDialog(ui, nullptr, {longOne, shortOne}));
  auto* lines = d->findChild<QListWidget*>("supportTicketList");
  ASSERT_NE(lines, nullptr);
  const QString whole = QString::fromStdString(supportTicketListLabel(longOne));
  const QFontMetrics metrics(lines->font());
  // The same dialog goes from narrow to wide. This shows that the text is cut anew at each resize
  // and that the whole label is still known after a cut.
  for (bool cut : {true, false}) {
    SCOPED_TRACE(cut ? "narrow" : "wide");
    // The extra 120 leaves room for what surrounds the text, such as margins and frame.
    d->resize(cut ? 620 : metrics.horizontalAdvance(whole) + 120, 470);
    d->show();
    // The width available to the rows is known once the window is shown and laid out, so it is
    // read after this wait and one pass of the event loop.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(d.get()));
    QApplication::processEvents();
    const int room = lines->viewport()->width();
    // Guards the test itself: the long line must really be too wide in the first round and fit in
    // the second, or the checks below would prove nothing.
    ASSERT_EQ(metrics.horizontalAdvance(whole) > room, cut);
    for (int i = 0; i < lines->count(); ++i) {
      QListWidgetItem* item = lines->item(i);
      EXPECT_LE(metrics.horizontalAdvance(item->text()), room) << item->text().toStdString();
    }
    EXPECT_EQ(lines->item(0)->toolTip(), whole);
    if (cut) {
      EXPECT_TRUE(lines->item(0)->text().endsWith(QChar(0x2026)));
      // chopped(1) takes off the ellipsis; what remains must be an unchanged beginning of the
      // label.
      EXPECT_TRUE(whole.startsWith(lines->item(0)->text().chopped(1)));
    } else {
      EXPECT_EQ(lines->item(0)->text(), whole);
    }
    // The short line has to stay whole in both rounds, without an ellipsis.
    EXPECT_EQ(lines->item(1)->text().toStdString(), supportTicketListLabel(shortOne));
  }
}

}  // namespace
}  // namespace tessaline
