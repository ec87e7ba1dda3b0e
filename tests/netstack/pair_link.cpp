#include "tests/netstack/pair_link.h"

#include <optional>
#include <vector>

namespace netstack::testing {

PairLink::PairLink(std::shared_ptr<Stack> a, std::shared_ptr<Stack> b, Impairment imp,
                   uint32_t seed)
    : a_(std::move(a)), b_(std::move(b)), imp_(imp) {
  ab_ = std::thread([this, seed] { pump(*a_, *b_, seed); });
  ba_ = std::thread([this, seed] { pump(*b_, *a_, seed + 1); });
}

PairLink::~PairLink() {
  a_->Close();
  b_->Close();
  ab_.join();
  ba_.join();
}

void PairLink::pump(Stack& from, Stack& to, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  size_t batch = from.BatchSize();
  std::vector<std::vector<uint8_t>> store(batch, std::vector<uint8_t>(65536));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  std::vector<size_t> sizes(batch);
  std::optional<std::vector<uint8_t>> held;
  for (;;) {
    auto n = from.Read(bufs, sizes, 0);
    if (!n.ok()) return;
    std::vector<std::vector<uint8_t>> outPkts;
    for (size_t i = 0; i < *n; ++i) {
      std::vector<uint8_t> p(store[i].begin(), store[i].begin() + long(sizes[i]));
      if (u(rng) < imp_.loss) continue;
      if (!held && u(rng) < imp_.reorder) {
        held = std::move(p);
        continue;
      }
      if (u(rng) < imp_.duplicate) outPkts.push_back(p);
      outPkts.push_back(std::move(p));
      if (held) {
        outPkts.push_back(std::move(*held));
        held.reset();
      }
    }
    // Held back behind its batch only, so that it is late but never stuck on an idle link.
    if (held) {
      outPkts.push_back(std::move(*held));
      held.reset();
    }
    std::vector<std::span<const uint8_t>> spans(outPkts.begin(), outPkts.end());
    if (!spans.empty() && !to.Write(spans, 0).ok()) return;
  }
}

}  // namespace netstack::testing
