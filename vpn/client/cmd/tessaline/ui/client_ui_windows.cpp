#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"

#include <utility>

namespace tessaline {

clientUI::clientUI() = default;
clientUI::~clientUI() {
  // The monitoring threads end before anything they report to goes; the
  // stops closed here end the waits of the other background work, which is
  // joined next.
  for (stopSignal* stop : {&monitorStop, &refreshStop, &updateStop, &supportStop,
                           &powerAnimationStop, &connectionCancel}) {
    closeAndClear(*stop);
  }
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
