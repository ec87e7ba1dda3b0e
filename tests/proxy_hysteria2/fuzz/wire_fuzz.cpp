// libFuzzer target: arbitrary bytes into the parsers a server's bytes reach,
// the TCP answer, the UDP message and its reassembly, and Salamander's
// unmasking. The first byte picks the parser; each input stands alone.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/proxy/hysteria2/salamander.h"
#include "platform/proxy/hysteria2/wire.h"

using namespace tessaline::proxy::hysteria2;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The client reads the answer as it arrives: every shorter prefix of a
// complete answer must ask for more, never fail or finish early.
void tcpAnswer(std::span<const uint8_t> in) {
  auto r = parseTCPResponse(in);
  if (!r.value) return;
  check(r.used <= in.size() && r.value->message.size() <= maxMessageLength);
  for (size_t n = 0; n < r.used; ++n) check(parseTCPResponse(in.first(n)).needMore());
  auto again = parseTCPResponse(in.first(r.used));
  check(again.value && again.used == r.used && again.value->message == r.value->message);
}

// Datagrams cut from the input by a length byte each, into one reassembler,
// so fragments of one packet meet; what comes out is the sum of its parts.
void udpMessages(std::span<const uint8_t> in) {
  constexpr size_t maxPackets = 8;
  udpReassembler reassembler(maxPackets);
  size_t fragmentBytes = 0;
  while (!in.empty()) {
    size_t n = std::min<size_t>(in[0], in.size() - 1);
    auto m = parseUDPMessage(in.subspan(1, n));
    in = in.subspan(1 + n);
    if (!m) continue;
    check(m->fragmentId < m->fragmentCount && m->address.size() <= maxAddressLength);
    check(udpHeaderLength(*m) + m->payload.size() <= n);
    fragmentBytes += m->payload.size();
    auto whole = reassembler.add(std::move(*m));
    check(reassembler.pending() <= maxPackets);
    if (whole) check(whole->fragmentCount == 1 && whole->payload.size() <= fragmentBytes);
  }
}

// Unmasking undoes masking with the same salt, and rejects what no salt
// could have made.
void salamanderUnmask(std::span<const uint8_t> in) {
  static auto mask = salamander::make("fuzz");
  auto plain = mask->deobfuscate(in);
  check(plain.has_value() == (in.size() > salamanderSaltLength));
  if (!plain) return;
  check(plain->size() + salamanderSaltLength == in.size());
  auto salt = in.first<salamanderSaltLength>();
  auto again = mask->obfuscateWithSalt(*plain, salt);
  check(std::equal(again.begin(), again.end(), in.begin(), in.end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      tcpAnswer(in);
      break;
    case 1:
      udpMessages(in);
      break;
    default:
      salamanderUnmask(in);
      break;
  }
  return 0;
}
