// The record layer over an in-memory stream: a write of many records goes
// out in one stream write, and the reader opens records whatever the reads
// of the stream bring, one byte or many records at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "platform/proxy/tls13/record.h"

namespace tls13test {
namespace {

namespace tls = tessaline::proxy::tls13;
using Bytes = std::vector<uint8_t>;

// Keeps every write; hands the bytes back in reads of at most step bytes.
struct memoryStream final : tessaline::proxy::Stream {
  std::vector<Bytes> writes;
  Bytes wire;
  size_t at = 0, step = 1 << 20;
  base::Result<size_t> read(std::span<uint8_t> buf) override {
    size_t n = std::min({buf.size(), step, wire.size() - at});
    std::copy_n(wire.begin() + at, n, buf.begin());
    at += n;
    return n;
  }
  base::Error writeAll(std::span<const uint8_t> data) override {
    writes.emplace_back(data.begin(), data.end());
    wire.insert(wire.end(), data.begin(), data.end());
    return {};
  }
  void closeWrite() override {}
  void abort() override {}
};

tls::recordKeys keys() {
  auto suite = tls::findSuite(tls::aes128GcmSha256);
  EXPECT_TRUE(suite);
  return tls::recordKeysOf(*suite, Bytes(32, 7));
}

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), seed);
  return b;
}

TEST(recordLayer, AWriteOfManyRecordsIsOneStreamWrite) {
  memoryStream s;
  tls::recordWriter w(s);
  w.setKeys(keys());
  Bytes data = pattern(3 * tls::maxPlaintext + 5, 1);
  ASSERT_FALSE(w.write(tls::contentType::applicationData, data));
  ASSERT_EQ(s.writes.size(), 1u);
  tls::recordReader r(s);
  r.setKeys(keys());
  Bytes back;
  for (int k = 0; k < 4; k++) {
    auto rec = r.read();
    ASSERT_TRUE(rec) << rec.error().message();
    EXPECT_LE(rec->data.size(), tls::maxPlaintext);
    back.insert(back.end(), rec->data.begin(), rec->data.end());
  }
  EXPECT_EQ(back, data);
}

TEST(recordLayer, RecordsOpenWhateverTheReadsBring) {
  // Enough records of mixed sizes that they straddle the reader's reads and
  // its buffer's end many times over.
  std::vector<Bytes> sent;
  memoryStream s;
  tls::recordWriter w(s);
  w.setKeys(keys());
  for (size_t k = 0; k < 40; k++) {
    sent.push_back(pattern((k * 7919) % tls::maxPlaintext + 1, uint8_t(k)));
    ASSERT_FALSE(w.write(tls::contentType::applicationData, sent.back()));
  }
  for (size_t step : {size_t(1) << 20, size_t(70000), size_t(16389), size_t(1000), size_t(1)}) {
    SCOPED_TRACE(step);
    memoryStream in;
    in.wire = s.wire;
    in.step = step;
    tls::recordReader r(in);
    r.setKeys(keys());
    for (const Bytes& want : sent) {
      auto rec = r.read();
      ASSERT_TRUE(rec) << rec.error().message();
      ASSERT_EQ(rec->data, want);
    }
    auto end = r.read();
    EXPECT_FALSE(end) << "the stream ended";
  }
}

}  // namespace
}  // namespace tls13test
