/*
 * Turns an image file picked by the user into a screenshot for a support ticket. The size is
 * checked before and after the bounded read, then the type is taken from the leading bytes and the
 * dimensions from the header, so a file is turned down before its pixels are ever decoded.
 */
#include "vpn/client/cmd/tessaline/ui/support_screenshot_windows.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>

#include "base/winpath.h"
#include "vpn/client/cmd/tessaline/common/local_files.h"

namespace tessaline {
namespace {

constexpr int64_t kMaxBytes = 3145728;
constexpr int kMaxSide = 10000;
constexpr int64_t kMaxPixels = 40000000;

const char* imageType(std::string_view bytes) {
  if (bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (bytes.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  return nullptr;
}

// Width and height from the image's header alone; the pixels are not decoded.
bool headerFits(const std::string& bytes, const char* type) {
  // fromRawData does not copy, so bytes must stay alive and unchanged while the reader uses it.
  // That holds here because everything built on it is local.
  QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, std::string_view(type) == "image/png" ? "png" : "jpeg");
  QSize size = reader.size();
  if (!size.isValid()) return false;
  int64_t w = size.width(), h = size.height();
  // Both the sides and the area must fit: 10000 x 4000 is exactly 40000000 and passes, 10000 x
  // 4001 fails. The product is taken in 64 bits.
  return w >= 1 && h >= 1 && w <= kMaxSide && h <= kMaxSide && w * h <= kMaxPixels;
}

}  // namespace

base::Result<supportScreenshot> loadSupportScreenshot(const std::string& path) {
  auto size = fileSize(path);
  if (!size.ok()) return base::newError("Не удалось открыть выбранный скриншот.");
  if (*size < 1 || *size > kMaxBytes) return base::newError("Скриншот должен быть не больше 3 МБ.");
  // One byte past the limit tells a file that grew since it was measured.
  auto bytes = readFileHead(path, static_cast<size_t>(kMaxBytes) + 1);
  if (!bytes.ok()) return base::wrap("Не удалось прочитать скриншот", bytes.error());
  if (bytes->empty() || bytes->size() > static_cast<size_t>(kMaxBytes)) {
    return base::newError("Скриншот должен быть не больше 3 МБ.");
  }
  const char* type = imageType(*bytes);
  if (!type) return base::newError("Поддерживаются только изображения PNG и JPEG.");
  if (!headerFits(*bytes, type)) {
    return base::newError("Выбранное изображение повреждено или имеет слишком большой размер.");
  }
  return supportScreenshot{base::winpath::base(path), type, std::move(*bytes)};
}

}  // namespace tessaline
