// libFuzzer target: arbitrary bytes into the parsers a server's bytes reach,
// the TCP answer, the UDP message and its reassembly, and Salamander's
// unmasking. The first byte picks the parser.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/proxy/hysteria2/salamander.h"
#include "platform/proxy/hysteria2/wire.h"

using namespace tessaline::proxy::hysteria2;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto r = parseTCPResponse(in);
      if (r.value && r.used > in.size()) __builtin_trap();
      break;
    }
    case 1: {
      // One reassembler over the whole input, cut into datagrams by a
      // length byte each, so fragments of one packet meet.
      static udpReassembler reassembler(8);
      while (!in.empty()) {
        size_t n = std::min<size_t>(in[0], in.size() - 1);
        auto m = parseUDPMessage(in.subspan(1, n));
        if (m) reassembler.add(std::move(*m));
        if (reassembler.pending() > 8) __builtin_trap();
        in = in.subspan(1 + n);
      }
      break;
    }
    default: {
      static auto mask = salamander::make("fuzz");
      auto plain = mask->deobfuscate(in);
      if (plain && plain->size() + salamanderSaltLength != in.size()) __builtin_trap();
      break;
    }
  }
  return 0;
}
