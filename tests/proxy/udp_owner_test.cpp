// The owner of a UDP socket in three outcomes: this process's, no such
// socket, or a lookup that failed, which must never read as "not ours".
#include <gtest/gtest.h>

#include "platform/proxy/owner.h"
#include "platform/proxy/socket.h"
#include "testbed/descriptor_ceiling.h"
#include "testbed/sanitizer.h"
#include "tests/proxy/peers.h"

namespace {

namespace px = tessaline::proxy;

class UdpOwner : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = px::Socket(win::socket(win::AF_INET_WINDOWS, win::SOCK_DGRAM, 0));
    ASSERT_TRUE(socket_.valid());
    win::INT len = 0;
    win::SOCKADDR_STORAGE ss = px::toSockaddr({base::ipAddress::v4(127, 0, 0, 1), 0}, len);
    ASSERT_EQ(win::bind(socket_.get(), reinterpret_cast<win::SOCKADDR*>(&ss), len), 0);
    at_ = *px::localEndpoint(socket_.get());
    // A port of the same address that nothing holds: this one's, closed.
    px::Socket gone(win::socket(win::AF_INET_WINDOWS, win::SOCK_DGRAM, 0));
    win::SOCKADDR_STORAGE any = px::toSockaddr({base::ipAddress::v4(127, 0, 0, 1), 0}, len);
    ASSERT_EQ(win::bind(gone.get(), reinterpret_cast<win::SOCKADDR*>(&any), len), 0);
    free_ = *px::localEndpoint(gone.get());
  }

  proxytest::Winsock winsock_;
  px::Socket socket_;
  px::Endpoint at_, free_;
};

TEST_F(UdpOwner, FoundOrNoSuchSocket) {
  const uint32_t self = px::currentProcessId();
  auto owner = px::udpOwner(at_);
  ASSERT_TRUE(owner.ok()) << owner.error().message();
  EXPECT_EQ(*owner, self);
  auto none = px::udpOwner(free_);
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_EQ(*none, std::nullopt);

  struct row {
    px::Endpoint at;
    uint32_t pid;
    bool want;
  } rows[] = {{at_, self, true}, {at_, self + 1, false}, {free_, self, false}};
  for (const auto& r : rows) {
    auto ours = px::udpSocketIsOf(r.at, r.pid);
    ASSERT_TRUE(ours.ok()) << ours.error().message();
    EXPECT_EQ(*ours, r.want) << r.at.String() << " pid " << r.pid;
  }
}

TEST_F(UdpOwner, AFailedLookupIsAnErrorNotAnotherOwner) {
  // A sanitizer needs descriptors of its own to report; this runs in the plain build.
  if (kSanitizedBuild) GTEST_SKIP() << "needs a process without a free descriptor";
  base::Result<std::optional<uint32_t>> owner = std::optional<uint32_t>();
  base::Result<bool> ours = false;
  {
    tessaline::testbed::descriptorCeiling ceiling(0);
    ASSERT_TRUE(ceiling.ok());
    owner = px::udpOwner(at_);
    ours = px::udpSocketIsOf(at_, px::currentProcessId());
  }
  ASSERT_FALSE(owner.ok()) << "the table was read without a descriptor";
  EXPECT_FALSE(ours.ok());
  EXPECT_NE(owner.error().message().find("UDP owner table"), std::string::npos)
      << owner.error().message();
}

}  // namespace
