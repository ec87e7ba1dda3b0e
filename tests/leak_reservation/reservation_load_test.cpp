// The reservation's start on a machine busy with low-priority loops on every
// core: the program's own sockets are always judged its own, and a squatter
// on a reserved endpoint is always refused. The start itself runs in the
// lowest scheduling class, as the program does on a machine whose cores are
// all taken: the scheduler serves a woken thread of equal or lower priority
// than the loops within a few milliseconds, one of the lowest class only after
// them. The short form runs with the suite; the full one is labelled soak.
#include <gtest/gtest.h>

#include "busy_load.h"
#include "reservation_env.h"
#include "vpn/client/cmd/tessaline/leak/dns_barrier_reservation_windows.h"

namespace restest {
namespace {

constexpr int kLoadPerCore = 8;

// The program's reservation as it is, its close limit too: its tasks end
// late on this machine, and the close must still be confirmed.
tessaline::scopedDNSBarrierReservationOps loadedOps() {
  return tessaline::defaultScopedDNSBarrierReservationOps();
}

// A squatter of one kind, present for one start.
struct squatter {
  const char* ip;
  int type;
  bool answers;
  bool shares;  // through a redirect, else bound to the reserved endpoint itself
  const char* endpoint;
};

const squatter kSquatters[] = {
    {kV4, SOCK_STREAM, false, true, "tcp4/127.0.0.2:53"},
    {kV4, SOCK_DGRAM, true, true, "udp4/127.0.0.2:53"},
    {kV6, SOCK_STREAM, true, true, "tcp6/[::1]:53"},
    {kV4, SOCK_STREAM, false, false, "127.0.0.2:53"},
};

// The refusal names the squatted endpoint, whichever of the squatter's ways
// showed it first.
void expectRefused(const squatter& s, const std::string& netns) {
  const char* own = s.ip[0] == ':' ? "::1" : "127.0.0.1";  // where REDIRECT delivers
  ownServer rival(s.shares ? own : s.ip, s.type, s.answers, s.shares ? 0 : 53);
  ASSERT_TRUE(rival.ok());
  std::unique_ptr<natRedirect> rule;
  if (s.shares) {
    rule = std::make_unique<natRedirect>(netns, s.ip, s.type == SOCK_DGRAM ? "udp" : "tcp",
                                         rival.port());
    ASSERT_TRUE(rule->ok());
  }
  auto r = tessaline::startScopedDNSBarrierReservationWith(53, loadedOps());
  ASSERT_FALSE(r.ok()) << s.endpoint << " was squatted";
  std::string want =
      s.shares
          ? base::sprintf("DNS barrier endpoint %s is not exclusively fail-closed: ", s.endpoint)
          : base::sprintf("DNS barrier is unsafe because %s is already served: ", s.endpoint);
  EXPECT_EQ(r.error().message().rfind(want, 0), 0u) << r.error().message();
}

class ReservationUnderLoad : public reservationTest {
 protected:
  void startsAndRefusals(int rounds) {
    busyLoad load(kLoadPerCore);
    ASSERT_GT(load.size(), 0u);
    lastServed starved;
    ASSERT_TRUE(starved.ok());
    for (int i = 0; i < rounds; ++i) {
      SCOPED_TRACE(i);
      {
        auto r = tessaline::startScopedDNSBarrierReservationWith(53, loadedOps());
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_FALSE((*r)->Close());
      }
      ASSERT_EQ(heldEndpoints(), "");
      expectRefused(kSquatters[i % std::size(kSquatters)], netns());
      ASSERT_EQ(heldEndpoints(), "");
    }
  }
};

TEST_F(ReservationUnderLoad, TwentyStartsAndSquatters) {
  startsAndRefusals(20);
}

class ReservationUnderLoadFull : public ReservationUnderLoad {};

TEST_F(ReservationUnderLoadFull, TwoHundredStartsAndSquatters) {
  startsAndRefusals(200);
}

}  // namespace
}  // namespace restest
