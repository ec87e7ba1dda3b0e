// The engine's strict loader on arbitrary documents: every input is either
// a configuration or an error that names where it went wrong, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/proxy/loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = tessaline::proxy::loadConfig(text);
  if (!c && c.error().message().empty()) std::abort();
  if (c) {
    for (const auto& o : c->outbounds) {
      if (!o.settings) std::abort();  // a loaded outbound always carries its type's settings
    }
  }
  if (auto ports = tessaline::proxy::parsePortList(text)) {
    for (const auto& p : *ports) {
      if (p.low == 0 || p.low > p.high) std::abort();
    }
  }
  return 0;
}
