// System cursors and icon handles for the toolkit's icons.
#include <mutex>
#include <unordered_map>

#include <QCursor>
#include <QIcon>

#include "platform/win/desktop_widgets.h"
#include "platform/winsim/desktop/desktop_host.h"

namespace winsim::desktop {
namespace {

// A system cursor's handle is its resource id above this base.
constexpr uintptr_t kCursorBase = 0x00C0000000000000;
constexpr uintptr_t kIconBase = 0x00C1000000000000;

std::optional<Qt::CursorShape> systemCursor(uintptr_t id) {
  switch (id) {
    case 32512:
      return Qt::ArrowCursor;
    case 32513:
      return Qt::IBeamCursor;
    case 32514:
      return Qt::WaitCursor;
    case 32649:
      return Qt::PointingHandCursor;
    default:
      return std::nullopt;
  }
}

struct iconTable {
  std::mutex mu;
  std::unordered_map<uintptr_t, QIcon> icons;
  uintptr_t next = 0;
};

iconTable& icons() {
  static iconTable* t = new iconTable();
  return *t;
}

}  // namespace

QIcon iconOf(win::HICON icon) {
  iconTable& t = icons();
  std::lock_guard lock(t.mu);
  auto it = t.icons.find(reinterpret_cast<uintptr_t>(icon));
  return it == t.icons.end() ? QIcon() : it->second;
}

}  // namespace winsim::desktop

namespace win {

HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR cursorName) {
  auto id = reinterpret_cast<uintptr_t>(cursorName);
  // Only the system's cursors: the program has no cursor resources.
  if (instance || id > 0xFFFF || !winsim::desktop::systemCursor(id)) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<HCURSOR>(winsim::desktop::kCursorBase + id);
}

BOOL SetWindowCursor(HWND window, HCURSOR cursor) {
  QWidget* w = winsim::desktop::widgetOf(window);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  auto v = reinterpret_cast<uintptr_t>(cursor);
  auto shape = v > winsim::desktop::kCursorBase
                   ? winsim::desktop::systemCursor(v - winsim::desktop::kCursorBase)
                   : std::nullopt;
  if (!shape || !winsim::desktop::onUiThread()) {
    SetLastError(shape ? ERROR_INVALID_THREAD_ID : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  w->setCursor(*shape);
  return TRUE;
}

HICON CreateIconFromQIcon(const QIcon& icon) {
  if (icon.isNull()) return nullptr;
  auto& t = winsim::desktop::icons();
  std::lock_guard lock(t.mu);
  uintptr_t v = winsim::desktop::kIconBase + ++t.next;
  t.icons.emplace(v, icon);
  return reinterpret_cast<HICON>(v);
}

BOOL DestroyIcon(HICON icon) {
  auto& t = winsim::desktop::icons();
  std::lock_guard lock(t.mu);
  return t.icons.erase(reinterpret_cast<uintptr_t>(icon)) ? TRUE : FALSE;
}

}  // namespace win
