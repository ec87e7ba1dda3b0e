#include "testbed/leak-scenario/dns_reservation.h"

#include <string>

#include "base/host_port.h"
#include "vpn/client/cmd/tessaline/leak/dns_barrier_reservation_windows.h"
#include "vpn/client/cmd/tessaline/leak/interface_dns_registry_windows.h"

namespace tessaline::scenario {
namespace {

base::Error verifyWithStreamSlack(int port, std::chrono::nanoseconds limit,
                                  std::chrono::nanoseconds streamLimit) {
  for (bool stream : {false, true}) {
    for (const auto& address : failClosedDNSEndpoints()) {
      const std::string network = std::string(stream ? "tcp" : "udp") + (address.is4() ? "4" : "6");
      const std::string endpoint = base::joinHostPort(address.String(), std::to_string(port));
      base::Error err = stream ? probeScopedDNSBarrierTCP(network, endpoint, streamLimit)
                               : probeScopedDNSBarrierUDP(network, endpoint, limit);
      if (err)
        return base::errorf("DNS barrier endpoint %s/%s is not exclusively fail-closed: %w",
                            network, endpoint, err);
    }
  }
  return base::Error();
}

}  // namespace

base::Result<closablePtr> startDNSBarrierReservation(int port,
                                                     std::chrono::nanoseconds streamLimit) {
  auto ops = defaultScopedDNSBarrierReservationOps();
  ops.closeTimeout = kReservationCloseLimit;
  ops.verify = [streamLimit](int port, std::chrono::nanoseconds limit) {
    return verifyWithStreamSlack(port, limit, streamLimit);
  };
  return startScopedDNSBarrierReservationWith(port, ops);
}

nativeLeakProtectionOps nativeLeakProtectionOpsForTests() {
  return windowsNativeLeakProtectionOps([](int port) { return startDNSBarrierReservation(port); });
}

}  // namespace tessaline::scenario
