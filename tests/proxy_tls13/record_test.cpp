// The record layer over an in-memory stream: a write of many records goes
// out in one stream write, and the reader opens records whatever the reads
// of the stream bring, one byte or many records at a time; a connection's
// read takes every record already read from the stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "platform/proxy/tls13/connection.h"
#include "platform/proxy/tls13/record.h"

namespace tls13test {
namespace {

namespace tls = tessaline::proxy::tls13;
using Bytes = std::vector<uint8_t>;

// Keeps every write; hands the bytes back in reads of at most step bytes.
struct memoryStream final : tessaline::proxy::Stream {
  std::vector<Bytes> writes;
  Bytes wire;
  size_t at = 0, step = 1 << 20, reads = 0;
  base::Result<size_t> read(std::span<uint8_t> buf) override {
    reads++;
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
    size_t held = 0;
    for (const Bytes& want : sent) {
      const bool holds = r.holdsRecord();
      const size_t reads = in.reads;
      auto rec = r.read();
      ASSERT_TRUE(rec) << rec.error().message();
      ASSERT_EQ(rec->data, want);
      // A record said to be held comes without a read of the stream.
      if (holds) {
        EXPECT_EQ(in.reads, reads);
      }
      held += holds;
    }
    if (step >= 70000) {
      EXPECT_GT(held, sent.size() / 2) << "large reads bring many records";
    }
    auto end = r.read();
    EXPECT_FALSE(end) << "the stream ended";
  }
}

// A connection reading what the sealed records make on the wire.
std::unique_ptr<tls::connection> connectionOver(const Bytes& wire) {
  auto s = std::make_unique<memoryStream>();
  s->wire = wire;
  auto ch = std::make_unique<tls::channel>(std::move(s));
  ch->in.setKeys(keys());
  return std::make_unique<tls::connection>(std::move(ch), "", tls::aes128GcmSha256);
}

TEST(recordLayer, AConnectionReadTakesTheRecordsAlreadyRead) {
  const Bytes a = pattern(10000, 1), b = pattern(10000, 2), c = pattern(5000, 3);
  const Bytes alertCloseNotify = {1, 0};
  struct Row {
    const char* name;
    bool badLast;          // the last record's tag is broken
    bool closeNotifyLast;  // an alert ends the records
    bool errorAfter;       // what the second read gives: an error, or the end
  };
  const Row rows[] = {
      {"three records", false, false, false},
      {"a broken record after two", true, false, true},
      {"close_notify after the data", false, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    memoryStream out;
    tls::recordWriter w(out);
    w.setKeys(keys());
    ASSERT_FALSE(w.write(tls::contentType::applicationData, a));
    ASSERT_FALSE(w.write(tls::contentType::applicationData, b));
    Bytes want = a;
    want.insert(want.end(), b.begin(), b.end());
    if (r.closeNotifyLast) {
      ASSERT_FALSE(w.write(tls::contentType::alert, alertCloseNotify));
    } else {
      ASSERT_FALSE(w.write(tls::contentType::applicationData, c));
      if (!r.badLast) want.insert(want.end(), c.begin(), c.end());
    }
    if (r.badLast) out.wire.back() ^= 1;
    auto conn = connectionOver(out.wire);
    Bytes buf(64 * 1024);
    auto n = conn->read(buf);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *n), want);
    auto next = conn->read(buf);
    if (r.errorAfter) {
      EXPECT_FALSE(next) << "the broken record is told after the bytes before it";
    } else if (r.closeNotifyLast) {
      ASSERT_TRUE(next) << next.error().message();
      EXPECT_EQ(*next, 0u);
    } else {
      EXPECT_FALSE(next && *next > 0) << "nothing more came";
    }
  }
}

}  // namespace
}  // namespace tls13test
