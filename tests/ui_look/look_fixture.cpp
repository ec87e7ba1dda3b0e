/*
 * Supplies the look tests with encoded test images, loaded icons, colour arithmetic and a tick
 * source moved by hand. The tick source pairs a ticker thread, blocked in next(), with a test that
 * calls advance() and waitUntilWaiting(); one mutex guards both counters and one condition
 * variable serves both directions.
 */
#include "tests/ui_look/look_fixture.h"

#include <QBuffer>

#include <gtest/gtest.h>

#include "vpn/client/cmd/tessaline/ui/deviceicons_windows.h"
#include "vpn/client/cmd/tessaline/ui/headericons_windows.h"
#include "vpn/client/cmd/tessaline/ui/powericons_windows.h"

namespace look_test {

std::vector<uint8_t> pngOf(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return {bytes.begin(), bytes.end()};
}

void loadAllIcons(tessaline::clientUI& ui) {
  // A failed ASSERT leaves this function only, so the caller goes on with whatever icons were
  // loaded.
  ASSERT_FALSE(tessaline::loadHeaderIcons(ui));
  ASSERT_FALSE(tessaline::loadPowerIcons(ui));
  ASSERT_FALSE(tessaline::loadDeviceIcons(ui));
}

bool near(QColor a, QColor b, int d) {
  return std::abs(a.red() - b.red()) <= d && std::abs(a.green() - b.green()) <= d &&
         std::abs(a.blue() - b.blue()) <= d;
}

QColor over(QColor a, int alpha, QColor b) {
  // Integer division rounds down: 229 at alpha 190 over 255 gives (43510 + 16575) / 255 = 235.
  auto mix = [&](int x, int y) { return (x * alpha + y * (255 - alpha)) / 255; };
  return QColor(mix(a.red(), b.red()), mix(a.green(), b.green()), mix(a.blue(), b.blue()));
}

bool manualTicks::next(const base::ContextPtr& stop, std::chrono::milliseconds) {
  std::unique_lock lock(mu_);
  ++waiting_;
  cv_.notify_all();
  // The stop signal is checked often; no real time passes otherwise.
  while (pending_ == 0 && !stop->done()) cv_.wait_for(lock, std::chrono::milliseconds(5));
  --waiting_;
  // Stopping wins over a pending tick, which then stays uncounted.
  if (stop->done()) return false;
  --pending_;
  return true;
}

void manualTicks::advance() {
  std::lock_guard lock(mu_);
  ++pending_;
  cv_.notify_all();
}

bool manualTicks::waitUntilWaiting() {
  std::unique_lock lock(mu_);
  // Waiting alone is not enough: right after advance() the ticker is still counted as waiting
  // until it wakes. Requiring pending_ == 0 means the last tick has been taken and the ticker is
  // back for another.
  return cv_.wait_for(lock, std::chrono::seconds(30),
                      [&] { return waiting_ > 0 && pending_ == 0; });
}

}  // namespace look_test
