#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"

#include <utility>

#include "vpn/client/cmd/tessaline/update/update_check_coordinator.h"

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
  // A check in flight (a download among them) ends with its lease.
  if (updateChecks) updateChecks->stop();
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
