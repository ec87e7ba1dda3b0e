// What the shards of one stack share: the flow hash, the one thread that
// hands forwarded connections over, and fragment reassembly.
#include <cstring>

#include "platform/netstack/core.h"

namespace netstack::detail {

size_t shardOf(const FourTuple& key, size_t count) {
  if (count <= 1) return 0;
  auto mix = [](uint64_t h, uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h;
  };
  uint64_t h = 0;
  for (const auto* e : {&key.local, &key.remote}) {
    auto b = e->addr.bytes();
    uint64_t w[2] = {0, 0};
    std::memcpy(w, b.data(), std::min<size_t>(b.size(), sizeof w));
    h = mix(mix(mix(h, w[0]), w[1]), e->port);
  }
  h *= 0xff51afd7ed558ccdull;
  return size_t((h >> 32) % count);
}

Shared::Shared(std::optional<ForwarderOptions> fwd)
    : forwarder(std::move(fwd)), reassembler(4 << 20, 256, std::chrono::seconds(30)) {}

void Shared::start(std::shared_ptr<Shared> self) {
  // The thread keeps what it runs on alive: a handler may close the stack,
  // which then cannot join it, and let go of the last other reference.
  if (forwarder) acceptThread = std::thread([self = std::move(self)] { self->acceptLoop(); });
}

void Shared::stop() {
  {
    std::lock_guard lock(acceptMu);
    acceptClosed = true;
  }
  acceptCv.notify_all();
  if (acceptThread.joinable()) {
    if (acceptThread.get_id() == std::this_thread::get_id()) {
      acceptThread.detach();  // a handler closed the stack; the loop ends on its return
    } else {
      acceptThread.join();
    }
  }
  // Connections never handed over die outside the lock: their close takes their shard's.
  std::deque<std::pair<bool, std::shared_ptr<Conn>>> left;
  {
    std::lock_guard lock(acceptMu);
    left.swap(accepted);
  }
}

void Shared::dispatch(bool isTcp, std::shared_ptr<Conn> c) {
  // Kept even once closed: dropping c here, under its shard's lock, would take that lock again.
  std::lock_guard lock(acceptMu);
  accepted.emplace_back(isTcp, std::move(c));
  acceptCv.notify_one();
}

void Shared::acceptLoop() {
  std::unique_lock lock(acceptMu);
  for (;;) {
    acceptCv.wait(lock, [&] { return acceptClosed || !accepted.empty(); });
    if (acceptClosed) return;
    auto [isTcp, conn] = std::move(accepted.front());
    accepted.pop_front();
    lock.unlock();
    auto& handler = isTcp ? forwarder->tcp : forwarder->udp;
    if (handler) handler(std::move(conn));
    conn.reset();
    lock.lock();
  }
}

}  // namespace netstack::detail
