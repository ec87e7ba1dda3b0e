// The VLESS headers and Vision blocks against bytes written out by hand from
// the wire format, and the strict parse of each field.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/proxy/vless/header.h"
#include "platform/proxy/vless/vision.h"
#include "platform/proxy/vless/vision_stream.h"

namespace {

namespace vl = tessaline::proxy::vless;
using Bytes = std::vector<uint8_t>;

const char* kWireUser = "b831381d-6324-4d53-ad4f-8cda48b30811";
const Bytes kUserBytes = {0xb8, 0x31, 0x38, 0x1d, 0x63, 0x24, 0x4d, 0x53,
                          0xad, 0x4f, 0x8c, 0xda, 0x48, 0xb3, 0x08, 0x11};

vl::Uuid wireUser() {
  return *vl::parseUuid(kWireUser);
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes wireText(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(VlessUuid, OnlyTheStandardTextForm) {
  auto id = vl::parseUuid(kWireUser);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(Bytes(id->begin(), id->end()), kUserBytes);
  EXPECT_EQ(vl::uuidText(*id), kWireUser);
  EXPECT_TRUE(vl::parseUuid("B831381D-6324-4D53-AD4F-8CDA48B30811"));
  for (const char* bad :
       {"b831381d63244d53ad4f8cda48b30811", "{b831381d-6324-4d53-ad4f-8cda48b30811}",
        "b831381d-6324-4d53-ad4f-8cda48b3081", "b831381d-6324-4d53-ad4f8-cda48b30811",
        "g831381d-6324-4d53-ad4f-8cda48b30811", "my user name", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(vl::parseUuid(bad));
  }
}

TEST(VlessHeader, RequestKnownAnswers) {
  struct Row {
    const char* name;
    std::string flow;
    tessaline::proxy::Target target;
    Bytes tail;  // after version and user
  };
  const Row rows[] = {
      {"IPv4, no flow", "", {"10.0.0.1", 80}, {0, 1, 0, 80, 1, 10, 0, 0, 1}},
      {"IPv6", "", {"::1", 53}, cat({{0, 1, 0, 53, 3}, Bytes(15, 0), {1}})},
      {"IPv4-mapped IPv6 goes as IPv4",
       "",
       {"::ffff:192.0.2.7", 7007},
       {0, 1, 0x1b, 0x5f, 1, 192, 0, 2, 7}},
      {"name with Vision",
       "xtls-rprx-vision",
       {"example.com", 443},
       cat({{18, 0x0a, 16},
            wireText("xtls-rprx-vision"),
            {1, 0x01, 0xbb, 2, 11},
            wireText("example.com")})},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    vl::Request req{wireUser(), r.flow, vl::kCommandTcp, r.target};
    auto wire = vl::encodeRequest(req);
    ASSERT_TRUE(wire) << wire.error().message();
    Bytes want = cat({{0}, kUserBytes, r.tail});
    EXPECT_EQ(*wire, want);
    size_t used = 0;
    Bytes withPayload = cat({want, wireText("payload")});
    auto back = vl::decodeRequest(withPayload, used);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(used, want.size());
    EXPECT_EQ(back->user, wireUser());
    EXPECT_EQ(back->flow, r.flow);
    EXPECT_EQ(back->command, vl::kCommandTcp);
    EXPECT_EQ(back->target.port, r.target.port);
    if (std::string(r.name).find("mapped") == std::string::npos)
      EXPECT_EQ(back->target.host, r.target.host);
    else
      EXPECT_EQ(back->target.host, "192.0.2.7");
  }
  EXPECT_FALSE(vl::encodeRequest({wireUser(), "", vl::kCommandTcp, {std::string(256, 'a'), 1}}));
  EXPECT_FALSE(vl::encodeRequest({wireUser(), "", vl::kCommandTcp, {"", 1}}));
}

TEST(VlessHeader, RequestRefusals) {
  Bytes head = cat({{0}, kUserBytes});
  struct Row {
    const char* name;
    Bytes wire;
    const char* error;  // a part of the message
  };
  const Row rows[] = {
      {"version 1", cat({{1}, kUserBytes, {0, 1, 0, 80, 1, 1, 2, 3, 4}}), "version 1, not 0"},
      {"address type 4", cat({head, {0, 1, 0, 80, 4, 1, 2, 3, 4}}), "unknown address type 4"},
      {"address type 0", cat({head, {0, 1, 0, 80, 0, 1, 2, 3, 4}}), "unknown address type 0"},
      {"command 9", cat({head, {0, 9, 0, 80, 1, 1, 2, 3, 4}}), "unknown command 9"},
      {"empty name", cat({head, {0, 1, 0, 80, 2, 0}}), "empty domain name"},
      {"addons field 3", cat({head, {2, 0x1a, 0, 1, 0, 80, 1, 1, 2, 3, 4}}), "unexpected field 3"},
      {"flow of wire type 0", cat({head, {2, 0x08, 1, 1, 0, 80, 1, 1, 2, 3, 4}}),
       "unexpected field 1 of wire type 0"},
      {"flow longer than the addons", cat({head, {2, 0x0a, 5, 1, 0, 80, 1, 1, 2, 3, 4}}),
       "field 1 cut short"},
      {"flow twice", cat({head, {6, 0x0a, 1, 'a', 0x0a, 1, 'b', 1, 0, 80, 1, 1, 2, 3, 4}}),
       "field 1 repeated"},
      {"varint without end", cat({head, {2, 0x0a, 0x80, 1, 0, 80, 1, 1, 2, 3, 4}}),
       "varint cut short"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    size_t used = 0;
    auto got = vl::decodeRequest(r.wire, used);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find(r.error), std::string::npos) << got.error().message();
    EXPECT_EQ(got.error().message().rfind("vless request: ", 0), 0u) << got.error().message();
  }
  // Every header cut anywhere short is an error, never a request.
  Bytes whole =
      *vl::encodeRequest({wireUser(), "xtls-rprx-vision", vl::kCommandTcp, {"example.com", 443}});
  for (size_t n = 0; n < whole.size(); ++n) {
    size_t used = 0;
    EXPECT_FALSE(vl::decodeRequest({whole.data(), n}, used)) << n << " bytes";
  }
  // The seed field is read and dropped.
  size_t used = 0;
  auto seeded = vl::decodeRequest(cat({head, {3, 0x12, 1, 'x', 1, 0, 80, 1, 1, 2, 3, 4}}), used);
  ASSERT_TRUE(seeded) << seeded.error().message();
  EXPECT_EQ(seeded->flow, "");
}

TEST(VlessHeader, Response) {
  EXPECT_EQ(vl::encodeResponse(), (Bytes{0, 0}));
  struct Row {
    const char* name;
    Bytes wire;
    bool ok;
  };
  const Row rows[] = {
      {"empty addons", {0, 0}, true},
      {"addons with a flow", cat({{0, 4, 0x0a, 2}, wireText("ab")}), true},
      {"version 1", {1, 0}, false},
      {"addons cut short", {0, 3, 0x0a}, false},
      {"nothing", {}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    size_t at = 0;
    base::Error e = vl::readResponse([&](std::span<uint8_t> out) -> base::Error {
      if (out.size() > r.wire.size() - at) return base::newError("cut short");
      std::copy_n(r.wire.begin() + at, out.size(), out.begin());
      at += out.size();
      return {};
    });
    EXPECT_EQ(!e, r.ok) << e.message();
  }
}

// Random bytes that are all 3: a padding length of 0x0303 % spread.
vl::RandomFill threes() {
  return [](std::span<uint8_t> out) { std::fill(out.begin(), out.end(), 3); };
}

TEST(Vision, PaddedBlocksKnownAnswer) {
  {
    SCOPED_TRACE("plain inner traffic: one padded write, then raw");
    vl::VisionPadder p(wireUser(), threes());
    EXPECT_EQ(p.wrap(wireText("hello")),
              cat({kUserBytes, {1, 0, 5, 0, 3}, wireText("hello"), {3, 3, 3}}));
    EXPECT_FALSE(p.padding());
    EXPECT_EQ(p.wrap(wireText("again")), wireText("again"));
  }
  {
    SCOPED_TRACE("TLS inner traffic: padded long until its application data");
    vl::VisionPadder p(wireUser(), threes());
    Bytes hello = {0x16, 0x03, 0x01, 0x00, 0x05, 1, 2, 3, 4, 5};
    Bytes first = p.wrap(hello);
    size_t pad = 900 - hello.size() + 0x0303 % 500;
    ASSERT_EQ(first.size(), 16 + 5 + hello.size() + pad);
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 21),
              cat({kUserBytes, {0, 0, 10, uint8_t(pad >> 8), uint8_t(pad)}}));
    EXPECT_TRUE(p.padding());
    Bytes data = {0x17, 0x03, 0x03, 0x00, 0x01, 9};
    Bytes second = p.wrap(data);
    ASSERT_GE(second.size(), 5 + data.size());
    EXPECT_EQ(second[0], vl::kVisionEnd) << "no UUID after the first block";
    EXPECT_EQ(Bytes(second.begin() + 5, second.begin() + 11), data);
    EXPECT_EQ(p.wrap(data), data);
  }
  {
    SCOPED_TRACE("a long write is cut into blocks, the last one ends");
    vl::VisionPadder p(wireUser(), threes());
    Bytes big(9000, 'x');
    Bytes wire = p.wrap(big);
    vl::VisionUnpadder u(wireUser());
    Bytes out;
    ASSERT_FALSE(u.feed(wire, out));
    EXPECT_EQ(out, big);
    EXPECT_EQ(wire[16], vl::kVisionContinue);
    Bytes tail = wireText("tail");
    ASSERT_FALSE(u.feed(tail, out));
    EXPECT_EQ(out.size(), big.size() + tail.size()) << "raw after the end block";
  }
}

// Hands out the bytes in reads of at most step; what is written is dropped.
struct scriptedStream final : tessaline::proxy::Stream {
  Bytes wire;
  size_t at = 0, step = 1;
  base::Result<size_t> read(std::span<uint8_t> buf) override {
    size_t n = std::min({buf.size(), step, wire.size() - at});
    std::copy_n(wire.begin() + at, n, buf.begin());
    at += n;
    return n;
  }
  base::Error writeAll(std::span<const uint8_t>) override { return {}; }
  void closeWrite() override {}
  void abort() override {}
};

TEST(Vision, StreamReadsPaddedThenRawBytesWhateverTheReads) {
  vl::VisionPadder p(wireUser(), threes());
  Bytes first(9000, 'x'), rest(70000, 'r');
  for (size_t k = 0; k < rest.size(); k++) rest[k] = uint8_t(k * 31);
  Bytes wire = cat({p.wrap(first), p.wrap(rest)});
  ASSERT_FALSE(p.padding());
  for (size_t step : {size_t(1), size_t(21), size_t(65536)}) {
    for (size_t room : {size_t(1), size_t(7), size_t(65536)}) {
      SCOPED_TRACE("reads of " + std::to_string(step) + ", buffer of " + std::to_string(room));
      auto inner = std::make_unique<scriptedStream>();
      inner->wire = wire;
      inner->step = step;
      vl::VisionStream s(std::move(inner), wireUser(), threes());
      Bytes got, buf(room);
      for (;;) {
        auto n = s.read(buf);
        ASSERT_TRUE(n) << n.error().message();
        if (*n == 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + *n);
      }
      EXPECT_EQ(got, cat({first, rest}));
      auto again = s.read(buf);
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, 0u) << "the end stays the end";
    }
  }
}

TEST(Vision, UnpaddingTable) {
  struct Row {
    const char* name;
    Bytes wire;
    Bytes want;         // what is passed on, also before an error
    const char* error;  // a part of the message, or null
  };
  Bytes plain = wireText("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  const Row rows[] = {
      {"UUID-led blocks then raw",
       cat({kUserBytes,
            {0, 0, 3, 0, 2},
            wireText("abc"),
            {7, 7},
            {1, 0, 2, 0, 0},
            wireText("de"),
            wireText("raw")}),
       wireText("abcderaw"), nullptr},
      {"empty continue block",
       cat({kUserBytes, {0, 0, 0, 0, 0}, {1, 0, 1, 0, 1}, wireText("z"), {0}}), wireText("z"),
       nullptr},
      {"not UUID-led", plain, plain, nullptr},
      {"UUID prefix, then other bytes",
       cat({Bytes(kUserBytes.begin(), kUserBytes.begin() + 10), plain}),
       cat({Bytes(kUserBytes.begin(), kUserBytes.begin() + 10), plain}), nullptr},
      {"short UUID prefix and the end", Bytes(kUserBytes.begin(), kUserBytes.begin() + 5),
       Bytes(kUserBytes.begin(), kUserBytes.begin() + 5), nullptr},
      {"nothing at all", {}, {}, nullptr},
      {"command 2", cat({kUserBytes, {2, 0, 1, 0, 0}, wireText("a")}), {}, "direct copy"},
      {"command 2 after a block",
       cat({kUserBytes, {0, 0, 1, 0, 0}, wireText("a"), {2, 0, 1, 0, 0}, wireText("b")}),
       wireText("a"), "direct copy"},
      {"command 5", cat({kUserBytes, {5, 0, 1, 0, 0}, wireText("a")}), {}, "unknown command 5"},
      {"truncated header", cat({kUserBytes, {0, 0}}), {}, "inside a padded block"},
      {"truncated content", cat({kUserBytes, {1, 0, 9, 0, 0}, wireText("abc")}), wireText("abc"),
       "inside a padded block"},
      {"truncated padding", cat({kUserBytes, {1, 0, 1, 0, 9}, wireText("a"), {0}}), wireText("a"),
       "inside a padded block"},
  };
  for (const Row& r : rows) {
    for (size_t chunk : {r.wire.size() + 1, size_t(1), size_t(7)}) {
      SCOPED_TRACE(std::string(r.name) + ", fed in pieces of " + std::to_string(chunk));
      vl::VisionUnpadder u(wireUser());
      Bytes out;
      base::Error e;
      for (size_t at = 0; at < r.wire.size() && !e; at += chunk)
        e = u.feed({r.wire.data() + at, std::min(chunk, r.wire.size() - at)}, out);
      if (!e) e = u.finish(out);
      if (r.error) {
        ASSERT_TRUE(e);
        EXPECT_NE(e.message().find(r.error), std::string::npos) << e.message();
      } else {
        ASSERT_FALSE(e) << e.message();
      }
      // On an error, only the content before the fault was passed on.
      EXPECT_EQ(out, r.want);
    }
  }
}

}  // namespace
