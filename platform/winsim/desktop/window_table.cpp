// Every widget is a window of the desktop: its handle is made when first
// asked for and goes with the widget. Handles carry the process id, so they
// never meet another process's, and are never reused.
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScreen>
#include <QScrollBar>
#include <QTextEdit>
#include <QThread>

#include "base/utf16.h"
#include "platform/win/desktop_widgets.h"
#include "platform/winsim/desktop/desktop_host.h"

namespace winsim::desktop {
namespace {

struct windowTable {
  std::mutex mu;
  std::unordered_map<win::HWND, windowRecord> byHandle;
  std::unordered_map<const QWidget*, win::HWND> byWidget;
  uint32_t next = 0;
};

windowTable& table() {
  static windowTable* t = new windowTable();
  return *t;
}

win::HWND newHandle(windowTable& t) {
  uint64_t v = (uint64_t{1} << 62) | (static_cast<uint64_t>(::getpid()) << 32) |
               (static_cast<uint64_t>(++t.next) << 1);
  return reinterpret_cast<win::HWND>(static_cast<uintptr_t>(v));
}

void forget(win::HWND h, const QObject* widget) {
  windowTable& t = table();
  std::lock_guard lock(t.mu);
  t.byHandle.erase(h);
  auto it = t.byWidget.find(static_cast<const QWidget*>(widget));
  if (it != t.byWidget.end() && it->second == h) t.byWidget.erase(it);
}

}  // namespace

bool withRecord(win::HWND window, const std::function<void(windowRecord&)>& fn) {
  windowTable& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.byHandle.find(window);
  if (it == t.byHandle.end() || !it->second.widget) return false;
  fn(it->second);
  return true;
}

bool withWidgetRecord(const QWidget* widget, const std::function<void(windowRecord&)>& fn) {
  windowTable& t = table();
  std::lock_guard lock(t.mu);
  auto w = t.byWidget.find(widget);
  if (w == t.byWidget.end()) return false;
  auto it = t.byHandle.find(w->second);
  if (it == t.byHandle.end() || !it->second.widget) return false;
  fn(it->second);
  return true;
}

win::HWND handleOf(const QWidget* widget) {
  if (!widget) return nullptr;
  windowTable& t = table();
  win::HWND h;
  {
    std::lock_guard lock(t.mu);
    auto it = t.byWidget.find(widget);
    if (it != t.byWidget.end()) return it->second;
    h = newHandle(t);
    windowRecord r;
    r.handle = h;
    r.widget = const_cast<QWidget*>(widget);
    r.proc = &win::DefWindowProcW;
    t.byHandle.emplace(h, std::move(r));
    t.byWidget.emplace(widget, h);
  }
  // destroyed comes from ~QObject, before the address can be reused.
  QObject::connect(widget, &QObject::destroyed, [h](QObject* gone) { forget(h, gone); });
  return h;
}

QWidget* widgetOf(win::HWND window) {
  windowTable& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.byHandle.find(window);
  return it == t.byHandle.end() ? nullptr : it->second.widget.data();
}

size_t liveRecords() {
  windowTable& t = table();
  std::lock_guard lock(t.mu);
  return t.byHandle.size();
}

bool onUiThread() {
  auto* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

win::WNDPROC procOf(win::HWND window) {
  win::WNDPROC proc = nullptr;
  if (!withRecord(window, [&](windowRecord& r) { proc = r.proc; })) {
    win::SetLastError(win::ERROR_INVALID_WINDOW_HANDLE);
  }
  return proc;
}

bool hasDisplay() {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (!app || !onUiThread()) return false;
  QString platform = QGuiApplication::platformName();
  return platform != "offscreen" && platform != "minimal";
}

namespace {

// The class a native control of the same kind has; the toolkit's own
// containers and custom widgets keep the toolkit's class name.
std::string classNameOf(const QWidget* w) {
  if (qobject_cast<const QComboBox*>(w)) return "ComboBox";
  if (qobject_cast<const QAbstractButton*>(w)) return "Button";
  if (qobject_cast<const QLineEdit*>(w) || qobject_cast<const QTextEdit*>(w) ||
      qobject_cast<const QPlainTextEdit*>(w) || qobject_cast<const QAbstractSpinBox*>(w)) {
    return "Edit";
  }
  if (qobject_cast<const QLabel*>(w)) return "Static";
  if (qobject_cast<const QListView*>(w)) {
    // A combo box's drop-down list lives in a pop-up window of the combo box.
    return qobject_cast<const QComboBox*>(w->window()->parentWidget()) ? "ComboLBox" : "ListBox";
  }
  if (qobject_cast<const QScrollBar*>(w)) return "ScrollBar";
  if (qobject_cast<const QProgressBar*>(w)) return "msctls_progress32";
  if (w->isWindow() && qobject_cast<const QDialog*>(w)) return "#32770";
  return w->metaObject()->className();
}

void childrenOf(const QWidget* parent, std::vector<const QWidget*>& out) {
  for (QObject* o : parent->children()) {
    auto* w = qobject_cast<const QWidget*>(o);
    // Owned windows (dialogs, drop-downs) are no children of their owner.
    if (!w || w->isWindow()) continue;
    out.push_back(w);
    childrenOf(w, out);
  }
}

}  // namespace
}  // namespace winsim::desktop

namespace win {

using winsim::desktop::handleOf;
using winsim::desktop::onUiThread;
using winsim::desktop::widgetOf;

HWND WindowFromWidget(const QWidget* widget) {
  return handleOf(widget);
}

QWidget* WidgetFromWindow(HWND window) {
  return widgetOf(window);
}

BOOL IsWindow(HWND window) {
  return widgetOf(window) ? TRUE : FALSE;
}

HWND GetParent(HWND window) {
  QWidget* w = widgetOf(window);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  return w->isWindow() ? nullptr : handleOf(w->parentWidget());
}

INT GetClassNameW(HWND window, LPWSTR className, INT maxCount) {
  QWidget* w = widgetOf(window);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (!className || maxCount <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto wide = base::toUtf16(winsim::desktop::classNameOf(w));
  std::u16string name = wide ? *wide : u"";
  size_t n = std::min(name.size(), static_cast<size_t>(maxCount - 1));
  std::copy_n(name.data(), n, className);
  className[n] = u'\0';
  return static_cast<INT>(n);
}

BOOL EnumChildWindows(HWND parent, WNDENUMPROC callback, LPARAM lParam) {
  if (!callback || !onUiThread()) {
    SetLastError(callback ? ERROR_INVALID_THREAD_ID : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<const QWidget*> found;
  if (!parent) {
    for (QWidget* top : QApplication::topLevelWidgets()) found.push_back(top);
  } else if (QWidget* p = widgetOf(parent)) {
    winsim::desktop::childrenOf(p, found);
  } else {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // A snapshot, as Windows takes one: windows made by the callback are not
  // visited, and windows it destroys are skipped.
  std::vector<QPointer<const QWidget>> snapshot(found.begin(), found.end());
  for (const auto& w : snapshot) {
    if (!w) continue;
    if (!callback(handleOf(w), lParam)) break;
  }
  return TRUE;
}

BOOL InvalidateRect(HWND window, const RECT* rect, BOOL erase) {
  (void)erase;  // the toolkit always paints the background first
  QWidget* w = widgetOf(window);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  winsim::desktop::withRecord(window, [](auto& r) { ++r.invalidations; });
  QRect area = rect
                   ? QRect(QPoint(rect->left, rect->top), QPoint(rect->right - 1, rect->bottom - 1))
                   : QRect();
  QPointer<QWidget> target = w;
  auto repaint = [target, area] {
    if (!target) return;
    if (area.isNull()) {
      target->update();
    } else {
      target->update(area);
    }
  };
  if (onUiThread()) {
    repaint();
  } else {
    QMetaObject::invokeMethod(w, repaint, Qt::QueuedConnection);
  }
  return TRUE;
}

HWND GetFocus() {
  if (!onUiThread()) return nullptr;
  return handleOf(QApplication::focusWidget());
}

UINT GetDpiForWindow(HWND window) {
  QWidget* w = widgetOf(window);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  QScreen* screen = w->screen();
  if (!screen) return 96;
  return static_cast<UINT>(qRound(screen->logicalDotsPerInch() * w->devicePixelRatioF()));
}

}  // namespace win
