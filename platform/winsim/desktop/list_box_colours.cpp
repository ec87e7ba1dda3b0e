// Before a list box paints, Windows asks the list box's parent for its
// colours (WM_CTLCOLORLISTBOX with a device context and the list box): the
// brush that comes back fills the background, the context's text colour
// writes the items. The host asks the same question before every paint of a
// list and gives the list those colours.
#include <QApplication>
#include <QComboBox>
#include <QListView>
#include <QPalette>

#include "platform/winsim/desktop/desktop_host.h"

namespace winsim::desktop {
namespace {

QColor fromColorRef(win::COLORREF c) {
  return QColor(win::GetRValue(c), win::GetGValue(c), win::GetBValue(c));
}

// The window that gets the question: a list's parent, or for a drop-down
// list the combo box it belongs to, which passes it to its own parent.
QWidget* askedFor(QListView* list) {
  QWidget* popup = list->window();
  if (auto* combo = qobject_cast<QComboBox*>(popup->parentWidget())) return combo;
  return list->isWindow() ? nullptr : list->parentWidget();
}

void askColours(QListView* list) {
  QWidget* parent = askedFor(list);
  if (!parent) return;
  win::HDC dc = openDeviceContext();
  win::LRESULT answer = win::SendMessageW(handleOf(parent), win::WM_CTLCOLORLISTBOX,
                                          reinterpret_cast<win::WPARAM>(dc),
                                          reinterpret_cast<win::LPARAM>(handleOf(list)));
  deviceContext colours = closeDeviceContext(dc);
  if (!answer) return;
  win::COLORREF brush = 0;
  switch (brushColour(reinterpret_cast<win::HBRUSH>(answer), brush)) {
    case brushState::live:
      break;
    case brushState::deleted:
      // Windows would paint with whatever the handle now names.
      countDeletedBrushUse();
      return;
    case brushState::unknown:
      return;
  }
  QPalette p = list->palette();
  p.setColor(QPalette::Base, fromColorRef(brush));
  if (colours.text) p.setColor(QPalette::Text, fromColorRef(*colours.text));
  if (p != list->palette() || p.resolveMask() != list->palette().resolveMask()) {
    list->setPalette(p);
  }
}

class listBoxColouring : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      auto* viewport = qobject_cast<QWidget*>(watched);
      auto* list = viewport ? qobject_cast<QListView*>(viewport->parentWidget()) : nullptr;
      if (list && list->viewport() == viewport) askColours(list);
    }
    return false;
  }
};

}  // namespace

void ensureListBoxColouring() {
  auto* app = QCoreApplication::instance();
  if (!app || !onUiThread()) return;
  static QPointer<QObject> installed;
  if (installed) return;
  installed = new listBoxColouring(app);
  app->installEventFilter(installed);
}

}  // namespace winsim::desktop
