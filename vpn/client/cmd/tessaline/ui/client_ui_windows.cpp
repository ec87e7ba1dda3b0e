#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"

#include <utility>

namespace tessaline {

clientUI::clientUI() = default;
clientUI::~clientUI() = default;

stopSignal newStopSignal() {
  auto [ctx, cancel] = base::withCancel(base::background());
  return stopSignal{std::move(ctx), std::move(cancel)};
}

void closeAndClear(stopSignal& signal) {
  if (signal.cancel) signal.cancel();
  signal = stopSignal{};
}

}  // namespace tessaline
