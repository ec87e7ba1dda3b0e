// Any bytes as a connection's first bytes at the node: the record scan, the
// ClientHello parse and the authentication never read out of bounds, and a
// complete scan gives exactly the handshake message its header announces.
#include <cstdlib>

#include "platform/proxy/tls13/messages.h"
#include "testbed/reality-node/authenticate.h"
#include "testbed/reality-node/hello_scan.h"

namespace rn = realitynode;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every prefix is a moment of the connection; none may claim more than came.
  for (size_t cut : {size / 2, size}) {
    auto scan = rn::scanClientHello({data, cut});
    if (scan.state != rn::scanState::complete) continue;
    const auto& m = scan.message;
    if (m.size() < 4 || m.size() > rn::maxHelloMessage || m[0] != 1 ||
        (size_t(m[1]) << 16 | size_t(m[2]) << 8 | m[3]) + 4 != m.size())
      std::abort();
    auto hello = tessaline::proxy::tls13::parseClientHello(m);
    if (!hello) continue;
    rn::authConfig config;
    config.privateKey[0] = 1;
    config.serverNames = {hello->serverName};
    config.shortIds = {{}};
    (void)rn::authenticate(*hello, config, 1765000000);
  }
  return 0;
}
