// The numbers a connection starts with: unguessable across tuples, in order
// for one tuple over time.
#include "platform/netstack/flow_numbers.h"

#include <gtest/gtest.h>

namespace netstack::detail {
namespace {

using namespace std::chrono_literals;

const Endpoint kLocal{base::ipAddress::v4(10, 0, 0, 2), 40000};
const Endpoint kRemote{base::ipAddress::v4(198, 51, 100, 7), 443};

TEST(FlowNumbers, ATupleUsedAgainStartsAheadAndOthersStartElsewhere) {
  FlowNumbers n;
  auto t = std::chrono::steady_clock::now();
  // A peer holding the tuple in TIME-WAIT takes a SYN ahead of what the old
  // connection sent: 1 ms later, 250 sequence numbers on.
  EXPECT_EQ(n.isn(kLocal, kRemote, t + 1ms) - n.isn(kLocal, kRemote, t), 250u);
  EXPECT_EQ(n.tsOffset(kLocal, kRemote), n.tsOffset(kLocal, kRemote));
  Endpoint otherPort{kLocal.addr, 40001};
  EXPECT_NE(n.isn(otherPort, kRemote, t), n.isn(kLocal, kRemote, t));
  EXPECT_NE(n.tsOffset(otherPort, kRemote), n.tsOffset(kLocal, kRemote));
  // Another key, another process: nothing to learn from this one's numbers.
  FlowNumbers other;
  EXPECT_NE(other.isn(kLocal, kRemote, t), n.isn(kLocal, kRemote, t));
}

TEST(FlowNumbers, PortSearchesMoveOnByThePortsTheyPassed) {
  FlowNumbers n;
  uint32_t first = n.portStart(kLocal.addr, kRemote);
  n.portsPassed(3);
  EXPECT_EQ(n.portStart(kLocal.addr, kRemote) - first, 3u);
  // Another destination starts its walk somewhere else of the range.
  Endpoint elsewhere{kRemote.addr, 80};
  EXPECT_NE(n.portStart(kLocal.addr, elsewhere), n.portStart(kLocal.addr, kRemote));
}

}  // namespace
}  // namespace netstack::detail
