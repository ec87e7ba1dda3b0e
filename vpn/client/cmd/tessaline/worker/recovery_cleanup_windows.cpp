#include "vpn/client/cmd/tessaline/worker/recovery_cleanup_windows.h"

#include <memory>
#include <thread>

#include "base/channel.h"

namespace tessaline {

std::pair<base::Error, bool> boundedTunnelRecoveryCleanup(const base::ContextPtr& ctx,
                                                          cleanupOperation cleanup) {
  // One slot, so the clean-up never blocks on a result nobody waits for.
  auto result = std::make_shared<base::Channel<base::Error>>(1);
  std::thread worker(
      [result, ctx, cleanup = std::move(cleanup)] { result->trySend(cleanup(ctx)); });
  if (auto err = result->recv(ctx)) {
    // Finished: its thread ends at once. Left running, it would end while
    // the process exits and lose its thread-local state to the libraries'
    // exit clean-up.
    worker.join();
    return {std::move(*err), true};
  }
  worker.detach();
  return {ctx->err(), false};
}

base::Error orderedTunnelRecoveryCleanup(const base::ContextPtr& ctx, const cleanupOperation& sweep,
                                         const std::function<base::Error()>& recoverLeakState) {
  if (base::Error err = sweep(ctx)) return err;
  if (base::Error err = ctx->err()) return err;
  return recoverLeakState();
}

}  // namespace tessaline
