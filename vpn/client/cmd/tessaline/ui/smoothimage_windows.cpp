/*
 * Decodes PNG bytes with Qt and resamples a picture to the exact pixel size asked for, in two
 * one-dimensional passes over premultiplied colour. weightsFor works out the taps once per axis,
 * and catmullRomScale applies them along the rows and then along the columns. smoothImage keeps
 * one scaled bitmap together with its size, so bitmapFor repeats that work when the size differs
 * or dispose has dropped the bitmap. The opacity is baked into the cached bitmap, so a later
 * change of source or opacity shows after dispose or at another size.
 */
#include "vpn/client/cmd/tessaline/ui/smoothimage_windows.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <QBuffer>
#include <QImageReader>
#include <QPainter>

#include "base/format.h"

namespace tessaline {
namespace {

// The Catmull-Rom kernel: the cubic convolution with a = -0.5, support 2.
double catmullRom(double t) {
  t = std::fabs(t);
  if (t < 1) return (1.5 * t - 2.5) * t * t + 1;
  if (t < 2) return ((-0.5 * t + 2.5) * t - 4) * t + 2;
  return 0;
}

// For every destination position the source taps and their normalised
// weights. Shrinking stretches the kernel over the source pixels that fall
// into one destination pixel, so nothing aliases.
struct taps {
  std::vector<int> first;
  std::vector<std::vector<double>> weights;
};

taps weightsFor(int dst, int src) {
  taps out;
  double scale = static_cast<double>(src) / dst;
  double stretch = std::max(1.0, scale);
  double radius = 2 * stretch;
  out.first.resize(dst);
  out.weights.resize(dst);
  for (int i = 0; i < dst; ++i) {
    // Pixel centres sit at half positions, hence the two 0.5 shifts. Reducing 4 pixels to 2 gives
    // scale 2 and radius 4; for i = 0 the centre is 0.5, midway between source pixels 0 and 1, and
    // the taps run from -3 to 4.
    double centre = (i + 0.5) * scale - 0.5;
    int lo = static_cast<int>(std::ceil(centre - radius));
    int hi = static_cast<int>(std::floor(centre + radius));
    std::vector<double> w;
    double sum = 0;
    for (int s = lo; s <= hi; ++s) {
      double k = catmullRom((s - centre) / stretch);
      w.push_back(k);
      sum += k;
    }
    // The sampled kernel rarely adds up to exactly 1; without the division flat areas would change
    // brightness slightly from pixel to pixel.
    if (sum != 0) {
      for (double& k : w) k /= sum;
    }
    // May be negative, and the last tap may lie past the end; catmullRomScale clamps each index to
    // the edge pixel.
    out.first[i] = lo;
    out.weights[i] = std::move(w);
  }
  return out;
}

uint8_t clampByte(double v, double hi) {
  return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, hi)));
}

}  // namespace

// The source needs at least one pixel, because the index clamps use sw - 1 and sh - 1 as upper
// bounds; bitmapFor checks that before calling.
QImage catmullRomScale(const QImage& source, int width, int height) {
  // Averaging premultiplied values keeps the colour stored in fully transparent pixels from
  // bleeding into visible edges.
  QImage src = source.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
  const int sw = src.width();
  const int sh = src.height();
  taps xs = weightsFor(width, sw);
  taps ys = weightsFor(height, sh);
  // Horizontal pass into floats, premultiplied, edge pixels repeated.
  std::vector<double> mid(static_cast<size_t>(width) * sh * 4);
  for (int y = 0; y < sh; ++y) {
    const uint8_t* row = src.constScanLine(y);
    for (int x = 0; x < width; ++x) {
      double acc[4] = {0, 0, 0, 0};
      const auto& w = xs.weights[x];
      for (size_t k = 0; k < w.size(); ++k) {
        int s = std::clamp(xs.first[x] + static_cast<int>(k), 0, sw - 1);
        for (int c = 0; c < 4; ++c) acc[c] += w[k] * row[s * 4 + c];
      }
      std::copy(acc, acc + 4, &mid[(static_cast<size_t>(y) * width + x) * 4]);
    }
  }
  QImage out(width, height, QImage::Format_RGBA8888_Premultiplied);
  // Qt returns a null image for an empty size or a failed allocation, and there are no scan lines
  // to write then.
  if (out.isNull()) return out;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = out.scanLine(y);
    const auto& w = ys.weights[y];
    for (int x = 0; x < width; ++x) {
      double acc[4] = {0, 0, 0, 0};
      for (size_t k = 0; k < w.size(); ++k) {
        int s = std::clamp(ys.first[y] + static_cast<int>(k), 0, sh - 1);
        const double* p = &mid[(static_cast<size_t>(s) * width + x) * 4];
        for (int c = 0; c < 4; ++c) acc[c] += w[k] * p[c];
      }
      // The kernel's negative lobes may overshoot; a colour never exceeds
      // its alpha in a premultiplied pixel.
      uint8_t a = clampByte(acc[3], 255);
      for (int c = 0; c < 3; ++c) row[x * 4 + c] = clampByte(acc[c], a);
      row[x * 4 + 3] = a;
    }
  }
  return out;
}

base::Result<QImage> decodePNG(std::span<const uint8_t> png) {
  QByteArray bytes(reinterpret_cast<const char*>(png.data()), static_cast<qsizetype>(png.size()));
  QBuffer buffer(&bytes);
  QImageReader reader(&buffer, "png");
  QImage image = reader.read();
  if (image.isNull()) {
    return base::errorf("decode PNG: %s", reader.errorString().toStdString());
  }
  return image.convertToFormat(QImage::Format_RGBA8888);
}

base::Result<QImage> mapPNGPixels(std::span<const uint8_t> png,
                                  const std::function<void(const uint8_t* in, uint8_t* out)>& map) {
  auto decoded = decodePNG(png);
  if (!decoded) return decoded.error();
  QImage out(decoded->size(), QImage::Format_RGBA8888);
  out.fill(Qt::transparent);
  for (int y = 0; y < out.height(); ++y) {
    const uint8_t* in = decoded->constScanLine(y);
    uint8_t* to = out.scanLine(y);
    for (int x = 0; x < out.width(); ++x) map(in + x * 4, to + x * 4);
  }
  return out;
}

base::Result<std::shared_ptr<smoothImage>> newSmoothPNG(std::span<const uint8_t> png, int opacity) {
  auto image = decodePNG(png);
  if (!image) return image.error();
  auto out = std::make_shared<smoothImage>();
  out->source = std::move(*image);
  // The range keeps the product in bitmapFor, divided by 255, within a byte.
  out->opacity = std::clamp(opacity, 0, 255);
  return out;
}

base::Result<const QImage*> smoothImage::bitmapFor(int width, int height) {
  // A null pointer here counts as success: draw takes it as nothing to paint.
  if (source.isNull() || width <= 0 || height <= 0) return static_cast<const QImage*>(nullptr);
  // The pointer leads into the object's own cache, so a caller must not keep it past dispose or a
  // request for another size.
  if (bitmap_ && width_ == width && height_ == height) return &*bitmap_;
  QImage scaled = catmullRomScale(source, width, height);
  if (opacity != 255) {
    // Uniform transparency: premultiplied, the colours fade with the alpha.
    for (int y = 0; y < scaled.height(); ++y) {
      uint8_t* row = scaled.scanLine(y);
      // All four channels shrink alike, which keeps the pixel premultiplied: at opacity 128 a byte
      // of 200 becomes 25600 / 255 = 100.
      for (int i = 0; i < scaled.width() * 4; ++i) row[i] = row[i] * opacity / 255;
    }
  }
  QImage bitmap = scaled.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  // Returning before the assignments leaves the earlier bitmap and its size matching each other.
  if (bitmap.isNull()) return base::errorf("smooth image: no bitmap of %dx%d", width, height);
  // 96 dots per inch.
  bitmap.setDotsPerMeterX(3780);
  bitmap.setDotsPerMeterY(3780);
  bitmap_ = std::move(bitmap);
  width_ = width;
  height_ = height;
  ++scalings_;
  return &*bitmap_;
}

base::Error smoothImage::draw(QPainter& canvas, const QRect& rect) {
  auto bitmap = bitmapFor(rect.width(), rect.height());
  if (!bitmap) return bitmap.error();
  if (!*bitmap) return base::Error();
  if (!canvas.isActive()) return base::newError("smooth image: the canvas is not painting");
  canvas.drawImage(rect.topLeft(), **bitmap);
  return base::Error();
}

QRect fitRect(const QRect& rect, int pw, int ph) {
  int w = rect.width();
  int h = rect.height();
  int dw, dh;
  // Compares w / pw with h / ph by cross-multiplying, in 64 bits so that large sizes do not
  // overflow. A 50x50 picture in a 200x100 rectangle gives 10000 < 5000, false, so the height
  // decides: 100x100, shifted right by 50.
  if (static_cast<int64_t>(w) * ph < static_cast<int64_t>(h) * pw) {
    dw = w;
    dh = static_cast<int>(static_cast<int64_t>(w) * ph / pw);
  } else {
    dh = h;
    dw = static_cast<int>(static_cast<int64_t>(h) * pw / ph);
  }
  return QRect(rect.x() + (w - dw) / 2, rect.y() + (h - dh) / 2, dw, dh);
}

base::Error smoothImage::drawFit(QPainter& canvas, const QRect& rect) {
  // A null source has zero width and height, which fitRect would divide by. A very long, thin
  // picture can still round one side down to 0, and draw then paints nothing.
  if (source.isNull() || rect.width() <= 0 || rect.height() <= 0) return base::Error();
  return draw(canvas, fitRect(rect, source.width(), source.height()));
}

void smoothImage::dispose() {
  bitmap_.reset();
  width_ = 0;
  height_ = 0;
}

}  // namespace tessaline
