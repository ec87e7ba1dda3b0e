// A shard's two queues: inbound packets handed over by the TUN's reader and
// run by the shard's input thread, and outbound packets the TUN's writer takes.
#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/netstack/checksum.h"
#include "platform/netstack/core.h"

namespace netstack::detail {
namespace {

// Super-packets are up to 64 KiB: the count alone would let a queue hold too much.
constexpr size_t kInputBytes = 4 << 20;
// Packets run under one hold of the shard's lock, so the sockets' readers and
// writers get their turn between them; acknowledgements go out per chunk.
constexpr size_t kChunk = 64;
// Storage a shard keeps of packets already run.
constexpr size_t kSpareBytes = 8 << 20;

// Points the spans of ip, which lie in from, at the same bytes in to.
std::span<const uint8_t> rebase(std::span<const uint8_t> s, std::span<const uint8_t> from,
                                const Packet& to) {
  return std::span<const uint8_t>(to.data() + (s.data() - from.data()), s.size());
}

// A segment whose checksum holds is marked so before the shard's lock is
// taken: its sockets need not wait while the bytes are summed. One that fails
// is left unmarked, and dropped under the lock as before.
void vouch(IpPacket& ip) {
  if (ip.checksumTrusted || ip.proto != kProtoTcp) return;
  ip.checksumTrusted =
      transportChecksum(ip.src, ip.dst, kProtoTcp, ip.payload.data(), ip.payload.size()) == 0;
}

static_assert(std::is_nothrow_move_constructible_v<InPacket>,
              "a queue that grows must move packets, never copy them: ip points into bytes");

}  // namespace

void Core::adopt(std::vector<InPacket>& pkts) {
  size_t copies = 0;
  for (auto& p : pkts) copies += p.owned ? 0 : 1;
  if (copies == 0) return;
  std::vector<Packet> storage;
  {
    std::lock_guard lock(in.mu);
    while (storage.size() < copies && !in.spare.empty()) {
      in.spareBytes -= in.spare.back().capacity();
      storage.push_back(std::move(in.spare.back()));
      in.spare.pop_back();
    }
  }
  for (auto& p : pkts) {
    if (p.owned) continue;
    auto& ip = p.ip;
    auto from = ip.whole;
    if (!storage.empty()) {
      p.bytes = std::move(storage.back());
      storage.pop_back();
    }
    p.bytes.assign(from.begin(), from.end());
    ip.whole = rebase(from, from, p.bytes);
    if (p.reassembled.empty()) ip.payload = rebase(ip.payload, from, p.bytes);
  }
}

Packet Core::takeSpare(size_t size) {
  Packet p;
  {
    std::lock_guard lock(in.mu);
    for (size_t k = in.spare.size(); k-- > 0;) {
      if (in.spare[k].capacity() < size) continue;
      in.spareBytes -= in.spare[k].capacity();
      p = std::move(in.spare[k]);
      in.spare[k] = std::move(in.spare.back());
      in.spare.pop_back();
      break;
    }
  }
  // Storage that went round as a read buffer keeps its full size: no bytes to clear.
  p.resize(size);
  return p;
}

void Core::recycle(std::vector<InPacket>& batch) {
  std::lock_guard lock(in.mu);
  for (auto& p : batch) {
    size_t cap = p.bytes.capacity();
    if (cap == 0 || in.spareBytes + cap > kSpareBytes) continue;
    in.spareBytes += cap;
    in.spare.push_back(std::move(p.bytes));
  }
}

bool Core::enqueue(std::vector<InPacket>& pkts) {
  adopt(pkts);
  auto fits = [&] {
    return in.pkts.empty() || (in.pkts.size() < opts.inputQueue && in.bytes < kInputBytes);
  };
  size_t at = 0;
  std::unique_lock lock(in.mu);
  while (at < pkts.size()) {
    in.room.wait(lock, [&] { return in.closed || fits(); });
    if (in.closed) return false;
    bool wake = in.pkts.empty();
    size_t from = at;
    while (at < pkts.size() && fits()) {
      // A buffer kept whole counts as what it holds in memory.
      const auto& p = pkts[at];
      in.bytes += (p.owned ? p.bytes.capacity() : p.bytes.size()) + p.reassembled.size();
      in.pkts.push_back(std::move(pkts[at++]));
    }
    inputQueued.fetch_add(at - from, std::memory_order_relaxed);
    if (wake) in.ready.notify_one();
  }
  return true;
}

void Core::inputLoop() {
  std::vector<InPacket> batch;
  for (;;) {
    bool drained = false;
    {
      std::unique_lock lock(in.mu);
      in.ready.wait(lock, [&] { return in.closed || !in.pkts.empty() || in.drained; });
      if (in.closed) return;
      batch.swap(in.pkts);
      in.bytes = 0;
      drained = std::exchange(in.drained, false);
    }
    in.room.notify_all();
    processBatch(batch, drained);
    inputQueued.fetch_sub(batch.size(), std::memory_order_relaxed);
    recycle(batch);
    batch.clear();
  }
}

void Core::processBatch(std::vector<InPacket>& batch, bool drained) {
  std::vector<Wake> wakes;
  size_t at = 0;
  while (at < batch.size() || drained) {
    std::vector<SegmentJob> built;
    size_t end = std::min(batch.size(), at + kChunk);
    for (size_t k = at; k < end; ++k) vouch(batch[k].ip);
    {
      std::lock_guard lock(mu);
      if (closed) return;
      batching = deferring = true;
      for (; at < end; ++at) input(batch[at].ip);
      flushAcks();
      if (std::exchange(drained, false)) queueDrained();
      batching = false;
      flushOut();
      built = takeJobs();
      wakes.swap(woken);
    }
    // The segments the acknowledgements let out are built while the
    // sockets' writers and readers have the lock.
    buildJobs(built);
    wake(wakes);
  }
}

void Core::closeInput() {
  std::vector<InPacket> left;
  {
    std::lock_guard lock(in.mu);
    in.closed = true;
    left.swap(in.pkts);
    in.bytes = 0;
  }
  inputQueued.fetch_sub(left.size(), std::memory_order_relaxed);
  in.ready.notify_all();
  in.room.notify_all();
  if (inputThread.joinable() && inputThread.get_id() != std::this_thread::get_id()) {
    inputThread.join();
  }
}

void Core::emit(Packet p, bool control) {
  if (closed) return;
  if (!control && outboundFull()) {
    ++st.droppedOut;
    return;
  }
  outBatch.push_back({std::move(p), true});
  if (!batching) flushOut();
}

void Core::flushOut() {
  if (outBatch.empty()) return;
  bool wake = false;
  {
    std::lock_guard lock(outMu);
    bool wasEmpty = out.empty();
    uint64_t base = outHead + out.size();
    for (auto& p : outBatch) out.push_back(std::move(p));
    outCount.store(out.size(), std::memory_order_relaxed);
    // Jobs queued since the last flush hold their index in outBatch.
    for (; placedJobs < jobs.size(); ++placedJobs) jobs[placedJobs].slot += base;
    // A head still being built wakes the TUN's reader once it is (buildJobs).
    wake = wasEmpty && out.front().ready;
  }
  outBatch.clear();
  if (wake) shared->signalOut();
}

size_t Core::takeOut(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                     size_t offset) {
  size_t n = 0, oversize = 0;
  {
    std::lock_guard lock(outMu);
    // A segment still being built holds back those queued after it.
    while (n < bufs.size() && !out.empty() && out.front().ready) {
      auto& p = out.front().bytes;
      if (offset + p.size() <= bufs[n].size()) {
        std::memcpy(bufs[n].data() + offset, p.data(), p.size());
        sizes[n] = p.size();
        ++n;
      } else {
        ++oversize;  // a packet larger than the reader's buffer cannot go out
      }
      out.pop_front();
      ++outHead;
    }
    outCount.store(out.size());
  }
  packetsOut.fetch_add(n, std::memory_order_relaxed);
  if (oversize) droppedOversize.fetch_add(oversize, std::memory_order_relaxed);
  // Senders held back by a full queue resume on the shard's own thread.
  if (queueWaiting.load() && outCount.load() <= opts.outboundQueue / 2) signalDrained();
  return n;
}

void Core::signalDrained() {
  {
    std::lock_guard lock(in.mu);
    in.drained = true;
  }
  in.ready.notify_one();
}

}  // namespace netstack::detail
