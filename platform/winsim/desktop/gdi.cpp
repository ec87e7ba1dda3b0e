// Solid brushes and the device contexts of colour messages.
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "platform/win/wingdi.h"
#include "platform/winsim/desktop/desktop_host.h"

namespace winsim::desktop {
namespace {

// Hands out made-up handle values for brushes and device contexts, and keeps the colours behind
// them in one table under one lock. For a list box's colours, openDeviceContext makes a context,
// the window asked may call SetTextColor and SetBkColor on it, and closeDeviceContext removes it
// and returns what was set. Handle numbers only grow, so brushColour can tell a deleted brush from
// a value that was never issued.
constexpr uintptr_t kBrushBase = 0x0190000000000000;
constexpr uintptr_t kDcBase = 0x0101000000000000;

struct gdiTable {
  std::mutex mu;
  std::unordered_map<uintptr_t, win::COLORREF> brushes;
  std::unordered_map<uintptr_t, deviceContext> dcs;
  uintptr_t nextBrush = 0;
  uintptr_t nextDc = 0;
  size_t deletedUses = 0;
};

gdiTable& gdi() {
  // Never freed, so calls made while static objects are being destroyed still find the table.
  static gdiTable* t = new gdiTable();
  return *t;
}

}  // namespace

// Writes colour only for a live brush; otherwise the caller's value stays as it was.
brushState brushColour(win::HBRUSH brush, win::COLORREF& colour) {
  gdiTable& t = gdi();
  std::lock_guard lock(t.mu);
  auto v = reinterpret_cast<uintptr_t>(brush);
  auto it = t.brushes.find(v);
  if (it != t.brushes.end()) {
    colour = it->second;
    return brushState::live;
  }
  // With two brushes made, base+1 and base+2 count as deleted once gone from the map, while base+3
  // is unknown. The base itself is never issued, because the counter is raised before use.
  bool made = v > kBrushBase && v <= kBrushBase + t.nextBrush;
  return made ? brushState::deleted : brushState::unknown;
}

win::HDC openDeviceContext() {
  gdiTable& t = gdi();
  std::lock_guard lock(t.mu);
  uintptr_t v = kDcBase + ++t.nextDc;
  t.dcs.emplace(v, deviceContext{});
  return reinterpret_cast<win::HDC>(v);
}

// An unknown handle gives an empty deviceContext, the same as one on which no colour was set.
deviceContext closeDeviceContext(win::HDC dc) {
  gdiTable& t = gdi();
  std::lock_guard lock(t.mu);
  deviceContext out;
  auto it = t.dcs.find(reinterpret_cast<uintptr_t>(dc));
  if (it != t.dcs.end()) {
    out = it->second;
    t.dcs.erase(it);
  }
  return out;
}

size_t liveBrushes() {
  gdiTable& t = gdi();
  std::lock_guard lock(t.mu);
  return t.brushes.size();
}

size_t deletedBrushUses() {
  gdiTable& t = gdi();
  std::lock_guard lock(t.mu);
  return t.deletedUses;
}

void countDeletedBrushUse() {
  gdiTable& t = gdi();
  std::lock_guard lock(t.mu);
  ++t.deletedUses;
}

}  // namespace winsim::desktop

namespace win {

HBRUSH CreateSolidBrush(COLORREF color) {
  auto& t = winsim::desktop::gdi();
  std::lock_guard lock(t.mu);
  uintptr_t v = winsim::desktop::kBrushBase + ++t.nextBrush;
  t.brushes.emplace(v, color & 0x00FFFFFF);
  return reinterpret_cast<HBRUSH>(v);
}

BOOL DeleteObject(HGDIOBJ object) {
  auto& t = winsim::desktop::gdi();
  std::lock_guard lock(t.mu);
  // Only brushes are searched, so a second delete of the same handle, or a device context passed
  // here, returns FALSE.
  return t.brushes.erase(reinterpret_cast<uintptr_t>(object)) ? TRUE : FALSE;
}

namespace {

COLORREF setDcColour(HDC dc, COLORREF color, bool text) {
  auto& t = winsim::desktop::gdi();
  std::lock_guard lock(t.mu);
  auto it = t.dcs.find(reinterpret_cast<uintptr_t>(dc));
  if (it == t.dcs.end()) return CLR_INVALID;
  // The slot stays empty until a colour is set, which lets askColours leave the list's own text
  // colour alone.
  auto& slot = text ? it->second.text : it->second.background;
  // A fresh context draws black text on white, as Windows' does.
  COLORREF previous = slot.value_or(text ? RGB(0, 0, 0) : RGB(255, 255, 255));
  slot = color & 0x00FFFFFF;
  return previous;
}

}  // namespace

COLORREF SetTextColor(HDC dc, COLORREF color) {
  return setDcColour(dc, color, true);
}

COLORREF SetBkColor(HDC dc, COLORREF color) {
  return setDcColour(dc, color, false);
}

}  // namespace win
