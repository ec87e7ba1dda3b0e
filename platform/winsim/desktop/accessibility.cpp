// Accessibility events: a screen reader hears a name change announced for a
// window and reads the name the toolkit's accessibility object gives it then.
#include <QAccessible>
#include <QAccessibleInterface>

#include "platform/winsim/desktop/desktop_host.h"

namespace winsim::desktop {

std::string accessibleNameOf(QWidget* w) {
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
  QString name = iface ? iface->text(QAccessible::Name) : w->accessibleName();
  return name.toStdString();
}

}  // namespace winsim::desktop

namespace win {

void NotifyWinEvent(DWORD event, HWND window, LONG idObject, LONG idChild) {
  if (event != EVENT_OBJECT_NAMECHANGE || idObject != OBJID_CLIENT || idChild != CHILDID_SELF) {
    return;
  }
  QWidget* w = winsim::desktop::widgetOf(window);
  if (!w || !winsim::desktop::onUiThread()) return;
  std::string name = winsim::desktop::accessibleNameOf(w);
  winsim::desktop::withRecord(window, [&](auto& r) { r.nameChanges.push_back(name); });
}

}  // namespace win
