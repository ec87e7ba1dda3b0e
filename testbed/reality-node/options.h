// The node's command line.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "testbed/reality-node/node.h"

namespace realitynode {

struct options {
  sockaddr_storage listen{};
  nodeConfig config;
  sockaddr_storage wireguard{};
  bool hasWireguard = false;
  bool refuseBridge = false;
  uint64_t closeAfterBytes = 0;
  bool stopAnswering = false;
};

inline constexpr const char* usage =
    "usage: reality-node --listen ADDR:PORT --private-key-file FILE --short-id HEX...\n"
    "         --server-name NAME... --user UUID[,FLOW]... --dest ADDR:PORT\n"
    "         [--max-skew SECONDS] [--bridge-port PORT --wireguard ADDR:PORT]\n"
    "         [--close-after BYTES] [--refuse-bridge] [--stop-answering]";

base::Result<options> parseOptions(const std::vector<std::string>& args);

}  // namespace realitynode
