#include "platform/winsim/gdi_objects.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/win/wingdi_dib.h"
#include "platform/winsim/handle_table.h"

namespace winsim {
namespace {

// Apart from kernel handles, so a GDI handle never names a kernel object.
constexpr uintptr_t kFirstGdiHandle = 0x3A0000;

struct GdiTable {
  std::mutex mu;
  std::map<uintptr_t, std::shared_ptr<GdiObject>> objects;
  uintptr_t next = kFirstGdiHandle;
};

GdiTable& gdiTable() {
  static GdiTable* t = new GdiTable();  // outlives every static destructor's last call
  return *t;
}

}  // namespace

win::HANDLE insertGdiObject(std::shared_ptr<GdiObject> object) {
  GdiTable& t = gdiTable();
  std::lock_guard lock(t.mu);
  uintptr_t h = t.next;
  t.next += 4;
  t.objects[h] = std::move(object);
  return reinterpret_cast<win::HANDLE>(h);
}

std::shared_ptr<GdiObject> lookupGdiObject(win::HANDLE handle) {
  GdiTable& t = gdiTable();
  std::lock_guard lock(t.mu);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
  return it == t.objects.end() ? nullptr : it->second;
}

bool removeGdiObject(win::HANDLE handle) {
  GdiTable& t = gdiTable();
  std::lock_guard lock(t.mu);
  return t.objects.erase(reinterpret_cast<uintptr_t>(handle)) > 0;
}

}  // namespace winsim

namespace win {

HDC GetDC(HWND window) {
  auto dc = std::make_shared<winsim::GdiDeviceContext>();
  dc->window = window;
  return winsim::insertGdiObject(std::move(dc));
}

int ReleaseDC(HWND, HDC dc) {
  if (!winsim::lookupGdiObjectAs<winsim::GdiDeviceContext>(dc)) return 0;
  return winsim::removeGdiObject(dc) ? 1 : 0;
}

int GetObjectW(HANDLE object, int size, LPVOID buffer) {
  auto bitmap = winsim::lookupGdiObjectAs<winsim::GdiBitmap>(object);
  if (!bitmap) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (!buffer) return static_cast<int>(sizeof(BITMAP));
  if (size < static_cast<int>(sizeof(BITMAP))) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  BITMAP bm{};
  bm.bmType = 0;
  bm.bmWidth = bitmap->width;
  bm.bmHeight = bitmap->height;
  bm.bmWidthBytes = bitmap->width * 4;
  bm.bmPlanes = 1;
  bm.bmBitsPixel = 32;
  bm.bmBits = nullptr;
  std::memcpy(buffer, &bm, sizeof bm);
  return static_cast<int>(sizeof bm);
}

int GetDIBits(HDC dc, HBITMAP bitmapHandle, UINT start, UINT lines, LPVOID bits, BITMAPINFO* info,
              UINT usage) {
  auto bitmap = winsim::lookupGdiObjectAs<winsim::GdiBitmap>(bitmapHandle);
  if (!winsim::lookupGdiObjectAs<winsim::GdiDeviceContext>(dc) || !bitmap) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (!info || info->bmiHeader.biSize < sizeof(BITMAPINFOHEADER) || usage != DIB_RGB_COLORS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  BITMAPINFOHEADER& h = info->bmiHeader;
  if (!bits) {
    h.biWidth = bitmap->width;
    h.biHeight = bitmap->height;
    h.biPlanes = 1;
    h.biBitCount = 32;
    h.biCompression = BI_RGB;
    h.biSizeImage = static_cast<DWORD>(bitmap->width) * static_cast<DWORD>(bitmap->height) * 4;
    return 1;
  }
  // The formats this host converts to: what a caller that wants plain pixels asks for.
  int64_t rows = h.biHeight < 0 ? -int64_t{h.biHeight} : int64_t{h.biHeight};
  if (h.biBitCount != 32 || h.biCompression != BI_RGB || h.biWidth != bitmap->width ||
      rows != bitmap->height) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  bool topDown = h.biHeight < 0;
  size_t stride = static_cast<size_t>(bitmap->width) * 4;
  int64_t first = start, last = std::min<int64_t>(rows, int64_t{start} + lines);
  auto* out = static_cast<uint8_t*>(bits);
  for (int64_t line = first; line < last; ++line) {
    // Lines count in the DIB's own order: from the top for a top-down one.
    int64_t source = topDown ? line : rows - 1 - line;
    std::memcpy(out + (line - first) * stride, bitmap->bgra.data() + source * stride, stride);
  }
  return static_cast<int>(std::max<int64_t>(0, last - first));
}

}  // namespace win
