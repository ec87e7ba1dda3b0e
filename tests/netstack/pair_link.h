// Two stacks joined back to back in memory, with seeded loss, duplication and reordering.
#pragma once

#include <atomic>
#include <memory>
#include <random>
#include <thread>

#include "platform/netstack/stack.h"

namespace netstack::testing {

struct Impairment {
  double loss = 0;       // share of packets dropped
  double duplicate = 0;  // share sent twice
  double reorder = 0;    // share held back behind the next packet
};

class PairLink {
 public:
  PairLink(std::shared_ptr<Stack> a, std::shared_ptr<Stack> b, Impairment imp, uint32_t seed);
  ~PairLink();  // closes both stacks

 private:
  void pump(Stack& from, Stack& to, uint32_t seed);
  std::shared_ptr<Stack> a_, b_;
  Impairment imp_;
  std::thread ab_, ba_;
};

}  // namespace netstack::testing
