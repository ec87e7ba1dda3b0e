// The server half of VLESS, for our test node: reads a client's request,
// checks its user and flow, and gives the payload stream to relay.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "platform/proxy/outbound.h"
#include "platform/proxy/vless/uuid.h"
#include "platform/proxy/vless/vision.h"

namespace tessaline::proxy::vless {

struct User {
  Uuid id{};
  std::string flow;  // the flow its requests must name
};

struct Accepted {
  Target target;
  std::unique_ptr<Stream> stream;  // unpadded both ways, response sent with the first write
};

// Only TCP requests are served.
base::Result<Accepted> acceptRequest(std::unique_ptr<Stream> conn, std::span<const User> users,
                                     RandomFill random = systemRandom());

}  // namespace tessaline::proxy::vless
