// IP addresses and prefixes as values: IPv4, IPv6 with an optional zone, and
// the unset address. Comparison is numeric, IPv4 before IPv6.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/format.h"

namespace base {

class ipAddress {
 public:
  ipAddress() = default;  // the unset (invalid) address
  static ipAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static ipAddress v4(const std::array<uint8_t, 4>& bytes);
  static ipAddress v6(const std::array<uint8_t, 16>& bytes);
  static ipAddress v6(const std::array<uint8_t, 16>& bytes, std::string zone);
  // Dotted decimal, or IPv6 text with an optional "%zone"; nullopt otherwise.
  static std::optional<ipAddress> parse(std::string_view text);

  bool isValid() const { return bits_ != 0; }
  bool is4() const { return bits_ == 32; }
  bool is6() const { return bits_ == 128; }
  bool is4In6() const;
  // IPv4-mapped IPv6 becomes its IPv4 address; everything else is unchanged.
  ipAddress unmap() const;
  int bitLen() const { return bits_; }
  const std::string& zone() const { return zone_ ? *zone_ : noZone(); }
  ipAddress withoutZone() const;

  bool isUnspecified() const;
  bool isLoopback() const;
  bool isMulticast() const;
  bool isLinkLocalUnicast() const;

  // Network-order bytes; only the first bitLen()/8 are meaningful.
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  std::array<uint8_t, 4> as4() const;

  std::string String() const;

  friend bool operator==(const ipAddress& a, const ipAddress& b) {
    return a.bits_ == b.bits_ && a.bytes_ == b.bytes_ && sameZone(a.zone_, b.zone_);
  }
  friend std::strong_ordering operator<=>(const ipAddress& a, const ipAddress& b) {
    if (auto c = a.bits_ <=> b.bits_; c != 0) return c;
    if (int c = std::memcmp(a.bytes_.data(), b.bytes_.data(), 16); c != 0)
      return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    if (a.zone_ == b.zone_) return std::strong_ordering::equal;
    return compareZones(a.zone_, b.zone_);
  }

 private:
  // Zones are rare (scoped IPv6 only) and never change once set, so they live
  // out of line and are shared: an unzoned address, the packet path's kind,
  // copies and compares as its bytes. Set only when non-empty.
  using zoneText = std::shared_ptr<const std::string>;
  static const std::string& noZone();
  static bool sameZone(const zoneText& a, const zoneText& b) {
    return a == b || (a && b && *a == *b);
  }
  static std::strong_ordering compareZones(const zoneText& a, const zoneText& b);

  int bits_ = 0;
  std::array<uint8_t, 16> bytes_{};
  zoneText zone_;
};

inline ipAddress ipAddress::v4(const std::array<uint8_t, 4>& bytes) {
  ipAddress r;
  r.bits_ = 32;
  std::memcpy(r.bytes_.data(), bytes.data(), 4);
  return r;
}

inline ipAddress ipAddress::v6(const std::array<uint8_t, 16>& bytes) {
  ipAddress r;
  r.bits_ = 128;
  r.bytes_ = bytes;
  return r;
}

class ipPrefix {
 public:
  ipPrefix() = default;  // invalid
  ipPrefix(ipAddress addr, int bits);
  // "address/bits"; nullopt otherwise. A zone is not allowed.
  static std::optional<ipPrefix> parse(std::string_view text);

  bool isValid() const;
  const ipAddress& addr() const { return addr_; }
  int bits() const { return bits_; }
  // The prefix with its host bits cleared; invalid stays invalid.
  ipPrefix masked() const;
  bool contains(const ipAddress& a) const;
  std::string String() const;

  friend bool operator==(const ipPrefix& a, const ipPrefix& b) = default;

 private:
  ipAddress addr_;
  int bits_ = -1;
};

// The full-length prefix of an address (/32 or /128), zone dropped.
ipPrefix hostPrefix(const ipAddress& a);

}  // namespace base
