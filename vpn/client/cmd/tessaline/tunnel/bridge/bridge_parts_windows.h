// What a handle holds of the REALITY bridge: the relay carrying the
// device's datagrams to the server, and what it has carried.
#pragma once

#include <cstdint>
#include <memory>

#include "vpn/client/cmd/tessaline/common/closable.h"

namespace tessaline {

// What a datagram relay between the device and its server has carried.
struct relayCounts {
  uint64_t toServer = 0;  // the device's datagrams sent on
  uint64_t toDevice = 0;  // the server's datagrams handed to the device
  uint64_t foreign = 0;   // datagrams from other local sockets, dropped
};

struct datagramRelay : closable {
  virtual relayCounts carried() const = 0;
};
using datagramRelayPtr = std::shared_ptr<datagramRelay>;

struct bridgeParts {
  datagramRelayPtr relay;
};

}  // namespace tessaline
