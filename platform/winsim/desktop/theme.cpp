// Title-bar attributes and the themes of native control parts. The window
// manager draws title bars here, so the attributes are kept and read back.
// A theme gives what it gives on Windows: the control parts the system draws
// (scroll bars, check marks, arrows, drop-down lists, frames) in the dark or
// light system colours, while every colour the program set itself stays.
#include <mutex>

#include <QApplication>
#include <QComboBox>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>

#include "base/utf16.h"
#include "platform/win/dwmapi.h"
#include "platform/win/uxtheme.h"
#include "platform/winsim/desktop/desktop_host.h"

namespace winsim::desktop {
namespace {

bool equalsIgnoringCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i] >= u'A' && a[i] <= u'Z' ? a[i] + 32 : a[i];
    char16_t y = b[i] >= u'A' && b[i] <= u'Z' ? b[i] + 32 : b[i];
    if (x != y) return false;
  }
  return true;
}

// A combo box is drawn dark only by the file dialog's dark theme; the other
// controls by either dark theme.
nativeLook lookOfTheme(const std::u16string& theme, const QWidget* themed) {
  bool combo = qobject_cast<const QComboBox*>(themed) != nullptr;
  if (equalsIgnoringCase(theme, u"DarkMode_CFD")) return nativeLook::dark;
  if (equalsIgnoringCase(theme, u"DarkMode_Explorer")) {
    return combo ? nativeLook::light : nativeLook::dark;
  }
  return nativeLook::light;
}

// Windows 11's dark control colours.
const QPalette& darkSystemPalette() {
  static const QPalette p = [] {
    QPalette d;
    auto set = [&](QPalette::ColorRole role, QColor active, QColor disabled) {
      d.setColor(QPalette::Active, role, active);
      d.setColor(QPalette::Inactive, role, active);
      d.setColor(QPalette::Disabled, role, disabled);
    };
    set(QPalette::Window, QColor(0x20, 0x20, 0x20), QColor(0x20, 0x20, 0x20));
    set(QPalette::WindowText, Qt::white, QColor(0x78, 0x78, 0x78));
    set(QPalette::Base, QColor(0x19, 0x19, 0x19), QColor(0x20, 0x20, 0x20));
    set(QPalette::AlternateBase, QColor(0x26, 0x26, 0x26), QColor(0x26, 0x26, 0x26));
    set(QPalette::Text, Qt::white, QColor(0x78, 0x78, 0x78));
    set(QPalette::Button, QColor(0x38, 0x38, 0x38), QColor(0x2B, 0x2B, 0x2B));
    set(QPalette::ButtonText, Qt::white, QColor(0x78, 0x78, 0x78));
    set(QPalette::BrightText, Qt::white, Qt::white);
    set(QPalette::Light, QColor(0x55, 0x55, 0x55), QColor(0x55, 0x55, 0x55));
    set(QPalette::Midlight, QColor(0x45, 0x45, 0x45), QColor(0x45, 0x45, 0x45));
    set(QPalette::Mid, QColor(0x2F, 0x2F, 0x2F), QColor(0x2F, 0x2F, 0x2F));
    set(QPalette::Dark, QColor(0x1C, 0x1C, 0x1C), QColor(0x1C, 0x1C, 0x1C));
    set(QPalette::Shadow, QColor(0x0A, 0x0A, 0x0A), QColor(0x0A, 0x0A, 0x0A));
    set(QPalette::Highlight, QColor(0x00, 0x78, 0xD4), QColor(0x3A, 0x3A, 0x3A));
    set(QPalette::HighlightedText, Qt::white, QColor(0x78, 0x78, 0x78));
    set(QPalette::ToolTipBase, QColor(0x2B, 0x2B, 0x2B), QColor(0x2B, 0x2B, 0x2B));
    set(QPalette::ToolTipText, Qt::white, Qt::white);
    set(QPalette::PlaceholderText, QColor(0xA0, 0xA0, 0xA0), QColor(0x78, 0x78, 0x78));
    set(QPalette::Link, QColor(0x4C, 0xC2, 0xFF), QColor(0x78, 0x78, 0x78));
    return d;
  }();
  return p;
}

// The program's own colours win; the rest come from the dark system.
QPalette darkened(const QPalette& own) {
  return own.resolve(darkSystemPalette());
}

// Lends an option the dark system palette for one drawing call. The option
// is the caller's, made for this call; it gets its own palette back after.
class darkPaletteLoan {
 public:
  darkPaletteLoan(const QStyleOption* opt, const QWidget* w)
      : opt_(opt && lookOf(w) == nativeLook::dark ? const_cast<QStyleOption*>(opt) : nullptr) {
    if (!opt_) return;
    own_ = opt_->palette;
    opt_->palette = darkened(own_);
  }
  ~darkPaletteLoan() {
    if (opt_) opt_->palette = own_;
  }
  darkPaletteLoan(const darkPaletteLoan&) = delete;
  darkPaletteLoan& operator=(const darkPaletteLoan&) = delete;

 private:
  QStyleOption* opt_;
  QPalette own_;
};

class hostStyle : public QProxyStyle {
 public:
  explicit hostStyle(QStyle* base) : QProxyStyle(base) {}

  void drawPrimitive(PrimitiveElement pe, const QStyleOption* opt, QPainter* p,
                     const QWidget* w) const override {
    darkPaletteLoan loan(opt, w);
    QProxyStyle::drawPrimitive(pe, opt, p, w);
  }
  void drawControl(ControlElement ce, const QStyleOption* opt, QPainter* p,
                   const QWidget* w) const override {
    darkPaletteLoan loan(opt, w);
    QProxyStyle::drawControl(ce, opt, p, w);
  }
  void drawComplexControl(ComplexControl cc, const QStyleOptionComplex* opt, QPainter* p,
                          const QWidget* w) const override {
    darkPaletteLoan loan(opt, w);
    QProxyStyle::drawComplexControl(cc, opt, p, w);
  }
};

}  // namespace

nativeLook lookOf(const QWidget* widget) {
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    std::optional<std::u16string> theme;
    withWidgetRecord(w, [&](windowRecord& r) { theme = r.theme; });
    if (theme) return lookOfTheme(*theme, w);
    // A window's theme is its own; only a pop-up takes its owner's.
    if (w->isWindow() && w->windowType() != Qt::Popup) break;
  }
  return nativeLook::unthemed;
}

void ensureHostStyle() {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (!app || !onUiThread()) return;
  if (dynamic_cast<hostStyle*>(QApplication::style())) return;
  QStyle* base = QStyleFactory::create(QApplication::style()->name());
  QApplication::setStyle(new hostStyle(base ? base : QStyleFactory::create("Fusion")));
}

}  // namespace winsim::desktop

namespace win {

HRESULT DwmSetWindowAttribute(HWND window, DWORD attribute, LPCVOID value, DWORD size) {
  if (!winsim::desktop::widgetOf(window)) return E_HANDLE;
  if (attribute != DWMWA_USE_IMMERSIVE_DARK_MODE &&
      attribute != DWMWA_USE_IMMERSIVE_DARK_MODE_BEFORE_20H1) {
    return E_INVALIDARG;
  }
  if (!value || size != sizeof(BOOL)) return E_INVALIDARG;
  DWORD v = static_cast<DWORD>(*static_cast<const BOOL*>(value));
  winsim::desktop::withRecord(window, [&](auto& r) {
    r.dwm[attribute] = v;
    // Bounded: a window themed at every bounds change keeps no more.
    if (r.dwmHistory.size() == 8) r.dwmHistory.erase(r.dwmHistory.begin());
    r.dwmHistory.push_back(attribute);
  });
  return S_OK;
}

HRESULT DwmGetWindowAttribute(HWND window, DWORD attribute, PVOID value, DWORD size) {
  if (!winsim::desktop::widgetOf(window)) return E_HANDLE;
  if (!value || size != sizeof(BOOL)) return E_INVALIDARG;
  std::optional<DWORD> v;
  winsim::desktop::withRecord(window, [&](auto& r) {
    auto it = r.dwm.find(attribute);
    if (it != r.dwm.end()) v = it->second;
  });
  if (!v) return E_INVALIDARG;
  *static_cast<BOOL*>(value) = static_cast<BOOL>(*v);
  return S_OK;
}

HRESULT SetWindowTheme(HWND window, LPCWSTR subAppName, LPCWSTR subIdList) {
  (void)subIdList;
  QWidget* w = winsim::desktop::widgetOf(window);
  if (!w) return E_HANDLE;
  std::optional<std::u16string> theme;
  if (subAppName) theme = std::u16string(subAppName);
  bool changed = false;
  winsim::desktop::withRecord(window, [&](winsim::desktop::windowRecord& r) {
    ++r.themeCalls;
    changed = r.theme != theme;
    r.theme = std::move(theme);
  });
  if (changed && winsim::desktop::onUiThread()) {
    winsim::desktop::ensureHostStyle();
    w->update();
  }
  return S_OK;
}

}  // namespace win
