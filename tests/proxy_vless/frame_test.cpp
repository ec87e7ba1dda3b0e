// The bridge's length frames over in-memory connections, and the local
// socket's buffers.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "tests/proxy/peers.h"
#include "vpn/core/pkg/reality/frame.h"
#include "vpn/core/pkg/udpbuf/udpbuf.h"

namespace {

namespace rl = tessaline::reality;
using Bytes = std::vector<uint8_t>;

struct RecordingWriter : rl::byteWriter {
  std::vector<Bytes> writes;
  base::Error write(std::span<const uint8_t> d) override {
    writes.emplace_back(d.begin(), d.end());
    return {};
  }
};

// Hands out at most step bytes a read, then the end (or fails).
struct ScriptedReader : rl::byteReader {
  Bytes data;
  size_t step = 65536;
  base::Error failure;
  size_t at = 0;
  base::Result<size_t> read(std::span<uint8_t> buf) override {
    size_t n = std::min({buf.size(), step, data.size() - at});
    if (n == 0 && failure) return failure;
    std::copy_n(data.begin() + at, n, buf.begin());
    at += n;
    return n;
  }
};

TEST(BridgeFrame, WriteGoesOutInOneWrite) {
  for (size_t len : {size_t(0), size_t(1), size_t(300), size_t(65535)}) {
    SCOPED_TRACE(len);
    RecordingWriter w;
    Bytes d(len, 0xab);
    ASSERT_FALSE(rl::writeFrame(w, d));
    ASSERT_EQ(w.writes.size(), 1u);
    Bytes want(2 + len, 0xab);
    want[0] = uint8_t(len >> 8);
    want[1] = uint8_t(len);
    EXPECT_EQ(w.writes[0], want);
  }
  RecordingWriter w;
  base::Error e = rl::writeFrame(w, Bytes(65536, 1));
  EXPECT_EQ(e, rl::errFrameTooLarge());
  EXPECT_EQ(e.message(), "reality: frame too large");
  EXPECT_TRUE(w.writes.empty());
}

TEST(BridgeFrame, ReadTable) {
  const base::Error broken = base::newError("connection reset");
  struct Row {
    const char* name;
    Bytes wire;
    size_t buffer;
    Bytes want;       // when it reads
    base::Error err;  // the distinguished error, or none
    base::Error fail = {};
  };
  const Row rows[] = {
      {"empty datagram", {0, 0}, 10, {}, {}},
      {"three bytes", {0, 3, 'a', 'b', 'c', 'n', 'e', 'x', 't'}, 10, {'a', 'b', 'c'}, {}},
      {"exactly the buffer", {0, 4, 1, 2, 3, 4}, 4, {1, 2, 3, 4}, {}},
      {"larger than the buffer", {0, 5, 1, 2, 3, 4, 5}, 4, {}, rl::errFrameExceedsBuffer()},
      {"end between frames", {}, 10, {}, rl::errEndOfStream()},
      {"end inside the length", {0}, 10, {}, rl::errUnexpectedEnd()},
      {"end inside the datagram", {0, 5, 1, 2}, 10, {}, rl::errUnexpectedEnd()},
      {"end right after the length", {0, 5}, 10, {}, rl::errUnexpectedEnd()},
      {"read error inside the datagram", {0, 5, 1}, 10, {}, broken, broken},
  };
  for (const Row& r : rows) {
    for (size_t step : {size_t(65536), size_t(1)}) {
      SCOPED_TRACE(std::string(r.name) + (step == 1 ? ", a byte a read" : ""));
      ScriptedReader rd;
      rd.data = r.wire;
      rd.step = step;
      rd.failure = r.fail;
      Bytes buf(r.buffer, 0xee);
      auto n = rl::readFrame(rd, buf);
      if (r.err) {
        ASSERT_FALSE(n);
        EXPECT_TRUE(base::is(n.error(), r.err)) << n.error().message();
        continue;
      }
      ASSERT_TRUE(n) << n.error().message();
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *n), r.want);
      EXPECT_EQ(rd.at, 2 + r.want.size()) << "reads no further than its frame";
    }
  }
}

TEST(UdpBuffers, SetBothOrJoinTheFailures) {
  proxytest::Winsock ws;
  EXPECT_EQ(tessaline::udpbuf::configure(win::INVALID_SOCKET).message(),
            "udpbuf: nil UDP connection");

  win::SOCKET s = win::socket(win::AF_INET_WINDOWS, win::SOCK_DGRAM, 0);
  ASSERT_NE(s, win::INVALID_SOCKET);
  auto size = [&](win::INT option) {
    int v = 0;
    win::INT len = sizeof v;
    EXPECT_EQ(win::getsockopt(s, win::SOL_SOCKET, option, reinterpret_cast<char*>(&v), &len), 0);
    return v;
  };
  int rcv = size(win::SO_RCVBUF), snd = size(win::SO_SNDBUF);
  ASSERT_FALSE(tessaline::udpbuf::configure(s));
  // The system may cap the size, but the buffers did grow.
  EXPECT_GT(size(win::SO_RCVBUF), rcv);
  EXPECT_GT(size(win::SO_SNDBUF), snd);
  win::closesocket(s);

  base::Error e = tessaline::udpbuf::configure(s);
  ASSERT_TRUE(e);
  std::string m = e.message();
  size_t rcvAt = m.find("set receive buffer"), sndAt = m.find("set send buffer");
  ASSERT_NE(rcvAt, std::string::npos) << m;
  ASSERT_NE(sndAt, std::string::npos) << m;
  EXPECT_LT(rcvAt, sndAt) << m;
}

}  // namespace
