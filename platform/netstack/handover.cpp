// A shard's hand-over of forwarded connections to the forwarder's handlers.
#include "platform/netstack/core.h"

namespace netstack::detail {

void Core::handOver(std::vector<Handed>& made) {
  for (auto& [isTcp, conn] : made) {
    // Close may come from a handler, or from another thread between two.
    if (shared->closed.load()) break;
    auto& handler = isTcp ? opts.forwarder->tcp : opts.forwarder->udp;
    if (handler) handler(std::move(conn));
  }
  // Those left die here, outside the lock: their close takes it.
  made.clear();
}

}  // namespace netstack::detail
