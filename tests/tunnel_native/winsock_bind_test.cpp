// The device's Winsock bind over loopback: bursts of mixed sizes sent
// segmented and taken in few receives on both families, a port move under a
// blocked receiver, a close that unblocks it, an oversized datagram handed on
// as malformed.
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vpn/client/cmd/tessaline/tunnel/winsock_bind_windows.h"

namespace {

using namespace std::chrono_literals;

struct slots {
  explicit slots(size_t n, size_t capacity = 2048) : bytes(n, std::vector<uint8_t>(capacity)) {
    for (auto& b : bytes) msgs.push_back({b.data(), b.size(), 0, {}});
  }
  std::string text(size_t k) const {
    return std::string(reinterpret_cast<const char*>(msgs[k].data), msgs[k].size);
  }
  std::vector<std::vector<uint8_t>> bytes;
  std::vector<wg::Datagram> msgs;
};

std::vector<wg::Datagram> datagrams(std::vector<std::string>& texts) {
  std::vector<wg::Datagram> out;
  for (auto& t : texts)
    out.push_back({reinterpret_cast<uint8_t*>(t.data()), t.size(), t.size(), {}});
  return out;
}

// Receives until want datagrams came; the count of each receive in calls.
std::vector<std::string> receiveAll(wg::Bind& bind, size_t want, std::vector<size_t>* calls) {
  std::vector<std::string> got;
  slots in(64);
  while (got.size() < want) {
    auto n = bind.receive(in.msgs.data(), in.msgs.size());
    if (!n.ok()) break;
    if (calls) calls->push_back(*n);
    for (size_t k = 0; k < *n; k++) got.push_back(in.text(k));
  }
  return got;
}

TEST(WinsockBind, ABurstOnEachFamilyArrivesInOrderAndInFewReceives) {
  for (const char* loopback : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(loopback);
    auto a = tessaline::newWinsockBind(64), b = tessaline::newWinsockBind(64);
    auto pa = a->open(0);
    auto pb = b->open(0);
    ASSERT_TRUE(pa.ok() && pb.ok());
    ASSERT_NE(*pa, *pb);
    std::vector<std::string> texts;
    for (int k = 0; k < 40; k++) texts.push_back("datagram " + std::to_string(k));
    auto out = datagrams(texts);
    auto to = wg::Endpoint::of(*base::ipAddress::parse(loopback), *pb);
    ASSERT_FALSE(a->send(out.data(), out.size(), to));

    std::vector<size_t> calls;
    auto got = receiveAll(*b, texts.size(), &calls);
    EXPECT_EQ(got, texts);
    // All were waiting before the first receive: one call takes them all.
    EXPECT_EQ(calls.front(), texts.size());

    slots back(1);
    std::string reply = "reply";
    std::vector<std::string> replies{reply};
    auto r = datagrams(replies);
    ASSERT_FALSE(b->send(r.data(), 1, wg::Endpoint::of(*base::ipAddress::parse(loopback), *pa)));
    auto n = a->receive(back.msgs.data(), 1);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(back.text(0), reply);
    EXPECT_EQ(back.msgs[0].from, wg::Endpoint::of(*base::ipAddress::parse(loopback), *pb));
  }
}

TEST(WinsockBind, ReopenMovesABlockedReceiverAndCloseUnblocksIt) {
  auto bind = tessaline::newWinsockBind(8), peer = tessaline::newWinsockBind(8);
  auto first = bind->open(0);
  ASSERT_TRUE(first.ok() && peer->open(0).ok());
  std::promise<void> arrived;
  auto receiver = std::async(std::launch::async, [&] {
    slots in(8);
    bool told = false;
    for (;;) {
      auto n = bind->receive(in.msgs.data(), in.msgs.size());
      if (!n.ok()) return told;
      for (size_t k = 0; k < *n && !told; k++) {
        if (in.text(k) != "after the move") continue;
        told = true;
        arrived.set_value();
      }
    }
  });
  auto moved = bind->reopen(0);
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  ASSERT_NE(*moved, *first);
  std::vector<std::string> texts{"after the move"};
  auto out = datagrams(texts);
  ASSERT_FALSE(
      peer->send(out.data(), 1, wg::Endpoint::of(*base::ipAddress::parse("127.0.0.1"), *moved)));
  EXPECT_EQ(arrived.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_FALSE(bind->close());
  ASSERT_EQ(receiver.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(receiver.get());
  // Opened again after a close, the bind carries datagrams again.
  auto again = bind->open(0);
  ASSERT_TRUE(again.ok());
  ASSERT_FALSE(
      peer->send(out.data(), 1, wg::Endpoint::of(*base::ipAddress::parse("127.0.0.1"), *again)));
  EXPECT_EQ(receiveAll(*bind, 1, nullptr), texts);
}

TEST(WinsockBind, MixedSizesKeepTheirBoundariesAndOrder) {
  // Runs of one size with a shorter one ending them, a longer one starting a
  // new run, and more datagrams than one segmented send may carry.
  std::vector<size_t> sizes;
  for (size_t n : {5, 1, 3, 1, 70}) sizes.insert(sizes.end(), n, 0);
  size_t k = 0;
  for (size_t size : {1400, 700, 1400, 1400, 1400, 1200, 1300, 1300}) sizes[k++] = size;
  while (k < sizes.size()) sizes[k++] = 1000;
  std::vector<std::string> texts;
  for (size_t i = 0; i < sizes.size(); i++)
    texts.push_back(std::string(sizes[i], static_cast<char>('a' + i % 26)));
  auto a = tessaline::newWinsockBind(64), b = tessaline::newWinsockBind(64);
  auto pb = b->open(0);
  ASSERT_TRUE(a->open(0).ok() && pb.ok());
  auto out = datagrams(texts);
  ASSERT_FALSE(
      a->send(out.data(), out.size(), wg::Endpoint::of(*base::ipAddress::parse("127.0.0.1"), *pb)));
  EXPECT_EQ(receiveAll(*b, texts.size(), nullptr), texts);
}

TEST(WinsockBind, ADatagramLargerThanItsSlotArrivesEmpty) {
  auto a = tessaline::newWinsockBind(4), b = tessaline::newWinsockBind(4);
  auto pb = b->open(0);
  ASSERT_TRUE(a->open(0).ok() && pb.ok());
  std::vector<std::string> texts{std::string(600, 'x'), "small"};
  auto out = datagrams(texts);
  auto to = wg::Endpoint::of(*base::ipAddress::parse("127.0.0.1"), *pb);
  // Sent apart: two sizes in one send would be two sends anyway.
  ASSERT_FALSE(a->send(out.data(), 1, to));
  ASSERT_FALSE(a->send(out.data() + 1, 1, to));
  slots in(4, 512);
  std::vector<size_t> sizes;
  while (sizes.size() < 2) {
    auto n = b->receive(in.msgs.data(), in.msgs.size());
    ASSERT_TRUE(n.ok());
    for (size_t k = 0; k < *n; k++) sizes.push_back(in.msgs[k].size);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{0, 5}));
}

}  // namespace
