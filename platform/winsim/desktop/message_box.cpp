// The real modal box, shown by the host's window system where a person can
// answer it, or where a test drives it.
#include <QApplication>
#include <QFont>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "platform/winsim/desktop/desktop_host.h"
#include "platform/winsim/desktop/drivers.h"
#include "platform/winsim/message_box_log.h"

namespace winsim::desktop {
namespace {

// Shows a message box as a modal QMessageBox and turns the button pressed into the Windows answer
// code. A static initialiser registers present as the presenter; it returns nullopt when no box
// can be shown here, and otherwise passes the request to showBox. A driver, if one was set,
// operates the open box in place of a person.
QMessageBox::Icon iconOfStyle(win::UINT type) {
  switch (type & win::MB_ICONMASK) {
    case win::MB_ICONERROR:
      return QMessageBox::Critical;
    case win::MB_ICONQUESTION:
      return QMessageBox::Question;
    case win::MB_ICONWARNING:
      return QMessageBox::Warning;
    case win::MB_ICONINFORMATION:
      return QMessageBox::Information;
    default:
      return QMessageBox::NoIcon;
  }
}

struct boxButton {
  QAbstractButton* button;
  win::INT answer;
};

win::INT showBox(win::HWND owner, const std::string& title, const std::string& text, win::UINT type,
                 const std::function<void(QMessageBox&)>& driver) {
  QWidget* parent = owner ? widgetOf(owner) : nullptr;
  // The owner may be a child control; the box belongs to its top-level window.
  if (parent) parent = parent->window();
  QMessageBox box(parent);
  box.setWindowTitle(QString::fromStdString(title));
  // Without this Qt may take the message for rich text and interpret markup in it.
  box.setTextFormat(Qt::PlainText);
  box.setText(QString::fromStdString(text));
  box.setIcon(iconOfStyle(type));
  box.setFont(QFont("Segoe UI", 9));
  box.setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);

  std::vector<boxButton> buttons;
  // The answer when the box is closed without a button; with a lone OK button that is IDOK.
  win::INT escape = win::IDOK;
  switch (type & win::MB_TYPEMASK) {
    case win::MB_OKCANCEL:
      buttons = {{box.addButton("ОК", QMessageBox::AcceptRole), win::IDOK},
                 {box.addButton("Отмена", QMessageBox::RejectRole), win::IDCANCEL}};
      escape = win::IDCANCEL;
      break;
    case win::MB_YESNO:
      buttons = {{box.addButton("Да", QMessageBox::YesRole), win::IDYES},
                 {box.addButton("Нет", QMessageBox::NoRole), win::IDNO}};
      escape = win::IDNO;
      break;
    default:
      buttons = {{box.addButton("ОК", QMessageBox::AcceptRole), win::IDOK}};
      break;
  }
  // A box with one button ignores MB_DEFBUTTON2, which keeps the index below within the list.
  bool second = (type & win::MB_DEFMASK) == win::MB_DEFBUTTON2 && buttons.size() > 1;
  box.setDefaultButton(static_cast<QPushButton*>(buttons[second ? 1 : 0].button));
  for (const auto& b : buttons) {
    if (b.answer == escape) box.setEscapeButton(b.button);
  }
  // The zero timer fires only once exec runs its event loop, so the driver meets a box that is
  // already open. Capturing by reference works because exec keeps this frame alive until the box
  // closes.
  if (driver) QTimer::singleShot(0, &box, [&box, &driver] { driver(box); });
  box.exec();
  for (const auto& b : buttons) {
    if (box.clickedButton() == b.button) return b.answer;
  }
  return escape;
}

std::optional<win::INT> present(win::HWND owner, const std::string& title, const std::string& text,
                                win::UINT type) {
  if (!qobject_cast<QApplication*>(QCoreApplication::instance()) || !onUiThread()) {
    return std::nullopt;
  }
  auto driver = takeMessageBoxDriver();
  // A driver short-circuits this test: neither reportUnanswered nor hasDisplay is asked, so a
  // driven box goes ahead even without a display.
  if (!driver && (reportUnanswered("message box \"" + title + "\"") || !hasDisplay())) {
    return std::nullopt;
  }
  return showBox(owner, title, text, type, driver);
}

// The comma expression exists for its side effect: registration happens during static
// initialisation, before main needs a box.
const bool kPresenterSet = (setMessageBoxPresenter(&present), true);

}  // namespace
}  // namespace winsim::desktop
