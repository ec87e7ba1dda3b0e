// The hand-over of forwarded flows to the forwarder's handlers: once the
// stack is closed no handler runs, even when a handler closed it, and the
// stack then goes cleanly.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "platform/netstack/packet.h"
#include "platform/netstack/stack.h"

namespace netstack::testing {
namespace {

using namespace std::chrono_literals;

const base::ipAddress kClient = *base::ipAddress::parse("10.1.0.2");
const base::ipAddress kTarget = *base::ipAddress::parse("10.9.9.9");

// One datagram of a flow from kClient:port, each port a flow of its own.
std::vector<Packet> datagrams(std::vector<uint16_t> ports) {
  std::vector<Packet> pkts;
  uint8_t byte = 1;
  for (auto port : ports) {
    pkts.push_back(buildUdpPackets({kClient, port}, {kTarget, 53}, {&byte, 1}, 1420)[0]);
  }
  return pkts;
}

base::Error writeAll(Stack& s, const std::vector<Packet>& pkts) {
  std::vector<std::span<const uint8_t>> spans(pkts.begin(), pkts.end());
  auto r = s.Write(spans, 0);
  return r.ok() ? base::Error() : r.error();
}

std::shared_ptr<Stack> forwarder(size_t shards, std::function<void(std::shared_ptr<Conn>)> udp) {
  Options o;
  o.shards = shards;
  o.forwarder = ForwarderOptions{};
  o.forwarder->udp = std::move(udp);
  return *Stack::create(o);
}

TEST(Handover, NoHandlerRunsOnceAHandlerClosedTheStack) {
  std::atomic<int> calls{0};
  std::shared_ptr<Stack> s;
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  s = forwarder(1, [&](std::shared_ptr<Conn> c) {
    c->Close();
    if (calls.fetch_add(1) > 0) return;
    (void)s->Close();
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  });
  // One write, so all of them reach the hand-over together behind the first.
  std::vector<uint16_t> ports;
  for (uint16_t p = 3000; p < 3032; ++p) ports.push_back(p);
  ASSERT_FALSE(writeAll(*s, datagrams(ports)));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return closed; }));
  }
  // The stack goes while the handler's thread may still be on its way out.
  s.reset();
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace netstack::testing
