// The process's GDI objects: bitmaps and device contexts, each a handle of
// this process alone, as Windows keeps them per process.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/win/windows_base.h"

namespace winsim {

struct GdiObject {
  virtual ~GdiObject() = default;
};

// A device-dependent bitmap of 32 bits per pixel, rows from the top, each
// pixel blue, green, red and a fourth byte.
struct GdiBitmap : GdiObject {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> bgra;
};

struct GdiDeviceContext : GdiObject {
  win::HWND window = nullptr;
};

win::HANDLE insertGdiObject(std::shared_ptr<GdiObject> object);
std::shared_ptr<GdiObject> lookupGdiObject(win::HANDLE handle);
template <class T>
std::shared_ptr<T> lookupGdiObjectAs(win::HANDLE handle) {
  return std::dynamic_pointer_cast<T>(lookupGdiObject(handle));
}
bool removeGdiObject(win::HANDLE handle);

}  // namespace winsim
