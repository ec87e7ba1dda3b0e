/*
 * Turns the bitmap on the Windows clipboard into a named PNG for a support upload. The picture is
 * copied out while the clipboard is open, encoded once it is closed again, then measured against
 * the upload limit and named after the local time. Each stage hands on either a value or an error
 * worded for the user, and the first error ends the call. Guard objects close the clipboard and
 * release the screen's device context on every return.
 */
#include "vpn/client/cmd/tessaline/ui/clipboard_windows.h"

#include <QBuffer>
#include <QImage>
#include <QImageWriter>

#include <thread>

#include "base/format.h"
#include "platform/win/wingdi_dib.h"
#include "platform/win/winuser_clipboard.h"
#include "vpn/client/cmd/tessaline/common/local_time.h"

namespace tessaline {
namespace {

constexpr int kOpenTries = 5;
constexpr auto kOpenPause = std::chrono::milliseconds(20);
// A limit on the sides alone does not bound the memory: 10000 by 10000 passes it, but those
// 100,000,000 pixels fail the area test in readClipboardPicture.
constexpr int32_t kMaxSide = 10000;
constexpr size_t kUploadLimit = 3145728;

// Closes the clipboard on every way out once it is open.
struct openClipboard {
  // Set only after OpenClipboard succeeds, so a reader that never got the clipboard does not close
  // it.
  bool open = false;
  ~openClipboard() {
    if (open) win::CloseClipboard();
  }
};

struct screenDC {
  win::HDC dc = win::GetDC(nullptr);
  ~screenDC() {
    if (dc) win::ReleaseDC(nullptr, dc);
  }
};

std::string screenshotName(std::chrono::system_clock::time_point now) {
  win::SYSTEMTIME t = localSystemTime(now);
  return base::sprintf("screenshot-%04d%02d%02d-%02d%02d%02d.png", t.wYear, t.wMonth, t.wDay,
                       t.wHour, t.wMinute, t.wSecond);
}

// The bitmap's pixels as an opaque picture: the clipboard's fourth byte is
// no alpha anyone meant (most programs leave it 0).
base::Result<QImage> copyBitmap(win::HBITMAP bitmap, int32_t width, int32_t height) {
  // Format_RGB32 keeps each pixel as the bytes blue, green, red, 0xFF: the
  // layout the copy delivers, so the pixels are copied once, into the picture.
  QImage image(width, height, QImage::Format_RGB32);
  if (image.isNull()) return base::newError("Не удалось подготовить изображение из буфера обмена.");
  win::BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(win::BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  // A negative height asks for the rows top down, the order of QImage's scan lines; a positive one
  // would deliver the picture upside down.
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = win::BI_RGB;
  info.bmiHeader.biSizeImage = static_cast<win::DWORD>(image.sizeInBytes());

  screenDC screen;
  if (!screen.dc) return base::newError("Не удалось подготовить изображение из буфера обмена.");
  // The return value is the number of rows copied, so anything other than the full height is a
  // failed or partial copy. At 32 bits a row is exactly 4 * width bytes in both layouts, with no
  // padding to reconcile.
  int copied = win::GetDIBits(screen.dc, bitmap, 0, static_cast<win::UINT>(height), image.bits(),
                              &info, win::DIB_RGB_COLORS);
  if (copied != height) {
    return base::newError("Не удалось скопировать изображение из буфера обмена.");
  }
  for (int y = 0; y < height; ++y) {
    uchar* row = image.scanLine(y);
    for (int x = 0; x < width; ++x) row[4 * x + 3] = 0xFF;
  }
  return image;
}

base::Result<std::string> encodePNG(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "png");
  if (!writer.write(image)) {
    return base::wrap("Не удалось подготовить PNG",
                      base::newError(writer.errorString().toStdString()));
  }
  // The length is passed explicitly because PNG data contains zero bytes, at which a plain C
  // string would end.
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

// The clipboard is held only while its picture is copied out.
base::Result<QImage> readClipboardPicture(
    win::HWND owner, const std::function<void(std::chrono::milliseconds)>& sleep) {
  openClipboard clipboard;
  for (int i = 0; i < kOpenTries && !clipboard.open; ++i) {
    clipboard.open = win::OpenClipboard(owner) != win::FALSE;
    if (!clipboard.open) sleep(kOpenPause);
  }
  if (!clipboard.open) {
    return base::newError("Буфер обмена занят другим приложением. Повторите попытку.");
  }
  if (!win::IsClipboardFormatAvailable(win::CF_BITMAP)) {
    return base::newError(
        "В буфере обмена нет изображения. Скопируйте скриншот и повторите попытку.");
  }
  // The handle stays the clipboard's property: it must not be deleted here, and it is good only
  // until the clipboard closes, so the pixels are copied before the guard runs.
  auto bitmap = static_cast<win::HBITMAP>(win::GetClipboardData(win::CF_BITMAP));
  if (!bitmap) return base::newError("Не удалось прочитать изображение из буфера обмена.");
  win::BITMAP described{};
  if (win::GetObjectW(bitmap, sizeof described, &described) == 0) {
    return base::newError("Не удалось определить размер изображения из буфера обмена.");
  }
  // Widened to 64 bits so that the product below cannot overflow. 4096 by 4096 is exactly 16777216
  // pixels and passes; 10000 by 1678 is 16780000 and is refused.
  int64_t width = described.bmWidth, height = described.bmHeight;
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide ||
      width * height > kClipboardScreenshotMaxPixels) {
    return base::newError("Изображение имеет слишком большой размер.");
  }
  return copyBitmap(bitmap, static_cast<int32_t>(width), static_cast<int32_t>(height));
}

}  // namespace

base::Result<supportScreenshot> supportScreenshotFromClipboard(win::HWND owner,
                                                               const clipboardReadHooks& hooks) {
  auto sleep = hooks.sleep ? hooks.sleep
                           : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  auto image = readClipboardPicture(owner, sleep);
  if (!image.ok()) return image.error();
  auto png = encodePNG(*image);
  if (!png.ok()) return png.error();
  // Only the encoded size counts; a PNG of exactly 3145728 bytes is still accepted.
  if (png->size() > kUploadLimit) {
    return base::newError(
        "Скриншот из буфера больше 3 МБ. Обрежьте изображение или выберите файл JPEG.");
  }
  auto now = hooks.now ? hooks.now() : std::chrono::system_clock::now();
  return supportScreenshot{screenshotName(now), "image/png", std::move(*png)};
}

}  // namespace tessaline
