// The AmneziaWG extensions: junk datagrams, padding, message-type values and signature datagrams.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace wg {

// Message-type values a message may carry: one value or an inclusive range.
struct HeaderRange {
  uint32_t lo = 0;
  uint32_t hi = 0;
  bool contains(uint32_t v) const { return v >= lo && v <= hi; }
  uint32_t draw() const;
  bool overlaps(const HeaderRange& o) const { return lo <= o.hi && o.lo <= hi; }
};
base::Result<HeaderRange> parseHeaderRange(std::string_view text);

// A signature datagram described in the tag language.
struct SignaturePart {
  enum class Kind { bytes, random, letters, digits, timestamp, counter };
  Kind kind = Kind::bytes;
  std::vector<uint8_t> bytes;
  uint32_t count = 0;
};
struct Signature {
  std::vector<SignaturePart> parts;
  bool empty() const { return parts.empty(); }
  size_t size() const;
  // counter is the value of <c> in this datagram.
  void render(std::vector<uint8_t>& out, uint32_t counter) const;
};
base::Result<Signature> parseSignature(std::string_view text);

constexpr size_t kMaxSignatureSize = 8192;
constexpr uint32_t kMaxJunkCount = 128;
constexpr uint32_t kMaxDatagram = 65507;

// Message kinds in wire order: initiation, response, cookie reply, transport.
enum MessageKind { kInitiation = 0, kResponse = 1, kCookieReply = 2, kTransport = 3 };

struct Obfuscation {
  uint32_t jc = 0, jmin = 0, jmax = 0;
  std::array<uint32_t, 4> s{0, 0, 0, 0};
  std::array<HeaderRange, 4> h{HeaderRange{1, 1}, HeaderRange{2, 2}, HeaderRange{3, 3},
                               HeaderRange{4, 4}};
  std::array<std::string, 4> hText;  // as configured; empty means the plain value
  std::array<Signature, 5> i;
  std::array<std::string, 5> iText;

  base::Error validate() const;
  // Kind of a received datagram and where its message starts, or -1 when it is none of ours.
  int classify(const uint8_t* data, size_t len, size_t& offset) const;
  uint32_t typeValue(MessageKind k) const { return h[k].draw(); }
  bool plain() const;
};

// Fills with random bytes; fast, for padding and junk only (not for keys).
void fillPadding(uint8_t* p, size_t n);

}  // namespace wg
