// The client state with its pictures loaded, tiny PNGs made on the spot, and
// the manual clock of the timers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include <QColor>
#include <QImage>

#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"
#include "vpn/client/cmd/tessaline/ui/ticker_windows.h"

namespace look_test {

std::vector<uint8_t> pngOf(const QImage& image);
// Loads the header, power and device icons.
void loadAllIcons(tessaline::clientUI& ui);
// Channels apart by at most d.
bool near(QColor a, QColor b, int d = 2);
// a blended over b with alpha (0..255).
QColor over(QColor a, int alpha, QColor b);

// A tick source that lets one period pass per advance().
class manualTicks : public tessaline::tickSource {
 public:
  bool next(const base::ContextPtr& stop, std::chrono::milliseconds period) override;
  void advance();
  // Waits until a ticker is waiting for its next period.
  bool waitUntilWaiting();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int pending_ = 0;
  int waiting_ = 0;
};

}  // namespace look_test
