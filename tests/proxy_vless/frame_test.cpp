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

// Keeps each write as an entry of its own, so a test can tell one write of a whole frame from a
// length and a datagram written apart.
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
  // Returned once the data has run out, so a read error can be placed after any byte of the
  // stream.
  base::Error failure;
  size_t at = 0;
  base::Result<size_t> read(std::span<uint8_t> buf) override {
    // The position stays at or below the data's size, so the subtraction cannot wrap.
    size_t n = std::min({buf.size(), step, data.size() - at});
    // The bytes before the failure are handed out first. With no failure set, the zero count below
    // is what tells the caller the stream ended.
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
    // The length goes first, high byte before low: 300 is 0x012c, so the frame starts with 1 and
    // 44, and 65535 starts with two 0xff bytes.
    Bytes want(2 + len, 0xab);
    want[0] = uint8_t(len >> 8);
    want[1] = uint8_t(len);
    EXPECT_EQ(w.writes[0], want);
  }
  RecordingWriter w;
  // 65536 is the first length that two bytes cannot hold. The refusal has to come before any
  // write, or the peer would be left with half a frame.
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
    // Size of the caller's buffer. A frame may fill it exactly, and one byte more is refused.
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
    // A byte a read splits the length itself as well as the datagram, so readFrame has to keep
    // reading until each part is complete.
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
      // In the "three bytes" row the reader must stop at 5 of the 9 bytes, leaving "next" for
      // whoever reads the stream after it.
      EXPECT_EQ(rd.at, 2 + r.want.size()) << "reads no further than its frame";
    }
  }
}

// Frames of the given sizes, each filled with a byte of its own.
Bytes framesOf(std::initializer_list<size_t> sizes, std::vector<Bytes>& datagrams) {
  Bytes wire;
  uint8_t fill = 1;
  for (size_t len : sizes) {
    // The fill byte goes up with each datagram, so two of the same size still differ and a swapped
    // or repeated frame shows.
    datagrams.emplace_back(len, fill++);
    EXPECT_FALSE(rl::appendFrame(wire, datagrams.back()));
  }
  return wire;
}

// Counts the reads it passes on.
struct CountingReader : rl::byteReader {
  explicit CountingReader(rl::byteReader& r) : inner(r) {}
  base::Result<size_t> read(std::span<uint8_t> buf) override {
    // Counted before the inner call, so a read that fails or finds the end counts too.
    reads++;
    return inner.read(buf);
  }
  rl::byteReader& inner;
  size_t reads = 0;
};

TEST(BridgeFrame, AppendedFramesReadAsWrittenOneByOne) {
  std::vector<Bytes> want;
  // Covers empty datagrams at both ends and the largest length a frame can carry.
  Bytes wire = framesOf({0, 1, 1420, 65535, 3, 0}, want);
  Bytes tooLarge(65536, 1);
  size_t before = wire.size();
  EXPECT_EQ(rl::appendFrame(wire, tooLarge), rl::errFrameTooLarge());
  EXPECT_EQ(wire.size(), before) << "a refused datagram appends nothing";
  ScriptedReader rd;
  rd.data = wire;
  for (const Bytes& d : want) {
    // Room for the largest datagram, so no frame here can be refused for its size.
    Bytes buf(65535);
    auto n = rl::readFrame(rd, buf);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *n), d);
  }
}

TEST(BridgeFrame, ReaderTakesHeldFramesWithoutReading) {
  std::vector<Bytes> want;
  Bytes wire = framesOf({1420, 1420, 0, 1420, 77, 1420}, want);
  ScriptedReader rd;
  rd.data = wire;
  CountingReader counted(rd);
  rl::frameReader fr(counted);
  // These spans point at memory the reader owns and copy nothing. They can be compared after the
  // loop because next() is called again just while hasFrame() says a whole frame is already held.
  std::vector<std::span<const uint8_t>> views;
  // The first next() has to read, as nothing is held yet, so the check comes after the call.
  do {
    auto d = fr.next();
    ASSERT_TRUE(d) << d.error().message();
    views.push_back(*d);
  } while (fr.hasFrame());
  // The six frames take 5757 bytes of datagrams and 12 of lengths, 5769 in all, well under the
  // 65536 the scripted reader may give at once.
  EXPECT_EQ(counted.reads, 1u) << "one read brought every frame";
  ASSERT_EQ(views.size(), want.size());
  // Taken while frames were held, every view still shows its datagram.
  for (size_t k = 0; k < want.size(); k++)
    EXPECT_EQ(Bytes(views[k].begin(), views[k].end()), want[k]) << k;
  auto end = fr.next();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), rl::errEndOfStream());
}

TEST(BridgeFrame, ReaderTable) {
  const base::Error broken = base::newError("connection reset");
  std::vector<Bytes> many;
  // More than the reader holds: frames straddle its reads and move to its front.
  Bytes wide = framesOf({40000, 40000, 65535, 1, 65535, 40000, 0, 30000, 65535, 2}, many);
  struct Row {
    const char* name;
    Bytes wire;
    std::vector<Bytes> want;  // the datagrams before the end
    // A stream that stops between frames ends normally, while one that stops inside a length or a
    // datagram is an unexpected end.
    base::Error end;          // what ends them
    base::Error fail = {};
  };
  const Row rows[] = {
      {"empty datagram", {0, 0}, {{}}, rl::errEndOfStream()},
      {"two frames",
       {0, 3, 'a', 'b', 'c', 0, 1, 'd'},
       {{'a', 'b', 'c'}, {'d'}},
       rl::errEndOfStream()},
      {"nothing", {}, {}, rl::errEndOfStream()},
      {"end inside the length", {0, 1, 9, 0}, {{9}}, rl::errUnexpectedEnd()},
      {"end inside the datagram", {0, 5, 1, 2}, {}, rl::errUnexpectedEnd()},
      {"end right after the length", {0, 5}, {}, rl::errUnexpectedEnd()},
      {"read error inside the datagram", {0, 5, 1}, {}, broken, broken},
      {"read error between frames", {0, 1, 7}, {{7}}, broken, broken},
      {"frames beyond the reader's room", wide, many, rl::errEndOfStream()},
  };
  for (const Row& r : rows) {
    for (size_t step : {size_t(65536), size_t(1000), size_t(1)}) {
      SCOPED_TRACE(std::string(r.name) + ", reads of " + std::to_string(step));
      ScriptedReader rd;
      rd.data = r.wire;
      rd.step = step;
      rd.failure = r.fail;
      rl::frameReader fr(rd, 1);
      for (const Bytes& d : r.want) {
        auto got = fr.next();
        ASSERT_TRUE(got) << got.error().message();
        // Compared before the next call, which may read again and move the bytes this view points
        // at.
        EXPECT_EQ(Bytes(got->begin(), got->end()), d);
      }
      auto end = fr.next();
      ASSERT_FALSE(end);
      EXPECT_TRUE(base::is(end.error(), r.end)) << end.error().message();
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
  // The sizes before the change are the baseline, since the system's defaults are not fixed.
  int rcv = size(win::SO_RCVBUF), snd = size(win::SO_SNDBUF);
  ASSERT_FALSE(tessaline::udpbuf::configure(s));
  // The system may cap the size, but the buffers did grow.
  EXPECT_GT(size(win::SO_RCVBUF), rcv);
  EXPECT_GT(size(win::SO_SNDBUF), snd);
  win::closesocket(s);

  // The handle is closed by now, so setting either size fails. The error must name both, which
  // shows that the first failure does not stop the second attempt.
  base::Error e = tessaline::udpbuf::configure(s);
  ASSERT_TRUE(e);
  std::string m = e.message();
  size_t rcvAt = m.find("set receive buffer"), sndAt = m.find("set send buffer");
  // Both texts must be found before their places are compared, as npos would make the order
  // meaningless.
  ASSERT_NE(rcvAt, std::string::npos) << m;
  ASSERT_NE(sndAt, std::string::npos) << m;
  EXPECT_LT(rcvAt, sndAt) << m;
}

}  // namespace
