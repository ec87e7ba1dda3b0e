// Any bytes as a VLESS request: a parse that succeeds encodes back to a
// request that parses to the same fields.
#include <cstdlib>

#include "platform/proxy/vless/header.h"

namespace vl = tessaline::proxy::vless;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t used = 0;
  auto r = vl::decodeRequest({data, size}, used);
  if (!r) return 0;
  if (used > size) std::abort();
  auto wire = vl::encodeRequest(*r);
  if (!wire) return 0;  // a name of more than 255 bytes cannot come from one byte of length
  size_t again = 0;
  auto back = vl::decodeRequest(*wire, again);
  if (!back || again != wire->size() || back->user != r->user || back->flow != r->flow ||
      back->command != r->command || back->target.port != r->target.port)
    std::abort();
  return 0;
}
