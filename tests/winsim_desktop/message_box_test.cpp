/*
 * Runs MessageBoxW against real Qt message boxes and compares what each one shows, what the call
 * returns and what the harness records. A test queues a driver or a preset answer first and then
 * calls the box helper, which comes back once the driver has pressed a key or button, or once the
 * host has answered by itself. Records, presets and the handler for unanswered boxes outlive a
 * single test, so the fixture clears records and presets at the start, and a test that swaps the
 * handler puts the failing one back at its end.
 */
#include <thread>

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "base/utf16.h"
#include "platform/win/desktop_widgets.h"
#include "platform/win/winuser.h"
#include "tests/uitest/uitest.h"

namespace {

using namespace win;
using tessaline::uitest::boxes;
using tessaline::uitest::clearBoxes;
using tessaline::uitest::presetBox;

// The title comes first here, while MessageBoxW takes the text first. The converted strings are
// locals so that the pointers stay good for the whole call.
INT box(HWND owner, const std::string& title, const std::string& text, UINT style) {
  auto t = base::toUtf16(title);
  auto x = base::toUtf16(text);
  return MessageBoxW(owner, x->c_str(), t->c_str(), style);
}

// Keeps the order of QMessageBox::buttons(); the expected lists and the driver's indexes 0 and 1
// rely on the same order.
QStringList buttonTexts(QMessageBox& b) {
  QStringList out;
  for (auto* button : b.buttons()) out << button->text();
  return out;
}

class MessageBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clearBoxes();
    owner_.resize(300, 200);
    tessaline::uitest::showAndWait(&owner_);
    // Made after the owner is on screen and not shown itself: the tests need only its handle. The
    // owner deletes it through Qt's parent link.
    child_ = new QWidget(&owner_);
  }
  QWidget owner_;
  QWidget* child_;
};

// The five styles of the windows, shown for real and answered by the keys
// and buttons a person uses: only OK confirms, Esc is Cancel where there is
// one, Enter presses the default OK.
TEST_F(MessageBoxTest, TheFiveStylesShowTheirIconButtonsAndAnswers) {
  struct Case {
    UINT style;
    QMessageBox::Icon icon;
    QStringList buttons;
    const char* action;  // "enter", "esc", "ok", "cancel"
    INT answer;
  };
  const QStringList ok{"ОК"};
  const QStringList okCancel{"ОК", "Отмена"};
  // A style is an icon value plus a button value: 33 is 32 (question) + 1 (OK and Cancel), 49 is
  // 48 (warning) + 1, and 16, 48 and 64 add 0, which is OK alone. With a single button Esc has
  // nothing else to press, so it gives IDOK there.
  const Case cases[] = {
      {16, QMessageBox::Critical, ok, "enter", IDOK},
      {16, QMessageBox::Critical, ok, "esc", IDOK},
      {48, QMessageBox::Warning, ok, "ok", IDOK},
      {64, QMessageBox::Information, ok, "esc", IDOK},
      {33, QMessageBox::Question, okCancel, "enter", IDOK},
      {33, QMessageBox::Question, okCancel, "esc", IDCANCEL},
      {33, QMessageBox::Question, okCancel, "cancel", IDCANCEL},
      {49, QMessageBox::Warning, okCancel, "ok", IDOK},
      {49, QMessageBox::Warning, okCancel, "esc", IDCANCEL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "style " << c.style << " " << c.action);
    clearBoxes();
    // Start values that no row expects, so a driver that did not run shows up as mismatches.
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList texts;
    QWidget* parent = nullptr;
    Qt::WindowModality modality = Qt::NonModal;
    Qt::TextFormat format = Qt::AutoText;
    // Has to be queued before the call, which blocks while the box is open. The properties are
    // copied out before the key or click, because that ends the box.
    winsim::desktop::driveNextMessageBox([&](QMessageBox& b) {
      icon = b.icon();
      texts = buttonTexts(b);
      parent = b.parentWidget();
      modality = b.windowModality();
      format = b.textFormat();
      std::string a = c.action;
      if (a == "enter") QTest::keyClick(&b, Qt::Key_Return);
      if (a == "esc") QTest::keyClick(&b, Qt::Key_Escape);
      if (a == "ok") b.buttons()[0]->click();
      if (a == "cancel") b.buttons()[1]->click();
    });
    // The handle passed is the child's, yet the box must hang on the top-level window, while the
    // record keeps the child's handle as it was given.
    INT got = box(WindowFromWidget(child_), "Заголовок", "<b>не разметка</b>", c.style);
    EXPECT_EQ(got, c.answer);
    EXPECT_EQ(icon, c.icon);
    EXPECT_EQ(texts, c.buttons);
    EXPECT_EQ(parent, &owner_) << "modal over the owner's window";
    EXPECT_EQ(modality, Qt::WindowModal);
    EXPECT_EQ(format, Qt::PlainText);
    auto rec = boxes();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].owner, reinterpret_cast<uintptr_t>(WindowFromWidget(child_)));
    EXPECT_EQ(rec[0].title, "Заголовок");
    EXPECT_EQ(rec[0].text, "<b>не разметка</b>");
    EXPECT_EQ(rec[0].flags, c.style);
    EXPECT_EQ(rec[0].answer, c.answer);
  }
}

TEST_F(MessageBoxTest, PresetsAnswerByTitleWithoutShowingABox) {
  presetBox("Удалить устройство", IDCANCEL);
  presetBox("Готово", IDOK);
  // The harness fails any box that is shown without a driver.
  EXPECT_EQ(box(nullptr, "Удалить устройство", "?", 49), IDCANCEL);
  EXPECT_EQ(box(nullptr, "Удалить устройство", "снова?", 49), IDCANCEL) << "presets last";
  EXPECT_EQ(box(nullptr, "Готово", "!", 64), IDOK);

  // An OK box cannot answer Cancel: it is shown as if nothing were preset.
  presetBox("Ошибка", IDCANCEL);
  // Tells an answer pressed in a visible box from one given without showing it.
  bool shown = false;
  winsim::desktop::driveNextMessageBox([&](QMessageBox& b) {
    shown = true;
    QTest::keyClick(&b, Qt::Key_Escape);
  });
  EXPECT_EQ(box(nullptr, "Ошибка", "сбой", 16), IDOK);
  EXPECT_TRUE(shown);

  EXPECT_TRUE(winsim::presetMessageBoxAnswer("x", 5)) << "no box has a button answering 5";
  // Three boxes answered by presets and one shown: a record is kept either way.
  ASSERT_EQ(boxes().size(), 4u);
  clearBoxes();
  EXPECT_TRUE(boxes().empty());
  // With the preset gone nobody answers the next box, which the harness would fail, so its handler
  // is emptied for this one call.
  winsim::desktop::setUnansweredHandler({});
  EXPECT_EQ(box(nullptr, "Удалить устройство", "?", 49), IDCANCEL) << "cleared with the records";
  tessaline::uitest::failUnansweredDialogs();
}

// Where nobody can answer (no display, another thread, no driver), nothing
// is confirmed on the user's behalf.
TEST_F(MessageBoxTest, UnattendedBoxesNeverConfirm) {
  std::vector<std::string> reported;
  // The handler refers to the local vector and must be replaced before the test returns.
  winsim::desktop::setUnansweredHandler([&](const std::string& what) { reported.push_back(what); });
  // The fallback is the button that commits to least: IDCANCEL or IDNO where there is one, and
  // IDOK only where OK is the sole button.
  EXPECT_EQ(box(nullptr, "a", "", MB_OK | MB_ICONERROR), IDOK);
  EXPECT_EQ(box(nullptr, "b", "", MB_OKCANCEL | MB_ICONQUESTION), IDCANCEL);
  EXPECT_EQ(box(nullptr, "c", "", MB_YESNO | MB_DEFBUTTON2), IDNO);
  EXPECT_EQ(reported, (std::vector<std::string>{"message box \"a\"", "message box \"b\"",
                                                "message box \"c\""}));
  winsim::desktop::setUnansweredHandler({});
  EXPECT_EQ(box(nullptr, "offscreen", "", MB_OKCANCEL | MB_ICONWARNING), IDCANCEL);
  INT fromThread = 0;
  // Joining first makes the answer complete before it is read.
  std::thread([&] { fromThread = box(nullptr, "thread", "", 33); }).join();
  EXPECT_EQ(fromThread, IDCANCEL);
  // Zeroed so that the error read below must come from this call.
  SetLastError(0);
  EXPECT_EQ(box(nullptr, "abort", "", 2), 0) << "abort/retry/ignore is no style of ours";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_MSGBOX_STYLE);
  tessaline::uitest::failUnansweredDialogs();
}

}  // namespace
