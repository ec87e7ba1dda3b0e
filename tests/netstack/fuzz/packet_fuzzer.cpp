// libFuzzer target: arbitrary bytes as inbound packets of a forwarding stack
// and of a dialling one. Built only with clang.
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/netstack/stack.h"

namespace {

struct Target {
  std::shared_ptr<netstack::Stack> stack;
  std::thread drain;
  explicit Target(netstack::Options o) : stack(*netstack::Stack::create(std::move(o))) {
    drain = std::thread([s = stack] {
      std::vector<uint8_t> buf(65536);
      std::span<uint8_t> one(buf);
      size_t size = 0;
      while (s->Read(std::span(&one, 1), std::span(&size, 1), 0).ok()) {
      }
    });
    drain.detach();
  }
};

Target& forwarder() {
  static Target t([] {
    netstack::Options o;
    o.forwarder = netstack::ForwarderOptions{};
    o.forwarder->tcp = [](std::shared_ptr<netstack::Conn> c) { c->Close(); };
    o.forwarder->udp = [](std::shared_ptr<netstack::Conn> c) { c->Close(); };
    return o;
  }());
  return t;
}

Target& client() {
  static Target t([] {
    netstack::Options o;
    o.localAddresses = {*base::ipAddress::parse("10.0.0.2"), *base::ipAddress::parse("fd00::2")};
    return o;
  }());
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> pkt(data, size);
  (void)forwarder().stack->Write(std::span(&pkt, 1), 0);
  (void)client().stack->Write(std::span(&pkt, 1), 0);
  return 0;
}
