/*
 * Drives dialogs from inside their own modal loops and reads back what they, the message boxes and
 * the diagnostic log show. A call that opens a modal dialog may not return until it closes, so
 * whenModal() first starts a timer that polls for the dialog and runs the callback from within its
 * loop. actInModal() adds the opening call and the wait for the close. Acts whose dialog has not
 * come stay in a shared list until dropWaitingActs() deletes and counts them.
 */
#include "tests/ui_account/dialog_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <QApplication>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"

namespace tessaline::accounttest {

namespace fs = std::filesystem;

namespace {

// The acts still waiting for their dialog.
std::vector<QPointer<QTimer>>& waitingActs() {
  // QPointer turns null when its timer is destroyed, so the list holds no dangling pointers.
  static std::vector<QPointer<QTimer>> acts;
  return acts;
}

}  // namespace

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  return QTest::qWaitFor(pred, static_cast<int>(limit.count()));
}

void whenModal(const std::string& name, std::function<void(QDialog*)> fn) {
  auto* timer = new QTimer(qApp);
  waitingActs().push_back(timer);
  timer->setInterval(5);
  // The timer is also the context object, so deleting it removes the connection together with the
  // stored callback.
  QObject::connect(timer, &QTimer::timeout, timer, [timer, name, fn = std::move(fn)] {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!dialog || dialog->objectName().toStdString() != name || !dialog->isVisible()) return;
    // Stopped and taken off the list before fn runs: fn may spin the event loop itself, and a
    // second tick would run it again. Deletion is deferred because this code is still running from
    // the timer's own signal.
    timer->stop();
    timer->deleteLater();
    auto& acts = waitingActs();
    acts.erase(std::remove(acts.begin(), acts.end(), QPointer<QTimer>(timer)), acts.end());
    fn(dialog);
  });
  timer->start();
}

bool actInModal(const std::string& name, std::function<void(QDialog*)> fn,
                const std::function<void()>& open) {
  bool acted = false;
  // Armed before open(), which may block until the dialog is closed.
  whenModal(name, [&acted, fn = std::move(fn)](QDialog* d) {
    fn(d);
    acted = true;
  });
  open();
  return waitUntil([&] {
    auto* modal = QApplication::activeModalWidget();
    // Another modal widget on top does not count as this dialog still being open; only the name is
    // compared.
    return acted && (!modal || modal->objectName().toStdString() != name);
  });
}

void typeKeys(QWidget* w, const std::string& utf8) {
  // Goes by UTF-16 unit, not by byte: "Ж" is two bytes in UTF-8 but one key event. The character
  // travels as the event's text, so no key code is needed.
  for (QChar c : QString::fromStdString(utf8)) {
    QTest::sendKeyEvent(QTest::Click, w, Qt::Key_unknown, QString(c), Qt::NoModifier);
  }
}

std::vector<std::string> labelTexts(const QWidget* w) {
  std::vector<std::string> out;
  for (const QLabel* l : w->findChildren<QLabel*>()) out.push_back(l->text().toStdString());
  return out;
}

QLabel* labelWith(const QWidget* w, const std::string& text) {
  for (QLabel* l : w->findChildren<QLabel*>()) {
    if (l->text().toStdString() == text) return l;
  }
  return nullptr;
}

bool hasLabel(const QWidget* w, const std::string& text) {
  return labelWith(w, text) != nullptr;
}

QPushButton* button(const QWidget* w, const std::string& text) {
  for (QPushButton* b : w->findChildren<QPushButton*>()) {
    if (b->text().toStdString() == text) return b;
  }
  return nullptr;
}

std::string text(const QLabel* l) {
  // A missing label gives a text that fails the comparison with a readable message.
  return l ? l->text().toStdString() : std::string("<none>");
}

QColor colorOf(const QWidget* w) {
  return w->palette().color(QPalette::WindowText);
}

void answerBoxWith(const std::string& title, bool ok) {
  base::Error err = winsim::presetMessageBoxAnswer(title, ok ? win::IDOK : win::IDCANCEL);
  EXPECT_FALSE(err) << err.message();
}

std::vector<winsim::MessageBoxRecord> boxesTitled(const std::string& title) {
  std::vector<winsim::MessageBoxRecord> out;
  auto all = winsim::recordedMessageBoxes();
  // An unreadable record gives the same empty list as no boxes at all.
  if (!all.ok()) return out;
  for (auto& b : *all) {
    if (b.title == title) out.push_back(b);
  }
  return out;
}

std::vector<std::string> logLines(const std::string& containing) {
  std::vector<std::string> out;
  auto folder = diagdetail::logFolder();
  if (!folder.ok()) return out;
  // The file is read afresh on each call, so polling with waitUntil() sees lines as they are
  // added.
  std::ifstream in(fs::path(*folder) / "diagnostic.log");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(containing) != std::string::npos) out.push_back(line);
  }
  return out;
}

int dropWaitingActs() {
  int dropped = 0;
  for (QPointer<QTimer>& act : waitingActs()) {
    // A null entry is a timer already destroyed elsewhere and is not counted.
    if (!act) continue;
    ++dropped;
    delete act;
  }
  waitingActs().clear();
  return dropped;
}

}  // namespace tessaline::accounttest
