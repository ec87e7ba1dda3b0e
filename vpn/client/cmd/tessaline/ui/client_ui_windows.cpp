#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"

#include <utility>

namespace tessaline {

clientUI::clientUI() = default;
clientUI::~clientUI() {
  // The monitoring threads end before anything they report to goes.
  closeAndClear(monitorStop);
}

stopSignal newStopSignal() {
  auto [ctx, cancel] = base::withCancel(base::background());
  return stopSignal{std::move(ctx), std::move(cancel)};
}

void closeAndClear(stopSignal& signal) {
  if (signal.cancel) signal.cancel();
  signal = stopSignal{};
}

}  // namespace tessaline
