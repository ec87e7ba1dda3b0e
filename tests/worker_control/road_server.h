// The server entry of one testbed AmneziaWG node, as the road tests and
// their client child build it.
#pragma once

#include <string>

#include "testbed/topology/topology.h"
#include "vpn/client/cmd/tessaline/common/server_config.h"

namespace tessaline::testing {

struct roadServerKeys {
  std::string name, endpoint, address;   // address: ours in the node's subnet
  std::string serverPublic, ourPrivate;  // base64
};

inline serverConfig roadServer(const roadServerKeys& k) {
  serverConfig s;
  s.ServerName = k.name;
  s.ServerID = k.name;
  s.AmneziaWGEndpoint = k.endpoint;
  s.AmneziaWGAddress = k.address;
  s.AmneziaWGServerPublicKey = k.serverPublic;
  s.WGPrivateKey = k.ourPrivate;
  s.AllowedIPs = "0.0.0.0/0";
  s.DNS = testbed::Topology::dnsServerAddress();
  s.AmneziaWG.H1 = "1";
  s.AmneziaWG.H2 = "2";
  s.AmneziaWG.H3 = "3";
  s.AmneziaWG.H4 = "4";
  return s;
}

}  // namespace tessaline::testing
