// Data segments built and checksummed outside the shard's lock: under it a
// segment only takes its sequence space, its header fields and its place in
// the outbound queue, so the order on the wire is the order decided there.
#include "platform/netstack/core.h"

namespace netstack::detail {

void Core::emitLater(SegmentJob job, bool control) {
  if (closed) return;
  if (!control && outboundFull()) {
    ++st.droppedOut;
    return;
  }
  job.slot = outBatch.size();
  outBatch.push_back({{}, false});
  jobs.push_back(std::move(job));
  if (!batching) flushOut();
}

std::vector<SegmentJob> Core::takeJobs() {
  if (!batching) flushOut();
  deferring = false;
  placedJobs = 0;
  auto taken = std::exchange(jobs, {});
  if (std::exchange(jobsOutlived, false)) buildJobs(taken);  // under the lock, as once
  return taken;
}

void Core::buildJobs(std::vector<SegmentJob>& built) {
  if (built.empty()) return;
  std::vector<Packet> pkts;
  pkts.reserve(built.size());
  for (auto& j : built) pkts.push_back(buildTcpPacket(j.src, j.dst, j.h, j.a, j.b));
  bool headReady = false;
  {
    std::lock_guard lock(outMu);
    for (size_t i = 0; i < built.size(); ++i) {
      uint64_t slot = built[i].slot;
      if (slot < outHead || slot - outHead >= out.size()) continue;  // dropped by a shutdown
      auto& o = out[size_t(slot - outHead)];
      o.bytes = std::move(pkts[i]);
      o.ready = true;
    }
    headReady = !out.empty() && out.front().ready;
  }
  built.clear();
  // The TUN's reader may have found the queue held back by one of these.
  if (headReady) shared->signalOut();
}

}  // namespace netstack::detail
